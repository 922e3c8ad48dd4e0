// Problem-feature extraction: cost per published feature on an attention graph, and growth with
// the length of a chain against a floor that only inserts the same features into the same map.

#include "bench/alloc_counter.hpp"
#include "bench/attention_graph.hpp"
#include "bench/chain_graphs.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/heuristics/problem_features.hpp"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvex_heuristics_test;
using corvex_flatbuffers_sdk::flatbuffer_utilities::GraphWrapper;
using corvex_plugin_sdk::heuristics::problemFeatures;
using Bytes = std::vector<std::uint8_t>;

void runExtraction(benchmark::State& state, const Bytes& bytes) {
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

// The floor of extraction: each feature of the graph, name and value, inserted once into a fresh
// map of the context's type.
void runMapFloor(benchmark::State& state, const Bytes& bytes) {
    const GraphWrapper graph(bytes.data(), bytes.size());
    std::vector<std::pair<std::string, BindingValue>> features;
    problemFeatures(graph, DEVICE).forEachBinding(
        [&features](const std::string& name, const BindingValue& value) { features.emplace_back(name, value); });
    for (auto _ : state) {
        FeatureExtractionContext::Bindings map;
        for (const auto& [name, value] : features) map.try_emplace(name, value);
        benchmark::DoNotOptimize(map);
    }
    state.counters["features"] = static_cast<double>(features.size());
}

// The check program's attention graph, with a mask and a causal band.
void BM_ProblemFeatures(benchmark::State& state) {
    runExtraction(state, corvex_bench::attentionGraphBytes(1, [](fbs::SdpaAttributesT& sdpa) {
                      sdpa.attn_mask = 5;
                      sdpa.causal_mask = true;
                  }));
}
BENCHMARK(BM_ProblemFeatures);

void BM_ProblemFeaturesMatmulChain(benchmark::State& state) {
    runExtraction(state, corvex_bench::matmulChain(state.range(0)));
}
BENCHMARK(BM_ProblemFeaturesMatmulChain)->Apply(corvex_bench::chainSizes);

void BM_FeatureMapFloor(benchmark::State& state) { runMapFloor(state, corvex_bench::matmulChain(state.range(0))); }
BENCHMARK(BM_FeatureMapFloor)->Apply(corvex_bench::chainSizes);

void BM_ProblemFeaturesBatchnormChain(benchmark::State& state) {
    runExtraction(state, corvex_bench::batchnormChain(state.range(0)));
}
BENCHMARK(BM_ProblemFeaturesBatchnormChain)->Apply(corvex_bench::batchnormChainSizes);

void BM_FeatureMapFloorBatchnormChain(benchmark::State& state) {
    runMapFloor(state, corvex_bench::batchnormChain(state.range(0)));
}
BENCHMARK(BM_FeatureMapFloorBatchnormChain)->Apply(corvex_bench::batchnormChainSizes);

}  // namespace
