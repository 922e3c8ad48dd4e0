// Bad buffers: the verification entry's limits, and truncated or corrupted graph and
// engine-configuration buffers read through the wrappers and the operand walker.
#include "sdk/graph_access/engine_config_wrappers.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_access/list_elements.hpp"
#include "sdk/graph_access/node_operands.hpp"
#include "sdk/graph_access/verify.hpp"
#include "sdk/graph_access/tests/attribute_tables.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace corvex_graph_access_tests;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace ops = corvex_flatbuffers_sdk::data_objects::node_operands;
using Bytes = std::vector<std::uint8_t>;

// Tensors with values, dims and strides, and one node of each of several types with every field
// set, a type-only node and an unknown type.
Bytes richGraph() {
    // Four tensors with uids 1 to 4: dims are {2, 3, uid} and strides {3*uid, uid, 1}, so uid 2
    // gets dims {2, 3, 2} and strides {6, 2, 1}. Each also carries a Value64A struct holding 0.5,
    // which exerciseGraph reads byte by byte.
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::TensorAttributes>> tensors;
    for (std::int64_t uid = 1; uid <= 4; ++uid) {
        const auto dims = b.CreateVector(std::vector<std::int64_t>{2, 3, uid});
        const auto strides = b.CreateVector(std::vector<std::int64_t>{3 * uid, uid, 1});
        const fb::Value64A value(0.5);
        const auto valueOffset = b.CreateStruct(value).Union();
        tensors.push_back(fb::CreateTensorAttributes(b, uid, b.CreateString("t" + std::to_string(uid)),
                                                     fb::DataType::HALF, strides, dims, uid % 2 == 0,
                                                     fb::TensorValue::Value64A, valueOffset, false, uid + 1));
    }
    std::vector<flatbuffers::Offset<fb::Node>> nodes;
    // Each table is built full with three-element lists, so every list field has several elements
    // for corruption to land in: 64-bit lists hold base, base+1 and base+2, and 32-bit lists hold
    // -1, -2 and -3.
    for (const std::size_t index : {11u, 4u, 15u, 1u, 12u}) {  // Sdpa, ConvFwd, CustomOp, Pointwise, BlockScaleDequant
        const TableShape& shape = TABLE_SHAPES[index];
        const auto table = buildAttributeTable(b, shape.fields, true, 3);
        nodes.push_back(fb::CreateNode(b, b.CreateString("n"), fb::DataType::FLOAT, shape.type, table));
    }
    // A node with a type but no attribute table; the operand tests show that visit returns false
    // for such a node and makes no call.
    nodes.push_back(fb::CreateNode(b, 0, fb::DataType::NOT_SET, fb::NodeAttributes::MatmulAttributes));
    // Type 40 lies beyond the 25 types in TABLE_SHAPES, yet the node carries a matmul table, so
    // the walker sees an unknown type that has a table.
    nodes.push_back(fb::CreateNode(b, 0, fb::DataType::NOT_SET, static_cast<fb::NodeAttributes>(40),
                                   fb::CreateMatmulAttributes(b, 1, 2, 3).Union()));
    b.Finish(fb::CreateGraph(b, b.CreateString("rich"), fb::DataType::HALF, fb::DataType::NOT_SET,
                             fb::DataType::NOT_SET, b.CreateVector(tensors), b.CreateVector(nodes)));
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

Bytes richEngineConfig() {
    flatbuffers::FlatBufferBuilder b;
    // The first three knobs each carry a value of their declared kind (1 << 20 is 1048576). The
    // last declares IntValue but has no value table, which is the case the "Value is null" catch
    // in exerciseEngineConfig is there for.
    std::vector<flatbuffers::Offset<fb::KnobSetting>> knobs{
        fb::CreateKnobSetting(b, b.CreateString("global.workspace_size_limit"), fb::KnobValue::IntValue,
                              fb::CreateIntValue(b, 1 << 20).Union()),
        fb::CreateKnobSetting(b, b.CreateString("tile"), fb::KnobValue::FloatValue,
                              fb::CreateFloatValue(b, 1.5).Union()),
        fb::CreateKnobSetting(b, b.CreateString("kernel"), fb::KnobValue::StringValue,
                              fb::CreateStringValue(b, b.CreateString("fast")).Union()),
        fb::CreateKnobSetting(b, b.CreateString("typed"), fb::KnobValue::IntValue),
    };
    b.Finish(fb::CreateEngineConfig(b, 77, b.CreateVector(knobs), b.CreateString("config")));
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Reads everything a consumer can reach; an invalid wrapper must say so and hand out nothing.
// Returns whether the buffer was accepted.
bool exerciseGraph(std::span<const std::uint8_t> bytes) {
    // A wrapper that fails verification must refuse every accessor: its bytes pointer is null, and
    // getGraph and getTensorMap throw invalid_argument, with getGraph's message checked word for
    // word.
    const fu::GraphWrapper graph(bytes.data(), bytes.size());
    if (!graph.isValid()) {
        EXPECT_EQ(graph.bytes().first, nullptr);
        try {
            (void)graph.getGraph();
            ADD_FAILURE() << "an invalid graph handed out its root";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Graph is not valid");
        }
        EXPECT_THROW((void)graph.getTensorMap(), std::invalid_argument);
        return false;
    }
    // An accepted wrapper reports the full length of the span it was given.
    EXPECT_EQ(graph.bytes().second, bytes.size());
    for (const auto& [uid, tensor] : graph.getTensorMap()) {
        if (const auto* name = tensor->name()) (void)name->str();
        for (const std::int64_t dim : fu::listElements(tensor->dims())) (void)dim;
        for (const std::int64_t stride : fu::listElements(tensor->strides())) (void)stride;
        // The struct's bytes, not its generated accessor, which assumes an 8-byte-aligned buffer.
        if (const auto* value = tensor->value_as_Value64A()) {
            double scalar;
            std::memcpy(&scalar, value, sizeof scalar);
        }
        (void)uid;
    }
    // A graph without a node vector is still accepted; nodeWrappers throws out_of_range for it
    // rather than handing out an empty range, so the walk stops here.
    if (graph.getGraph().nodes() == nullptr) {
        EXPECT_THROW((void)graph.nodeWrappers(), std::out_of_range);
        return true;
    }
    // Each node is walked with a fresh Recorder and the result is dropped, because a corrupted
    // table only has to be read without faults, not give particular calls.
    for (const auto& node : graph.nodeWrappers()) {
        (void)node->name();
        (void)node->attributesType();
        (void)node->computeDataType();
        Recorder recorder;
        (void)ops::visit(node->node(), recorder);
    }
    return true;
}

// The engine-config counterpart. An invalid wrapper must throw invalid_argument from engineId. For
// an accepted one, each knob is looked up by its own id, converted to its object form and read
// through the accessor for its value type.
bool exerciseEngineConfig(std::span<const std::uint8_t> bytes) {
    const fu::EngineConfigWrapper config(bytes.data(), bytes.size());
    if (!config.isValid()) {
        try {
            (void)config.engineId();
            ADD_FAILURE() << "an invalid engine config handed out its id";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Engine config is not valid");
        }
        return false;
    }
    (void)config.engineId();
    for (const auto& knob : config.knobSettingWrappers()) {
        (void)config.hasKnobSetting(knob->knobId());
        (void)knob->toKnobSettingT();
        // A knob without a value table throws invalid_argument with "Value is null", and that is
        // allowed; any other exception escapes and fails the test.
        try {
            switch (knob->valueType()) {
                case fb::KnobValue::IntValue: (void)knob->valueAs<fb::IntValue>().value(); break;
                case fb::KnobValue::FloatValue: (void)knob->valueAs<fb::FloatValue>().value(); break;
                case fb::KnobValue::StringValue:
                    if (const auto* text = knob->valueAs<fb::StringValue>().value()) (void)text->str();
                    break;
                default: break;
            }
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Value is null");
        }
    }
    return true;
}

// The intact graph must verify, while all of these must be refused: a null pointer with a real
// size, every prefix of 0 to 11 bytes, and a copy whose first four bytes, the root offset, are
// zeroed.
TEST(VerifyBuffer, ShortAndMalformedBuffersAreRejected) {
    const Bytes graph = richGraph();
    ASSERT_TRUE(fu::verifyGraphBuffer(graph.data(), graph.size()));
    EXPECT_FALSE(fu::verifyGraphBuffer(nullptr, graph.size()));
    for (std::size_t size = 0; size <= 11; ++size) {
        const Bytes prefix(graph.begin(), graph.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(fu::verifyGraphBuffer(prefix.data(), prefix.size())) << size;
    }
    Bytes zeroRoot = graph;
    std::memset(zeroRoot.data(), 0, 4);
    EXPECT_FALSE(fu::verifyGraphBuffer(zeroRoot.data(), zeroRoot.size()));
    const Bytes config = richEngineConfig();
    EXPECT_TRUE(fu::verifyEngineConfigBuffer(config.data(), config.size()));
}

// The verifier only asserts its size limit; the entry must refuse such spans before building one.
TEST(VerifyBuffer, SpansAtTheVerifierLimitAreRejectedWithoutAborting) {
    // 2^31 is 2147483648, one more than VERIFIER_SIZE_LIMIT. MAP_NORESERVE keeps the mapping from
    // committing memory, and pages that are never written read as zero.
    constexpr std::size_t span = std::size_t{1} << 31;
    void* mapping = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* data = static_cast<std::uint8_t*>(mapping);
    const Bytes graph = richGraph();
    std::memcpy(data, graph.data(), graph.size());  // a valid graph at the start; the rest untouched

    EXPECT_EQ(fu::VERIFIER_SIZE_LIMIT, 2147483647u);
    // Spans of 2^31 and 2^31 - 1 are both refused and 2^31 - 2 is accepted, so a span must be
    // strictly below VERIFIER_SIZE_LIMIT; the valid graph at the start is what lets the last span
    // verify.
    EXPECT_FALSE(fu::verifyGraphBuffer(data, span));
    EXPECT_FALSE(fu::verifyGraphBuffer(data, span - 1));
    EXPECT_TRUE(fu::verifyGraphBuffer(data, span - 2));
    EXPECT_FALSE(fu::verifyEngineConfigBuffer(data, span));
    const fu::GraphWrapper wrapper(data, span);
    EXPECT_FALSE(wrapper.isValid());
    EXPECT_EQ(wrapper.bytes().first, nullptr);
    EXPECT_FALSE(fu::EngineConfigWrapper(data, span - 1).isValid());
    munmap(mapping, span);
}

// A buffer is read only where its first byte is at a multiple of 4, as FlatBuffers' typed loads
// need; elsewhere it is refused like one that does not verify, before anything reads it.
TEST(VerifyBuffer, BuffersAreAcceptedOnlyAtAMultipleOfFour) {
    for (const bool isGraph : {true, false}) {
        const Bytes bytes = isGraph ? richGraph() : richEngineConfig();
        // bytes.size() / 8 + 2 words leave at least 9 spare bytes. For example, a 100-byte buffer
        // gets 14 words, or 112 bytes, which holds a copy at offset 7 ending at byte 107.
        std::vector<std::uint64_t> storage(bytes.size() / 8 + 2);  // 8-byte aligned, room to shift
        for (std::size_t offset = 0; offset < 8; ++offset) {
            auto* at = reinterpret_cast<std::uint8_t*>(storage.data()) + offset;
            std::memcpy(at, bytes.data(), bytes.size());
            SCOPED_TRACE((isGraph ? "graph at " : "engine config at ") + std::to_string(offset));
            const std::span<const std::uint8_t> shifted(at, bytes.size());
            // Offsets 0 and 4 must be accepted by both the wrapper and the verify call; offsets 1
            // to 3 and 5 to 7 must be refused by both.
            EXPECT_EQ(isGraph ? exerciseGraph(shifted) : exerciseEngineConfig(shifted), offset % 4 == 0);
            EXPECT_EQ(isGraph ? fu::verifyGraphBuffer(at, bytes.size()) : fu::verifyEngineConfigBuffer(at, bytes.size()),
                      offset % 4 == 0);
        }
    }
}

// The full buffer must be accepted. For each strict prefix, acceptance is not checked; the only
// requirement is that reading it does not crash.
TEST(BadInput, TruncatedBuffersNeverCrashTheReaders) {
    for (const bool isGraph : {true, false}) {
        const Bytes full = isGraph ? richGraph() : richEngineConfig();
        EXPECT_TRUE(isGraph ? exerciseGraph(full) : exerciseEngineConfig(full));
        for (std::size_t size = 0; size < full.size(); ++size) {
            // An exact-size copy, so that any read past the end is caught by the sanitizer build.
            const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
            SCOPED_TRACE(size);
            if (isGraph) {
                (void)exerciseGraph(prefix);
            } else {
                (void)exerciseEngineConfig(prefix);
            }
        }
    }
}

TEST(BadInput, CorruptedBytesNeverCrashTheReaders) {
    for (const bool isGraph : {true, false}) {
        const Bytes full = isGraph ? richGraph() : richEngineConfig();
        std::size_t rejected = 0;
        for (std::size_t position = 0; position < full.size(); ++position) {
            // Each byte is flipped in its lowest bit, in bit 4, in its top bit and in all bits,
            // giving four corrupt copies per position.
            for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
                Bytes corrupt = full;
                corrupt[position] ^= mask;
                SCOPED_TRACE(std::to_string(position) + "^" + std::to_string(mask));
                const bool accepted = isGraph ? exerciseGraph(corrupt) : exerciseEngineConfig(corrupt);
                // A mutated buffer counts as rejected when its wrapper is invalid; a flip that
                // leaves the buffer valid is allowed, since only the total is checked.
                rejected += accepted ? 0 : 1;
            }
        }
        // Most flips of offsets and lengths must be caught.
        EXPECT_GT(rejected, 0u);
    }
}

}  // namespace
