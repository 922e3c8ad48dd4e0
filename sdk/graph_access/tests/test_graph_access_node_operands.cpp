// The node operand walker: order, presence, names, value widening and data dependence.
#include "sdk/graph_access/node_operands.hpp"
#include "sdk/graph_access/verify.hpp"
#include "sdk/graph_access/tests/attribute_tables.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace corvex_graph_access_tests;
namespace ops = corvex_flatbuffers_sdk::data_objects::node_operands;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
using Calls = std::vector<std::string>;

// The outcome of one walk: whether visit reported the node as walkable, and every visitor call in
// order.
struct Walk {
    bool visited = false;
    Calls calls;
};

// Builds a one-node graph whose attribute table `makeTable` writes, verifies it and walks the node.
Walk walk(fb::NodeAttributes type,
          const std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>& makeTable) {
    // The graph also holds a tensor with uid 5, so walks can use a uid that names a real tensor.
    // The buffer is verified before its node is read.
    flatbuffers::FlatBufferBuilder b;
    const auto table = makeTable(b);
    const auto nodes = b.CreateVector(std::vector{fb::CreateNode(b, 0, fb::DataType::NOT_SET, type, table)});
    const auto tensors = b.CreateVector(std::vector{fb::CreateTensorAttributes(b, 5)});
    b.Finish(
        fb::CreateGraph(b, 0, fb::DataType::NOT_SET, fb::DataType::NOT_SET, fb::DataType::NOT_SET, tensors, nodes));
    const std::vector<std::uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    EXPECT_TRUE(fu::verifyGraphBuffer(bytes.data(), bytes.size()));
    const fb::Node& node = *flatbuffers::GetRoot<fb::Graph>(bytes.data())->nodes()->Get(0);
    Recorder recorder;
    Walk result;
    result.visited = ops::visit(node, recorder);
    result.calls = std::move(recorder.calls);
    return result;
}

// A zero offset leaves the node's attribute table absent.
flatbuffers::Offset<void> none(flatbuffers::FlatBufferBuilder&) { return 0; }

TEST(NodeOperands, NodesWithoutAWalkableTableHandNothingOver) {
    const auto matmul = [](flatbuffers::FlatBufferBuilder& b) {
        return fb::CreateMatmulAttributes(b, 1, 2, 3).Union();
    };
    // The known types are 1 to 25, as EveryTableHandsOverEachFieldOnce checks, so 26 and 255 are
    // unknown even with a matmul table attached, and a known type without a table cannot be walked
    // either. Each case must return false and make no call.
    const std::vector<std::pair<std::string, Walk>> cases{
        {"no type, no table", walk(fb::NodeAttributes::NONE, none)},
        {"no type, a table", walk(fb::NodeAttributes::NONE, matmul)},
        {"type 26", walk(static_cast<fb::NodeAttributes>(26), matmul)},
        {"type 255", walk(static_cast<fb::NodeAttributes>(255), matmul)},
        {"type 5 without table", walk(fb::NodeAttributes::ConvolutionFwdAttributes, none)},
    };
    for (const auto& [name, result] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(result.visited);
        EXPECT_TRUE(result.calls.empty());
    }
}

// Only x is set, yet the tensors w and y and the conv_mode scalar are still handed over with their
// default 0; the four absent list fields give no call at all.
TEST(NodeOperands, RequiredFieldsAreHandedOverWithTheirDefaults) {
    const Walk conv = walk(fb::NodeAttributes::ConvolutionFwdAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        return fb::CreateConvolutionFwdAttributes(b, 4).Union();
    });
    EXPECT_TRUE(conv.visited);
    EXPECT_EQ(conv.calls, (Calls{"tensor x 4 0", "tensor w 0 0", "tensor y 0 0", "scalar conv_mode i 0"}));
}

// Absent optional tensors give no call, present ones do, and seq_len_q is flagged as data
// dependent. Every scalar is handed over even when unset, after the tensors.
TEST(NodeOperands, AttentionHandsOverPresentOptionalsWithDataDependence) {
    const Walk sdpa = walk(fb::NodeAttributes::SdpaAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        fb::SdpaAttributesBuilder t(b);
        t.add_q(1);
        t.add_k(2);
        t.add_v(3);
        t.add_o(4);
        t.add_seq_len_q(9);
        t.add_generate_stats(false);
        return t.Finish().Union();
    });
    EXPECT_EQ(sdpa.calls,
              (Calls{"tensor q 1 0", "tensor k 2 0", "tensor v 3 0", "tensor o 4 0", "tensor seq_len_q 9 1",
                     "scalar generate_stats b false", "scalar alibi_mask b false", "scalar padding_mask b false",
                     "scalar causal_mask b false", "scalar causal_mask_bottom_right b false",
                     "scalar diagonal_alignment i 0", "scalar mma_core_mode i 0", "scalar implementation i 0"}));

    // An optional tensor holding 0 is present.
    fb::SdpaAttributesT object;
    // Set through the object API, attn_mask holds 0 but still counts as present, so it appears
    // fifth, right after the four required tensors q, k, v and o.
    object.attn_mask = 0;
    const Walk zeroMask = walk(fb::NodeAttributes::SdpaAttributes, [&](flatbuffers::FlatBufferBuilder& b) {
        return fb::CreateSdpaAttributes(b, &object).Union();
    });
    EXPECT_EQ(zeroMask.calls.at(4), "tensor attn_mask 0 0");
}

// Each list element is a tensor named by its list and index; an empty list gives no call, so y
// follows epsilon directly.
TEST(NodeOperands, TensorListElementsAreNamedByPosition) {
    const Walk bn = walk(fb::NodeAttributes::BatchnormAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        return fb::CreateBatchnormAttributes(b, 1, 2, 3, 4, b.CreateVector(std::vector<std::int64_t>{7, 9})).Union();
    });
    EXPECT_EQ(bn.calls, (Calls{"tensor x 1 0", "tensor scale 2 0", "tensor bias 3 0", "tensor epsilon 4 0",
                               "tensor peer_stats[0] 7 0", "tensor peer_stats[1] 9 0", "tensor y 0 0"}));

    const Walk emptyList = walk(fb::NodeAttributes::BatchnormAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        return fb::CreateBatchnormAttributes(b, 1, 2, 3, 4, b.CreateVector(std::vector<std::int64_t>{})).Union();
    });
    EXPECT_EQ(emptyList.calls,
              (Calls{"tensor x 1 0", "tensor scale 2 0", "tensor bias 3 0", "tensor epsilon 4 0", "tensor y 0 0"}));

    // Only the tensor lists of a custom operation are operands; indexes go past one digit.
    std::vector<std::int64_t> inputs;
    // Eleven inputs with uids 50 to 60. The name string, the absent second list and the byte
    // vector give no call, which leaves exactly 11 calls.
    for (std::int64_t i = 0; i < 11; ++i) inputs.push_back(50 + i);
    const Walk custom = walk(fb::NodeAttributes::CustomOpAttributes, [&](flatbuffers::FlatBufferBuilder& b) {
        return fb::CreateCustomOpAttributes(b, b.CreateString("op"), b.CreateVector(inputs), 0,
                                            b.CreateVector(std::vector<std::uint8_t>{1, 2}))
            .Union();
    });
    ASSERT_EQ(custom.calls.size(), 11u);
    EXPECT_EQ(custom.calls[0], "tensor input[0] 50 0");
    EXPECT_EQ(custom.calls[1], "tensor input[1] 51 0");
    EXPECT_EQ(custom.calls[10], "tensor input[10] 60 0");
}

TEST(NodeOperands, IntegerListsAndScalarsAreWidened) {
    const Walk dequant =
        walk(fb::NodeAttributes::BlockScaleDequantizeAttributes, [](flatbuffers::FlatBufferBuilder& b) {
            return fb::CreateBlockScaleDequantizeAttributes(b, 1, 2, 3,
                                                            b.CreateVector(std::vector<std::int32_t>{-1, 32}))
                .Union();
        });
    // The 32-bit block_size list is handed over one element at a time as 64-bit values, so -1
    // keeps its sign.
    EXPECT_EQ(dequant.calls, (Calls{"tensor x 1 0", "tensor scale 2 0", "tensor y 3 0", "element block_size 0 -1",
                                    "element block_size 1 32", "scalar is_negative_scale b false"}));

    const Walk conv = walk(fb::NodeAttributes::ConvolutionBwdAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        // 1 << 40 = 1099511627776 survives intact as a list element, and the other three lists,
        // absent or empty, give nothing. The conv_mode -3 lies outside the enumeration and is
        // handed over as its raw integer.
        return fb::CreateConvolutionBwdAttributes(b, 1, 2, 3, b.CreateVector(std::vector<std::int64_t>{1LL << 40}), 0,
                                                  b.CreateVector(std::vector<std::int64_t>{}), 0,
                                                  static_cast<fb::ConvMode>(-3))
            .Union();
    });
    EXPECT_EQ(conv.calls, (Calls{"tensor dy 1 0", "tensor w 2 0", "tensor dx 3 0",
                                 "element pre_padding 0 1099511627776", "scalar conv_mode i -3"}));

    const Walk quant = walk(fb::NodeAttributes::BlockScaleQuantizeAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        // The 32-bit scalars -7 and -2 are widened to 64-bit values with their sign.
        return fb::CreateBlockScaleQuantizeAttributes(b, 1, 2, 3, -7, -2, true).Union();
    });
    EXPECT_EQ(quant.calls, (Calls{"tensor x 1 0", "tensor y 2 0", "tensor scale 3 0", "scalar block_size i -7",
                                  "scalar axis i -2", "scalar transpose b true"}));

    // A 32-bit float is widened exactly, not rounded to the nearest double of its decimal form;
    // axis_tensor_uid is a number even when a tensor has that uid.
    const Walk pointwise = walk(fb::NodeAttributes::PointwiseAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        fb::PointwiseAttributesBuilder t(b);
        t.add_relu_lower_clip(0.1f);
        t.add_axis_tensor_uid(5);
        t.add_in_0(5);
        return t.Finish().Union();
    });
    // 0.1f widened to double is exactly 0.100000001490116119384765625, whose shortest round-trip
    // form is 0.10000000149011612. axis_tensor_uid 5 stays a scalar, while in_0 5 is a tensor.
    EXPECT_EQ(pointwise.calls, (Calls{"scalar operation i 0", "scalar relu_lower_clip d 0.10000000149011612",
                                      "scalar axis_tensor_uid i 5", "tensor in_0 5 0", "tensor out_0 0 0"}));
    EXPECT_EQ(static_cast<double>(0.1f), 0.100000001490116119384765625);
}

// A bool field is true for any non-zero byte, so 2 and 0x80 both read as true. The raw builder
// writes bytes the generated one would not, and each checked field is its table's last call, hence
// back().
TEST(NodeOperands, AnyNonZeroBoolByteIsTrue) {
    const Walk reduction = walk(fb::NodeAttributes::ReductionAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        const auto start = b.StartTable();
        b.AddElement<std::uint8_t>(fb::ReductionAttributes::VT_IS_DETERMINISTIC, 2);
        return flatbuffers::Offset<void>(b.EndTable(start));
    });
    EXPECT_EQ(reduction.calls.back(), "scalar is_deterministic b true");
    const Walk resample = walk(fb::NodeAttributes::ResampleFwdAttributes, [](flatbuffers::FlatBufferBuilder& b) {
        const auto start = b.StartTable();
        b.AddElement<std::uint8_t>(fb::ResampleFwdAttributes::VT_GENERATE_INDEX, 0x80);
        return flatbuffers::Offset<void>(b.EndTable(start));
    });
    EXPECT_EQ(resample.calls.back(), "scalar generate_index b true");
}

// Published fields per table with every field set, and the data-dependent ones.
TEST(NodeOperands, EveryTableHandsOverEachFieldOnce) {
    // One count per TABLE_SHAPES row. With one-element lists, a row's count is its number of
    // handed-over fields; CustomOp's "sLLy" gives 2 because its string and byte vector are not
    // operands.
    constexpr std::array<std::size_t, 25> published{6, 12, 9, 13, 8, 8,  8,  7, 3, 7, 9,  43, 5,
                                                    6, 28, 2, 7,  4, 10, 10, 9, 8, 4, 23, 24};
    // The tensors that make a node data dependent, by table; every other table has none.
    const std::map<fb::NodeAttributes, std::vector<std::string>> dataDependent{
        {fb::NodeAttributes::SdpaAttributes,
         {"seq_len_q", "seq_len_kv", "page_table_k", "page_table_v", "block_mask", "cu_seq_len_q", "cu_seq_len_kv"}},
        {fb::NodeAttributes::SdpaBackwardAttributes, {"seq_len_q", "seq_len_kv"}},
        {fb::NodeAttributes::MoeGroupedMatmulAttributes, {"first_token_offset"}},
        {fb::NodeAttributes::MoeGroupedMatmulBwdAttributes, {"first_token_offset"}},
    };
    for (std::size_t i = 0; i < TABLE_SHAPES.size(); ++i) {
        const TableShape& shape = TABLE_SHAPES[i];
        SCOPED_TRACE(fb::EnumNameNodeAttributes(shape.type));
        // The shapes must be in enumeration order, type i + 1 at index i, because published is
        // indexed the same way.
        ASSERT_EQ(static_cast<std::size_t>(shape.type), i + 1);
        // Lists of one element give one call per list field.
        const auto bytes = singleNodeGraph(shape, true, 1);
        ASSERT_TRUE(fu::verifyGraphBuffer(bytes.data(), bytes.size()));
        Recorder recorder;
        // A temporary visitor is also accepted, and only the return value is checked here; the
        // calls come from the second walk into the named recorder.
        EXPECT_TRUE(ops::visit(*flatbuffers::GetRoot<fb::Graph>(bytes.data())->nodes()->Get(0), Recorder{}));
        ops::visit(*flatbuffers::GetRoot<fb::Graph>(bytes.data())->nodes()->Get(0), recorder);
        EXPECT_EQ(recorder.calls.size(), published[i]);
        std::vector<std::string> dependent;
        for (const std::string& call : recorder.calls) {
            // The flag is the last token, so a call ends in " 1" only when the tensor is data
            // dependent. The name follows the 7 characters of "tensor ", so "tensor seq_len_q 9 1"
            // gives seq_len_q.
            if (call.starts_with("tensor ") && call.ends_with(" 1")) {
                dependent.push_back(call.substr(7, call.find(' ', 7) - 7));
            }
        }
        const auto expected = dataDependent.find(shape.type);
        EXPECT_EQ(dependent, expected != dataDependent.end() ? expected->second : std::vector<std::string>{});
    }
}

TEST(NodeOperands, VisitorExceptionsPassThroughAfterTheCallsMade) {
    // Failing hides Recorder::tensor: it records each call and then throws on tensor b, so a and b
    // are recorded and c is never reached.
    struct Failing : Recorder {
        void tensor(std::string_view name, std::int64_t uid, bool dataDependent) {
            Recorder::tensor(name, uid, dataDependent);
            if (name == "b") throw std::runtime_error("stop");
        }
    };
    flatbuffers::FlatBufferBuilder b;
    const auto table = fb::CreateMatmulAttributes(b, 1, 2, 3).Union();
    const auto node = fb::CreateNode(b, 0, fb::DataType::NOT_SET, fb::NodeAttributes::MatmulAttributes, table);
    // The node itself is the buffer's root and is not verified, so visit runs outside any graph.
    b.Finish(node);
    Failing failing;
    EXPECT_THROW(ops::visit(*flatbuffers::GetRoot<fb::Node>(b.GetBufferPointer()), failing), std::runtime_error);
    // Calls made before the exception stay recorded, and the exception reaches the caller
    // unchanged.
    EXPECT_EQ(failing.calls, (Calls{"tensor a 1 0", "tensor b 2 0"}));
}

}  // namespace
