// Graph content keys: building a key (verify, copy, feed) against raw FNV-1a over the same bytes,
// and the logical comparison that settles equal hashes.

#include "bench/alloc_counter.hpp"
#include "bench/attention_graph.hpp"
#include "sdk/cache_keys/content_key.hpp"
#include "sdk/cache_keys/logical_equality.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace fbs = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

void BM_ContentKey(benchmark::State& state) {
    const auto bytes = corvex_bench::attentionGraphBytes();
    const fu::GraphWrapper graph(bytes.data(), bytes.size());
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        const fu::GraphContentKey key(graph);
        benchmark::DoNotOptimize(key.hash);
    }
    allocations.report(state, "allocs_per_call");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ContentKey);

void BM_Fnv1aRaw(benchmark::State& state) {
    const auto bytes = corvex_bench::attentionGraphBytes();
    for (auto _ : state) {
        fbs::cachekey::Hasher h;
        h.feedBytes(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(h.state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Fnv1aRaw);

// Two equal graphs in different buffers (other uids): the full comparison runs.
void BM_LogicallyEqual(benchmark::State& state) {
    const auto first = corvex_bench::attentionGraphBytes();
    const auto second = corvex_bench::attentionGraphBytes(41);
    const auto* a = flatbuffers::GetRoot<fbs::Graph>(first.data());
    const auto* b = flatbuffers::GetRoot<fbs::Graph>(second.data());
    const fbs::cachekey::UidCanon canonA(a->tensors());
    const fbs::cachekey::UidCanon canonB(b->tensors());
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fbs::cachekey::logicallyEqual(a, b, canonA, canonB));
    }
    allocations.report(state, "allocs_per_call");
}
BENCHMARK(BM_LogicallyEqual);

}  // namespace
