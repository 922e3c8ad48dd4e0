#pragma once
// The check program's attention graph (16-bit q, k, v, o and four spare tensors), packed.

#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace corvex_bench {

// `first` renumbers every tensor and reference: the same graph logically, in another buffer.
// `adjust` may set further attention attributes.
inline std::vector<std::uint8_t> attentionGraphBytes(
    std::int64_t first = 1, const std::function<void(corvex_heuristics_test::fbs::SdpaAttributesT&)>& adjust = {}) {
    using namespace corvex_heuristics_test;
    auto sdpa = attentionTable<fbs::SdpaAttributesT>(first);
    if (adjust) adjust(sdpa);
    std::vector<TensorSpec> tensors{packed(first, {2, 8, 3, 16}, 2), packed(first + 1, {2, 2, 7, 16}, 2),
                                    packed(first + 2, {2, 2, 7, 32}, 2), packed(first + 3, {2, 8, 3, 32}, 2)};
    for (std::int64_t uid = first + 4; uid < first + 8; ++uid) tensors.push_back(packed(uid, {2, 1, 1, 1}, 2));
    return buildGraph(tensors, std::vector<NodeMaker>{nodeOf(sdpa)});
}

}  // namespace corvex_bench
