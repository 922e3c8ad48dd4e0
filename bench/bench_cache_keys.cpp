// Graph content keys: building a key (verify, copy, feed) against raw FNV-1a over the same bytes,
// and the logical comparison that settles equal hashes; on the attention graph and on chains that
// grow with their node count.

#include "bench/alloc_counter.hpp"
#include "bench/attention_graph.hpp"
#include "bench/chain_graphs.hpp"
#include "sdk/cache_keys/content_key.hpp"
#include "sdk/cache_keys/logical_equality.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

namespace fbs = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
using Bytes = std::vector<std::uint8_t>;

// The wrapper is built once outside the loop, so each iteration times only the construction of a
// key over the same buffer, and the buffer must outlive the wrapper. Bytes processed use the whole
// buffer size, the same base as runFnv1aRaw, so the two throughputs compare directly and their gap
// is what key construction costs beyond hashing.
void runContentKey(benchmark::State& state, const Bytes& bytes) {
    const fu::GraphWrapper graph(bytes.data(), bytes.size());
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        const fu::GraphContentKey key(graph);
        benchmark::DoNotOptimize(key.hash);
    }
    // The counter is read right after the loop, so allocs_per_call covers key construction alone,
    // averaged per iteration.
    allocations.report(state, "allocs_per_call");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void runFnv1aRaw(benchmark::State& state, const Bytes& bytes) {
    for (auto _ : state) {
        // A fresh hasher per iteration starts from the initial state and feeds the whole buffer
        // once. This is the baseline, so it has no allocation counter.
        fbs::cachekey::Hasher h;
        h.feedBytes(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(h.state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Two equal graphs in different buffers (other uids): the full comparison runs, with one canon per
// side built beforehand as a stored cache key holds it.
void runLogicallyEqual(benchmark::State& state, const Bytes& first, const Bytes& second) {
    const auto* a = flatbuffers::GetRoot<fbs::Graph>(first.data());
    const auto* b = flatbuffers::GetRoot<fbs::Graph>(second.data());
    // The canons are built before the loop and before the allocation count starts, so each
    // iteration times only the comparison, as it runs against a stored key that already holds its
    // canon.
    const fbs::cachekey::UidCanon canonA(a->tensors());
    const fbs::cachekey::UidCanon canonB(b->tensors());
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        // A false result means the two buffers are not the same graph, which would make the timing
        // meaningless, so the run is marked failed.
        if (!fbs::cachekey::logicallyEqual(a, b, canonA, canonB)) state.SkipWithError("graphs differ");
    }
    allocations.report(state, "allocs_per_call");
}

void BM_ContentKey(benchmark::State& state) { runContentKey(state, corvex_bench::attentionGraphBytes()); }
BENCHMARK(BM_ContentKey);

void BM_Fnv1aRaw(benchmark::State& state) { runFnv1aRaw(state, corvex_bench::attentionGraphBytes()); }
BENCHMARK(BM_Fnv1aRaw);

void BM_LogicallyEqual(benchmark::State& state) {
    // The second copy numbers its tensors from 41, so uids 41 to 48 face 1 to 8 and no uid matches
    // directly. Equality has to come through the canons.
    runLogicallyEqual(state, corvex_bench::attentionGraphBytes(), corvex_bench::attentionGraphBytes(41));
}
BENCHMARK(BM_LogicallyEqual);

void BM_ContentKeyChain(benchmark::State& state) { runContentKey(state, corvex_bench::matmulChain(state.range(0))); }
// chainSizes supplies the node counts that each run reads back as state.range(0).
BENCHMARK(BM_ContentKeyChain)->Apply(corvex_bench::chainSizes);

void BM_Fnv1aRawChain(benchmark::State& state) { runFnv1aRaw(state, corvex_bench::matmulChain(state.range(0))); }
BENCHMARK(BM_Fnv1aRawChain)->Apply(corvex_bench::chainSizes);

void BM_LogicallyEqualChain(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    // The second chain is built with 1'000'000 as its second argument, giving a different buffer
    // that the comparison must still report as equal.
    runLogicallyEqual(state, corvex_bench::matmulChain(n), corvex_bench::matmulChain(n, 1'000'000));
}
BENCHMARK(BM_LogicallyEqualChain)->Apply(corvex_bench::chainSizes);

void BM_ContentKeyBatchnormChain(benchmark::State& state) {
    runContentKey(state, corvex_bench::batchnormChain(state.range(0)));
}
BENCHMARK(BM_ContentKeyBatchnormChain)->Apply(corvex_bench::batchnormChainSizes);

void BM_Fnv1aRawBatchnormChain(benchmark::State& state) {
    runFnv1aRaw(state, corvex_bench::batchnormChain(state.range(0)));
}
BENCHMARK(BM_Fnv1aRawBatchnormChain)->Apply(corvex_bench::batchnormChainSizes);

void BM_LogicallyEqualBatchnormChain(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    runLogicallyEqual(state, corvex_bench::batchnormChain(n), corvex_bench::batchnormChain(n, 1'000'000));
}
BENCHMARK(BM_LogicallyEqualBatchnormChain)->Apply(corvex_bench::batchnormChainSizes);

}  // namespace
