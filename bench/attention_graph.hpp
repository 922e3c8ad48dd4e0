#pragma once
// The check program's attention graph (16-bit q, k, v, o and four spare tensors), packed.

#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <cstdint>
#include <vector>

namespace corvex_bench {

// `first` renumbers every tensor and reference: the same graph logically, in another buffer.
inline std::vector<std::uint8_t> attentionGraphBytes(std::int64_t first = 1) {
    using namespace corvex_heuristics_test;
    std::vector<TensorSpec> tensors{packed(first, {2, 8, 3, 16}, 2), packed(first + 1, {2, 2, 7, 16}, 2),
                                    packed(first + 2, {2, 2, 7, 32}, 2), packed(first + 3, {2, 8, 3, 32}, 2)};
    for (std::int64_t uid = first + 4; uid < first + 8; ++uid) tensors.push_back(packed(uid, {2, 1, 1, 1}, 2));
    return buildGraph(tensors, std::vector<NodeMaker>{nodeOf(attentionTable<fbs::SdpaAttributesT>(first))});
}

}  // namespace corvex_bench
