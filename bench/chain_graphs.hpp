#pragma once
// Graphs that grow with a node count, for measuring how costs scale: a matmul chain (3 tensors per
// node) and a batch-norm chain (16 tensors per node). `first` renumbers every tensor and reference:
// the same graph logically, in another buffer.

#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace corvex_bench {

// x0 -> matmul -> x1 -> ... -> xn, each step with its own weight.
inline std::vector<std::uint8_t> matmulChain(std::int64_t n, std::int64_t first = 0) {
    using namespace corvex_heuristics_test;
    std::vector<TensorSpec> tensors{packed(first, {8, 64, 128}, 2)};
    std::vector<NodeMaker> nodes;
    for (std::int64_t i = 1; i <= n; ++i) {
        const std::int64_t weight = first + 2 * i - 1;
        tensors.push_back(packed(weight, {128, 128}, 2));
        tensors.push_back(packed(weight + 1, {8, 64, 128}, 2));
        nodes.push_back(nodeOf(make<fbs::MatmulAttributesT>([weight](auto& t) {
            t.a = weight - 1, t.b = weight, t.c = weight + 1;
        })));
    }
    return buildGraph(tensors, nodes);
}

// x0 -> batch norm -> x1 -> ..., each step naming its input, its output, ten per-channel tensors
// and four peer statistics: 16 tensor references, 15 of them new.
inline std::vector<std::uint8_t> batchnormChain(std::int64_t n, std::int64_t first = 0) {
    using namespace corvex_heuristics_test;
    std::vector<TensorSpec> tensors{packed(first, {8, 64, 32, 32}, 2)};
    std::vector<NodeMaker> nodes;
    std::int64_t next = first + 1;
    std::int64_t x = first;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t base = next;
        for (int k = 0; k < 10; ++k) tensors.push_back(packed(next++, {1, 64, 1, 1}, 1));
        for (int k = 0; k < 4; ++k) tensors.push_back(packed(next++, {2, 64}, 1));
        const std::int64_t y = next++;
        tensors.push_back(packed(y, {8, 64, 32, 32}, 2));
        nodes.push_back(nodeOf(make<fbs::BatchnormAttributesT>([x, y, base](auto& t) {
            t.x = x, t.y = y;
            t.scale = base, t.bias = base + 1, t.epsilon = base + 2, t.momentum = base + 3;
            t.prev_running_mean = base + 4, t.prev_running_variance = base + 5;
            t.mean = base + 6, t.inv_variance = base + 7;
            t.next_running_mean = base + 8, t.next_running_variance = base + 9;
            t.peer_stats = {base + 10, base + 11, base + 12, base + 13};
        })));
        x = y;
    }
    return buildGraph(tensors, nodes);
}

// The node counts measured; 10000 shows the growth beyond 4096.
inline void chainSizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t n : {1, 16, 256, 1024, 4096, 10000}) b->Arg(n);
}
// The batch-norm chain publishes about four times the features per node: up to 4096 nodes.
inline void batchnormChainSizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t n : {1, 16, 256, 1024, 4096}) b->Arg(n);
}

}  // namespace corvex_bench
