// Graph verification throughput, on the attention graph and a growing chain, and the cost of
// walking one attention node's operands.
#include "bench/alloc_counter.hpp"
#include "bench/attention_graph.hpp"
#include "bench/chain_graphs.hpp"
#include "sdk/graph_access/node_operands.hpp"
#include "sdk/graph_access/verify.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

// The shared attention graph with a mask, sequence lengths and a scale tensor; with everyOperand,
// every optional operand and attribute of the node as well.
std::vector<std::uint8_t> attentionGraph(bool everyOperand) {
    // Uids 1 to 4 are q, k, v and o, and 5 to 8 are the spare tensors, so the mask, the two
    // sequence lengths and the scale each refer to one spare.
    return corvex_bench::attentionGraphBytes(1, [everyOperand](fb::SdpaAttributesT& sdpa) {
        sdpa.attn_mask = 5;
        sdpa.seq_len_q = 6;
        sdpa.seq_len_kv = 7;
        sdpa.scale = 8;
        sdpa.attn_scale_value = 0.125f;
        sdpa.causal_mask = true;
        // Without everyOperand the node stops here, with only those four optional tensors and two
        // attributes set.
        if (!everyOperand) return;
        // Every further optional tensor reference points at uid 5, the same spare tensor, so each
        // of them names a tensor the graph holds.
        for (auto* field :
             {&sdpa.seed,         &sdpa.offset,      &sdpa.dropout_mask, &sdpa.dropout_scale, &sdpa.page_table_k,
              &sdpa.page_table_v, &sdpa.block_mask,  &sdpa.sink_token,   &sdpa.descale_q,     &sdpa.descale_k,
              &sdpa.descale_v,    &sdpa.descale_s,   &sdpa.scale_s,      &sdpa.scale_o,       &sdpa.stats,
              &sdpa.max,          &sdpa.sum_exp,     &sdpa.rng_dump,     &sdpa.amax_s,        &sdpa.amax_o,
              &sdpa.left_bound,   &sdpa.right_bound, &sdpa.cu_seq_len_q, &sdpa.cu_seq_len_kv}) {
            *field = 5;
        }
        sdpa.generate_stats = true;
        sdpa.dropout_probability = 0.1f;
        sdpa.max_seq_len_kv = 7;
    });
}

// Each iteration verifies the whole buffer. Bytes processed and buffer_bytes let throughput be
// compared across graph sizes.
void runVerify(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(fu::verifyGraphBuffer(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["buffer_bytes"] = static_cast<double>(bytes.size());
}

void BM_VerifyGraph(benchmark::State& state) { runVerify(state, attentionGraph(false)); }
BENCHMARK(BM_VerifyGraph);

void BM_VerifyChain(benchmark::State& state) { runVerify(state, corvex_bench::matmulChain(state.range(0))); }
BENCHMARK(BM_VerifyChain)->Apply(corvex_bench::chainSizes);

// Consumes every call so that none is optimised away.
struct SinkVisitor {
    std::uint64_t sum = 0;
    void tensor(std::string_view name, std::int64_t uid, bool dataDependent) {
        sum += name.size() + static_cast<std::uint64_t>(uid) + dataDependent;
    }
    template <typename T>
    void scalar(std::string_view name, T value) {
        sum += name.size() + static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    }
    template <typename T>
    void element(std::string_view name, std::uint64_t index, T value) {
        sum += name.size() + index + static_cast<std::uint64_t>(value);
    }
};

// Verification comes first because the node is then read through GetRoot, which does no checks of
// its own. On failure the run is skipped and the function returns.
void BM_VisitNode(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = attentionGraph(true);
    if (!fu::verifyGraphBuffer(bytes.data(), bytes.size())) {
        state.SkipWithError("graph does not verify");
        return;
    }
    // Node 0 is the attention node, the only node the graph holds.
    const fb::Node& node = *flatbuffers::GetRoot<fb::Graph>(bytes.data())->nodes()->Get(0);
    // The visitor lives outside the loop, so sum accumulates over every iteration and is kept
    // alive by the final DoNotOptimize.
    SinkVisitor visitor;
    const corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fb::node_operands::visit(node, visitor));
    }
    allocations.report(state, "allocs_per_call");
    benchmark::DoNotOptimize(visitor.sum);
}
BENCHMARK(BM_VisitNode);

}  // namespace
