// A problem-feature cache lookup that hits, on the check program's attention graph and on chains
// that grow with their node count.

#include "bench/alloc_counter.hpp"
#include "bench/attention_graph.hpp"
#include "bench/chain_graphs.hpp"
#include "sdk/heuristics/feature_cache.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

// The warm call before the loop fills the cache for this graph and device. Each timed lookup
// should then hit, and its allocations exclude the first build.
void runCacheHit(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    const fu::GraphWrapper graph(bytes.data(), bytes.size());
    const auto warm = corvex_plugin_sdk::heuristics::cachedProblemFeatures(graph, corvex_heuristics_test::DEVICE);
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        auto context = corvex_plugin_sdk::heuristics::cachedProblemFeatures(graph, corvex_heuristics_test::DEVICE);
        // A result that differs from the warm one counts as a miss and fails the run.
        if (context != warm) state.SkipWithError("lookup missed");
        benchmark::DoNotOptimize(context);
    }
    allocations.report(state, "allocs_per_call");
}

void BM_CacheHit(benchmark::State& state) { runCacheHit(state, corvex_bench::attentionGraphBytes()); }
BENCHMARK(BM_CacheHit);

// The node counts come from chainSizes as state.range(0); the batchnorm variant below takes them
// from batchnormChainSizes.
void BM_CacheHitChain(benchmark::State& state) { runCacheHit(state, corvex_bench::matmulChain(state.range(0))); }
BENCHMARK(BM_CacheHitChain)->Apply(corvex_bench::chainSizes);

void BM_CacheHitBatchnormChain(benchmark::State& state) {
    runCacheHit(state, corvex_bench::batchnormChain(state.range(0)));
}
BENCHMARK(BM_CacheHitBatchnormChain)->Apply(corvex_bench::batchnormChainSizes);

}  // namespace
