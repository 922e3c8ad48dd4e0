// Problem-feature extraction: cost per published feature on an attention graph, and growth with
// the length of a matmul chain.

#include "bench/alloc_counter.hpp"
#include "bench/attention_graph.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/heuristics/problem_features.hpp"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace corvex_heuristics_test;
using corvex_flatbuffers_sdk::flatbuffer_utilities::GraphWrapper;
using corvex_plugin_sdk::heuristics::problemFeatures;

// x0 -> matmul -> x1 -> ... -> xn, each step with its own weight.
std::vector<std::uint8_t> matmulChain(std::int64_t n) {
    std::vector<TensorSpec> tensors{packed(0, {8, 64, 128}, 2)};
    std::vector<NodeMaker> nodes;
    for (std::int64_t i = 1; i <= n; ++i) {
        tensors.push_back(packed(2 * i - 1, {128, 128}, 2));
        tensors.push_back(packed(2 * i, {8, 64, 128}, 2));
        nodes.push_back(nodeOf(make<fbs::MatmulAttributesT>([i](auto& t) { t.a = 2 * i - 2, t.b = 2 * i - 1, t.c = 2 * i; })));
    }
    return buildGraph(tensors, nodes);
}

void runExtraction(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    const GraphWrapper graph(bytes.data(), bytes.size());
    const double features = static_cast<double>(problemFeatures(graph, DEVICE).bindings().size());
    const std::uint64_t allocationsBefore = corvex_bench::allocationCount();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto context = problemFeatures(graph, DEVICE);
        benchmark::DoNotOptimize(context);
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    const double made = static_cast<double>(corvex_bench::allocationCount() - allocationsBefore);
    const double published = features * static_cast<double>(state.iterations());
    state.counters["features"] = features;
    state.counters["ns_per_feature"] = elapsed.count() / published;
    state.counters["allocs_per_feature"] = made / published;
}

// The check program's attention graph, with a mask and a causal band.
void BM_ProblemFeatures(benchmark::State& state) {
    runExtraction(state, corvex_bench::attentionGraphBytes(1, [](fbs::SdpaAttributesT& sdpa) {
                      sdpa.attn_mask = 5;
                      sdpa.causal_mask = true;
                  }));
}
BENCHMARK(BM_ProblemFeatures);

void BM_ProblemFeaturesMatmulChain(benchmark::State& state) { runExtraction(state, matmulChain(state.range(0))); }
BENCHMARK(BM_ProblemFeaturesMatmulChain)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
