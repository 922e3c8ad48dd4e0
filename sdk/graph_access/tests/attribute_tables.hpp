#pragma once
// Test fixtures: attribute tables of every node type, built field by field with the raw builder,
// either with every field set or with none, and the visitor that records what the walker hands over.

#include "sdk/graph_schema/graph_generated.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvex_graph_access_tests {

namespace fb = corvex_flatbuffers_sdk::data_objects;

// One letter per field in schema order, by stored form: '8' 64-bit integer (tensor uid, optional or
// not, int64), '4' 32-bit integer, 'f' 32-bit float, '1' one byte (bool, enumeration), 'L' vector
// of 64-bit integers, 'l' vector of 32-bit integers, 's' string, 'y' vector of bytes.
struct TableShape {
    fb::NodeAttributes type;
    std::string_view fields;
};

inline constexpr std::array<TableShape, 25> TABLE_SHAPES{{
    {fb::NodeAttributes::BatchnormInferenceAttributes, "888888"},
    {fb::NodeAttributes::PointwiseAttributes, "1fff88888fff"},
    {fb::NodeAttributes::BatchnormBackwardAttributes, "88888L888"},
    {fb::NodeAttributes::BatchnormAttributes, "8888L88888888"},
    {fb::NodeAttributes::ConvolutionFwdAttributes, "888LLLL1"},
    {fb::NodeAttributes::ConvolutionBwdAttributes, "888LLLL1"},
    {fb::NodeAttributes::ConvolutionWrwAttributes, "888LLLL1"},
    {fb::NodeAttributes::BatchnormInferenceAttributesVarianceExt, "8888888"},
    {fb::NodeAttributes::MatmulAttributes, "888"},
    {fb::NodeAttributes::RMSNormAttributes, "8888881"},
    {fb::NodeAttributes::LayernormAttributes, "888888881"},
    {fb::NodeAttributes::SdpaAttributes, "888888888888888888888888888811111ff88411188"},
    {fb::NodeAttributes::BlockScaleDequantizeAttributes, "888l1"},
    {fb::NodeAttributes::BlockScaleQuantizeAttributes, "888481"},
    {fb::NodeAttributes::SdpaBackwardAttributes, "88888888888888888881111ff881"},
    {fb::NodeAttributes::CustomOpAttributes, "sLLy"},
    {fb::NodeAttributes::RMSNormBackwardAttributes, "8888888"},
    {fb::NodeAttributes::ReductionAttributes, "1881"},
    {fb::NodeAttributes::ResampleFwdAttributes, "888LLLL111"},
    {fb::NodeAttributes::LayernormBackwardAttributes, "8888888888"},
    {fb::NodeAttributes::ResampleBwdAttributes, "888LLLL11"},
    {fb::NodeAttributes::MoeGroupedMatmulAttributes, "88888814"},
    {fb::NodeAttributes::MoeGroupedMatmulBwdAttributes, "8888"},
    {fb::NodeAttributes::GdnAttributes, "8888888888888f118111111"},
    {fb::NodeAttributes::KdaAttributes, "8888888888888f1181111f11"},
}};

inline flatbuffers::voffset_t slotOf(std::size_t field) { return static_cast<flatbuffers::voffset_t>(4 + 2 * field); }

// A table of the given shape: with `full`, every field holds a value that is not its default
// (lists have `listLength` elements); otherwise the table has no field.
inline flatbuffers::Offset<void> buildAttributeTable(flatbuffers::FlatBufferBuilder& b, std::string_view fields,
                                                     bool full, std::size_t listLength = 2) {
    std::vector<flatbuffers::uoffset_t> offsets(fields.size(), 0);
    if (full) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto base = static_cast<std::int64_t>(100 * (i + 1));
            switch (fields[i]) {
                case 'L': {
                    std::vector<std::int64_t> list;
                    for (std::size_t j = 0; j < listLength; ++j) list.push_back(base + static_cast<std::int64_t>(j));
                    offsets[i] = b.CreateVector(list).o;
                    break;
                }
                case 'l': {
                    std::vector<std::int32_t> list;
                    for (std::size_t j = 0; j < listLength; ++j) list.push_back(-static_cast<std::int32_t>(j) - 1);
                    offsets[i] = b.CreateVector(list).o;
                    break;
                }
                case 's': offsets[i] = b.CreateString("custom").o; break;
                case 'y': offsets[i] = b.CreateVector(std::vector<std::uint8_t>{1, 2, 3}).o; break;
                default: break;
            }
        }
    }
    const auto start = b.StartTable();
    if (full) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto slot = slotOf(i);
            switch (fields[i]) {
                case '8': b.AddElement<std::int64_t>(slot, static_cast<std::int64_t>(100 * (i + 1))); break;
                case '4': b.AddElement<std::int32_t>(slot, -static_cast<std::int32_t>(i + 1)); break;
                case 'f': b.AddElement<float>(slot, 0.5f); break;
                case '1': b.AddElement<std::uint8_t>(slot, 1); break;
                default: b.AddOffset(slot, flatbuffers::Offset<void>(offsets[i])); break;
            }
        }
    }
    return flatbuffers::Offset<void>(b.EndTable(start));
}

// A graph buffer with one node of the given type whose table is built by buildAttributeTable.
inline std::vector<std::uint8_t> singleNodeGraph(const TableShape& shape, bool full, std::size_t listLength = 2) {
    flatbuffers::FlatBufferBuilder b;
    const auto table = buildAttributeTable(b, shape.fields, full, listLength);
    const auto nodes = b.CreateVector(std::vector{fb::CreateNode(b, 0, fb::DataType::NOT_SET, shape.type, table)});
    b.Finish(fb::CreateGraph(b, 0, fb::DataType::NOT_SET, fb::DataType::NOT_SET, fb::DataType::NOT_SET, 0, nodes));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// One visitor call, kept as text: "tensor <name> <uid> <dataDependent>", "scalar <name> i|d|b <value>",
// "element <name> <index> <value>". Doubles are written in shortest round-trip form.
struct Recorder {
    std::vector<std::string> calls;

    void tensor(std::string_view name, std::int64_t uid, bool dataDependent) {
        calls.push_back("tensor " + std::string(name) + " " + std::to_string(uid) + (dataDependent ? " 1" : " 0"));
    }

    template <typename T>
    void scalar(std::string_view name, T value) {
        static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, bool>);
        std::string text = "scalar " + std::string(name);
        if constexpr (std::is_same_v<T, bool>) {
            text += value ? " b true" : " b false";
        } else if constexpr (std::is_same_v<T, double>) {
            char digits[64];
            text += " d " + std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        } else {
            text += " i " + std::to_string(value);
        }
        calls.push_back(std::move(text));
    }

    template <typename T>
    void element(std::string_view name, std::uint64_t index, T value) {
        static_assert(std::is_same_v<T, std::int64_t>);
        calls.push_back("element " + std::string(name) + " " + std::to_string(index) + " " + std::to_string(value));
    }
};

}  // namespace corvex_graph_access_tests
