#pragma once
// Small graphs for the heuristics tests, built with the direct builders so that absent and empty
// lists stay distinguishable.

#include "sdk/expressions/feature_context.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvex_heuristics_test {

namespace fbs = corvex_flatbuffers_sdk::data_objects;
using corvex_plugin_sdk::qev::BindingValue;
using corvex_plugin_sdk::qev::FeatureExtractionContext;
using Dims = std::vector<std::int64_t>;

struct TensorSpec {
    std::int64_t uid = 0;
    std::optional<Dims> dims;
    std::optional<Dims> strides;
    std::int8_t dataType = 1;
    bool isVirtual = false;
    std::optional<std::int64_t> raggedUid;
};

// A tensor with dims and packed row-major strides.
inline TensorSpec packed(std::int64_t uid, Dims dims, std::int8_t dataType = 1) {
    Dims strides(dims.size(), 1);
    for (std::size_t k = dims.size(); k-- > 1;) strides[k - 1] = strides[k] * dims[k];
    return TensorSpec{uid, std::move(dims), std::move(strides), dataType, false, std::nullopt};
}

// An object-API table with the fields that fill sets.
template <typename TableT, typename Fill>
TableT make(Fill fill) {
    TableT table;
    fill(table);
    return table;
}

// A forward or backward attention table naming q, k, v and o as four consecutive uids.
template <typename TableT>
TableT attentionTable(std::int64_t first = 1) {
    return make<TableT>([first](auto& t) { t.q = first, t.k = first + 1, t.v = first + 2, t.o = first + 3; });
}

// The device of the check program.
struct Device {
    std::int32_t cuCount;
    std::int32_t warpSize;
    std::int64_t totalGlobalMem;
    std::int32_t memoryBusWidth;
    std::int32_t memoryClockRate;
    std::int64_t ldsSize;
};
inline constexpr Device DEVICE{64, 32, 1024, 256, 1000, 65536};

using NodeMaker = std::function<flatbuffers::Offset<fbs::Node>(flatbuffers::FlatBufferBuilder&)>;

// A node whose attribute table is packed from its object-API form.
template <typename TableT>
NodeMaker nodeOf(TableT attributes, std::int8_t computeDataType = 1) {
    return [attributes, computeDataType](flatbuffers::FlatBufferBuilder& fbb) {
        using Table = typename TableT::TableType;
        const auto table = Table::Pack(fbb, &attributes);
        return fbs::CreateNode(fbb, 0, static_cast<fbs::DataType>(computeDataType),
                               fbs::NodeAttributesTraits<Table>::enum_value, table.Union());
    };
}

// A node with any type number, with or without an attribute table (a matmul table when with).
inline NodeMaker rawNode(std::uint8_t type, bool withTable) {
    return [type, withTable](flatbuffers::FlatBufferBuilder& fbb) {
        const auto table = withTable ? fbs::CreateMatmulAttributes(fbb, 1, 2, 3).Union() : 0;
        return fbs::CreateNode(fbb, 0, static_cast<fbs::DataType>(0), static_cast<fbs::NodeAttributes>(type), table);
    };
}

// Absent lists are passed as nullopt.
inline std::vector<std::uint8_t> buildGraph(const std::optional<std::vector<TensorSpec>>& tensors,
                                            const std::optional<std::vector<NodeMaker>>& nodes) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::TensorAttributes>>> tensorList = 0;
    if (tensors) {
        std::vector<flatbuffers::Offset<fbs::TensorAttributes>> offsets;
        for (const TensorSpec& t : *tensors) {
            const auto strides = t.strides ? fbb.CreateVector(*t.strides) : 0;
            const auto dims = t.dims ? fbb.CreateVector(*t.dims) : 0;
            offsets.push_back(fbs::CreateTensorAttributes(fbb, t.uid, 0, static_cast<fbs::DataType>(t.dataType),
                                                          strides, dims, t.isVirtual,
                                                          static_cast<fbs::TensorValue>(0), 0, false, t.raggedUid));
        }
        tensorList = fbb.CreateVector(offsets);
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::Node>>> nodeList = 0;
    if (nodes) {
        std::vector<flatbuffers::Offset<fbs::Node>> offsets;
        for (const NodeMaker& make : *nodes) offsets.push_back(make(fbb));
        nodeList = fbb.CreateVector(offsets);
    }
    const auto zero = static_cast<fbs::DataType>(0);
    fbb.Finish(fbs::CreateGraph(fbb, 0, zero, zero, zero, tensorList, nodeList));
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

inline const fbs::Graph& rootOf(const std::vector<std::uint8_t>& bytes) {
    return *flatbuffers::GetRoot<fbs::Graph>(bytes.data());
}

// Every binding of a context, by name; the variant keeps each value's kind.
using Bindings = std::map<std::string, BindingValue>;

inline Bindings bindingsOf(const FeatureExtractionContext& context) {
    Bindings out;
    context.forEachBinding([&out](const std::string& name, const BindingValue& value) { out.emplace(name, value); });
    return out;
}

// The bindings whose names start with the prefix.
inline Bindings withPrefix(const Bindings& all, const std::string& prefix) {
    Bindings out;
    for (auto it = all.lower_bound(prefix); it != all.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        out.insert(*it);
    }
    return out;
}

inline BindingValue I(std::int64_t v) { return BindingValue(std::in_place_index<1>, v); }
inline BindingValue D(double v) { return BindingValue(std::in_place_index<0>, v); }
inline BindingValue B(bool v) { return BindingValue(std::in_place_index<3>, v); }

// The features a node operand publishes for a tensor with dims and strides (no numel check).
inline void expectOperand(Bindings& into, const std::string& stem, std::int64_t dataType, bool isVirtual,
                          const std::optional<Dims>& dims, std::optional<std::int64_t> numel,
                          const std::optional<Dims>& strides) {
    into[stem + ".data_type"] = I(dataType);
    into[stem + ".virtual"] = B(isVirtual);
    if (dims) {
        into[stem + ".rank"] = I(static_cast<std::int64_t>(dims->size()));
        if (numel) into[stem + ".numel"] = I(*numel);
        for (std::size_t j = 0; j < dims->size(); ++j) into[stem + ".dims[" + std::to_string(j) + "]"] = I((*dims)[j]);
    }
    if (strides) {
        for (std::size_t j = 0; j < strides->size(); ++j) {
            into[stem + ".strides[" + std::to_string(j) + "]"] = I((*strides)[j]);
        }
    }
}

}  // namespace corvex_heuristics_test
