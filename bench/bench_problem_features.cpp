// Problem-feature extraction: cost per published feature on an attention graph, and growth with
// the length of a matmul chain.

#include "bench/alloc_counter.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/heuristics/problem_features.hpp"

#include <benchmark/benchmark.h>
#include <flatbuffers/flatbuffers.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

namespace fbs = corvex_flatbuffers_sdk::data_objects;
using corvex_flatbuffers_sdk::flatbuffer_utilities::GraphWrapper;
using corvex_plugin_sdk::heuristics::problemFeatures;

struct Device {
    std::int32_t cuCount;
    std::int32_t warpSize;
    std::int64_t totalGlobalMem;
    std::int32_t memoryBusWidth;
    std::int32_t memoryClockRate;
    std::int64_t ldsSize;
};
constexpr Device DEVICE{64, 32, 1024, 256, 1000, 65536};

void addTensor(fbs::GraphT& graph, std::int64_t uid, std::vector<std::int64_t> dims) {
    auto tensor = std::make_unique<fbs::TensorAttributesT>();
    tensor->uid = uid;
    tensor->data_type = static_cast<fbs::DataType>(2);
    tensor->strides.assign(dims.size(), 1);
    for (std::size_t k = dims.size(); k-- > 1;) tensor->strides[k - 1] = tensor->strides[k] * dims[k];
    tensor->dims = std::move(dims);
    graph.tensors.push_back(std::move(tensor));
}

template <typename Attributes>
void addNode(fbs::GraphT& graph, Attributes attributes) {
    auto node = std::make_unique<fbs::NodeT>();
    node->compute_data_type = static_cast<fbs::DataType>(1);
    node->attributes.Set(std::move(attributes));
    graph.nodes.push_back(std::move(node));
}

std::vector<std::uint8_t> pack(const fbs::GraphT& graph) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    fbb.Finish(fbs::Graph::Pack(fbb, &graph));
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// The check program's attention graph: q, k, v, o and four spare tensors, causal mask.
std::vector<std::uint8_t> attentionGraph() {
    fbs::GraphT graph;
    addTensor(graph, 1, {2, 8, 3, 16});
    addTensor(graph, 2, {2, 2, 7, 16});
    addTensor(graph, 3, {2, 2, 7, 32});
    addTensor(graph, 4, {2, 8, 3, 32});
    for (std::int64_t uid = 5; uid <= 8; ++uid) addTensor(graph, uid, {2, 1, 1, 1});
    fbs::SdpaAttributesT sdpa;
    sdpa.q = 1;
    sdpa.k = 2;
    sdpa.v = 3;
    sdpa.o = 4;
    sdpa.attn_mask = 5;
    sdpa.causal_mask = true;
    addNode(graph, sdpa);
    return pack(graph);
}

// x[0] -> matmul -> x[1] -> ... -> x[n], each step with its own weight.
std::vector<std::uint8_t> matmulChain(std::int64_t n) {
    fbs::GraphT graph;
    addTensor(graph, 0, {8, 64, 128});
    for (std::int64_t i = 1; i <= n; ++i) {
        addTensor(graph, 2 * i - 1, {128, 128});
        addTensor(graph, 2 * i, {8, 64, 128});
        fbs::MatmulAttributesT matmul;
        matmul.a = 2 * (i - 1);
        matmul.b = 2 * i - 1;
        matmul.c = 2 * i;
        addNode(graph, matmul);
    }
    return pack(graph);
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

void BM_ProblemFeatures(benchmark::State& state) { runExtraction(state, attentionGraph()); }
BENCHMARK(BM_ProblemFeatures);

void BM_ProblemFeaturesMatmulChain(benchmark::State& state) { runExtraction(state, matmulChain(state.range(0))); }
BENCHMARK(BM_ProblemFeaturesMatmulChain)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
