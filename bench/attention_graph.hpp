#pragma once
// The attention graph of the check program (q, k, v, o and four spare tensors), packed.

#include "sdk/graph_schema/graph_generated.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvex_bench {

struct Device {
    std::int32_t cuCount;
    std::int32_t warpSize;
    std::int64_t totalGlobalMem;
    std::int32_t memoryBusWidth;
    std::int32_t memoryClockRate;
    std::int64_t ldsSize;
};
inline constexpr Device CHECK_DEVICE{64, 32, 1024, 256, 1000, 65536};

// `uidBase` renumbers every tensor and reference and `name` names the graph: the result is
// logically the same graph in a different buffer.
inline std::vector<std::uint8_t> attentionGraphBytes(std::int64_t uidBase = 1, const std::string& name = "") {
    namespace fbs = corvex_flatbuffers_sdk::data_objects;
    fbs::GraphT graph;
    graph.name = name;
    const std::vector<std::vector<std::int64_t>> dims = {{2, 8, 3, 16}, {2, 2, 7, 16}, {2, 2, 7, 32}, {2, 8, 3, 32},
                                                         {2, 1, 1, 1},  {2, 1, 1, 1},  {2, 1, 1, 1},  {2, 1, 1, 1}};
    for (std::size_t i = 0; i < dims.size(); ++i) {
        auto tensor = std::make_unique<fbs::TensorAttributesT>();
        tensor->uid = uidBase + static_cast<std::int64_t>(i);
        tensor->data_type = fbs::DataType::HALF;
        tensor->dims = dims[i];
        tensor->strides.assign(dims[i].size(), 1);
        for (std::size_t k = dims[i].size() - 1; k > 0; --k) tensor->strides[k - 1] = tensor->strides[k] * dims[i][k];
        graph.tensors.push_back(std::move(tensor));
    }
    fbs::SdpaAttributesT sdpa;
    sdpa.q = uidBase;
    sdpa.k = uidBase + 1;
    sdpa.v = uidBase + 2;
    sdpa.o = uidBase + 3;
    auto node = std::make_unique<fbs::NodeT>();
    node->compute_data_type = fbs::DataType::FLOAT;
    node->attributes.Set(std::move(sdpa));
    graph.nodes.push_back(std::move(node));
    flatbuffers::FlatBufferBuilder fbb(1024);
    fbb.Finish(fbs::CreateGraph(fbb, &graph));
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

}  // namespace corvex_bench
