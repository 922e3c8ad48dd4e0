// A problem-feature cache lookup that hits, on the check program's attention graph.

#include "bench/alloc_counter.hpp"
#include "bench/attention_graph.hpp"
#include "sdk/heuristics/feature_cache.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

void BM_CacheHit(benchmark::State& state) {
    const auto bytes = corvex_bench::attentionGraphBytes();
    const fu::GraphWrapper graph(bytes.data(), bytes.size());
    const auto warm = corvex_plugin_sdk::heuristics::cachedProblemFeatures(graph, corvex_heuristics_test::DEVICE);
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        auto context = corvex_plugin_sdk::heuristics::cachedProblemFeatures(graph, corvex_heuristics_test::DEVICE);
        if (context != warm) state.SkipWithError("lookup missed");
        benchmark::DoNotOptimize(context);
    }
    allocations.report(state, "allocs_per_call");
}
BENCHMARK(BM_CacheHit);

}  // namespace
