/*
 * Checks bindNodeFeatures, which publishes one node's attributes and operand tensors as typed
 * bindings under a caller-given prefix. Each test builds a graph from TensorSpec rows and
 * NodeMaker callbacks, binds node 0 into a fresh FeatureExtractionContext through nodeFeatures,
 * and compares the result with Bindings built by expectOperand, I, D and B. Results are often
 * narrowed first with withPrefix. The cases cover operand lookup by uid, nodes that are skipped,
 * the element-count range, scalar and list kinds, tensor lists, data_dependent and the attention
 * presence flags.
 */
#include "sdk/heuristics/node_features.hpp"

#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace corvex_heuristics_test;
using corvex_flatbuffers_sdk::flatbuffer_utilities::TensorIndex;
using corvex_plugin_sdk::heuristics::detail::bindNodeFeatures;

// Default prefix, matching the node index that nodeFeatures binds; the binder uses whatever prefix
// it is given, as the second check of the first test shows.
const std::string P = "graph.nodes[0]";

// Binds the features of node 0 of the graph into a fresh context.
Bindings nodeFeatures(const std::vector<std::uint8_t>& bytes, const std::string& prefix = P) {
    // Node 0 is read without a size check, so every graph passed here must hold at least one node.
    const fbs::Graph& graph = rootOf(bytes);
    FeatureExtractionContext context;
    bindNodeFeatures(context, TensorIndex(graph), *graph.nodes()->Get(0), prefix);
    return bindingsOf(context);
}

fbs::MatmulAttributesT matmul(std::int64_t a, std::int64_t b, std::int64_t c) {
    // Sets the three operand uids in one expression with the comma operator; a uid that names no
    // tensor leaves that operand unpublished.
    return make<fbs::MatmulAttributesT>([&](auto& t) { t.a = a, t.b = b, t.c = c; });
}

fbs::SdpaAttributesT attention() { return attentionTable<fbs::SdpaAttributesT>(); }

TEST(NodeFeatureBinder, PublishesEveryOperandOfOneNodeWithItsKind) {
    // a is complete, b virtual with a negative data type and no strides, c names no tensor.
    const auto bytes = buildGraph(
        std::vector<TensorSpec>{
            {1, Dims{2, 3}, Dims{3, 1}, 2, false, std::nullopt},
            {2, Dims{3, 4}, std::nullopt, -3, true, std::nullopt},
        },
        std::vector<NodeMaker>{nodeOf(matmul(1, 2, 9))});

    // Operand c names uid 9, which no tensor has, so nothing under .c appears. The numel of a is 2
    // * 3 = 6 and of b is 3 * 4 = 12. b keeps its data type -3, and with no strides it publishes
    // none.
    Bindings expected;
    expectOperand(expected, P + ".a", 2, false, Dims{2, 3}, 6, Dims{3, 1});
    expectOperand(expected, P + ".b", -3, true, Dims{3, 4}, 12, std::nullopt);
    expected[P + ".data_dependent"] = B(false);
    EXPECT_EQ(nodeFeatures(bytes), expected);

    // A prefix is used as given.
    EXPECT_EQ(nodeFeatures(bytes, "graph.nodes[12]").count("graph.nodes[12].a.numel"), 1u);
}

// Each case yields an empty result, not even data_dependent: no attribute table, type 0, types
// past the known ones, or an attention type whose table is absent.
TEST(NodeFeatureBinder, NodesTheWalkCannotHandlePublishNothing) {
    const std::vector<std::pair<std::string, NodeMaker>> cases = {
        {"no type", rawNode(0, false)},
        {"type 0 with a table", rawNode(0, true)},
        {"unknown type 26", rawNode(26, true)},
        {"unknown type 255", rawNode(255, true)},
        {"attention type without table", rawNode(12, false)},
    };
    for (const auto& [label, node] : cases) {
        SCOPED_TRACE(label);
        const auto bytes = buildGraph(std::vector<TensorSpec>{packed(1, {2, 3})}, std::vector<NodeMaker>{node});
        EXPECT_TRUE(nodeFeatures(bytes).empty());
    }
}

// numel multiplies all dims, and empty dims give 1. A negative dim suppresses it even beside a
// zero, while a zero dim alone gives 0 even if the rest would overflow, as in {0, max, max}.
// 3037000499 squared fits in int64, 3037000500 squared does not, and 2^63 is one past the range.
TEST(NodeFeatureBinder, ElementCountIsPublishedOnlyWhenDefinedAndInRange) {
    struct Case {
        Dims dims;
        std::optional<std::int64_t> numel;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {{}, 1},
        {{2, 0, 3}, 0},
        {{0, 5, 7}, 0},
        {{2, -1}, std::nullopt},
        {{0, -1}, std::nullopt},
        {{-1, 0}, std::nullopt},
        {{3037000499, 3037000499}, 9223372030926249001},
        {{3037000500, 3037000500}, std::nullopt},
        {{4294967296, 4294967296}, std::nullopt},
        {{max}, max},
        {{max, 1, 1}, max},
        {{max, 2}, std::nullopt},
        {{0, max, max}, 0},
        {Dims(62, 2), std::int64_t{1} << 62},
        {Dims(63, 2), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dims));
        const auto bytes = buildGraph(std::vector<TensorSpec>{{1, c.dims, std::nullopt, 1, false, std::nullopt}},
                                      std::vector<NodeMaker>{nodeOf(matmul(1, 0, 0))});
        Bindings expected;
        expectOperand(expected, P + ".a", 1, false, c.dims, c.numel, std::nullopt);
        // withPrefix keeps only a's keys, so b and c, which name uid 0, do not take part in the
        // comparison.
        EXPECT_EQ(withPrefix(nodeFeatures(bytes), P + ".a."), expected);
    }
}

TEST(NodeFeatureBinder, TensorLookupTakesTheFirstMatchAndToleratesMissingLists) {
    // Strides without dims: no rank and no numel. A second tensor with the same uid is ignored.
    {
        // Uid 1 appears twice. The first entry, with strides {5, 1} but no dims, wins, so rank and
        // numel are absent and the packed {7, 7} copy is never used.
        const auto bytes = buildGraph(
            std::vector<TensorSpec>{{1, std::nullopt, Dims{5, 1}, 2, false, std::nullopt}, packed(1, {7, 7})},
            std::vector<NodeMaker>{nodeOf(matmul(1, 0, 0))});
        Bindings expected;
        expectOperand(expected, P + ".a", 2, false, std::nullopt, std::nullopt, Dims{5, 1});
        EXPECT_EQ(withPrefix(nodeFeatures(bytes), P + ".a."), expected);
    }
    // Absent required operands carry uid 0 and resolve to a tensor without uid.
    {
        // packed(0, ...) gives a tensor with uid 0, and all three operands name uid 0, so each one
        // resolves to it with numel 4.
        const auto bytes = buildGraph(std::vector<TensorSpec>{packed(0, {4})},
                                      std::vector<NodeMaker>{nodeOf(matmul(0, 0, 0))});
        const Bindings all = nodeFeatures(bytes);
        for (const char* operand : {".a.numel", ".b.numel", ".c.numel"}) EXPECT_EQ(all.at(P + operand), I(4));
    }
    // No tensor list at all: operands publish nothing, the node still publishes the rest.
    {
        const auto bytes = buildGraph(std::nullopt, std::vector<NodeMaker>{nodeOf(matmul(1, 2, 3))});
        EXPECT_EQ(nodeFeatures(bytes), (Bindings{{P + ".data_dependent", B(false)}}));
    }
}

TEST(NodeFeatureBinder, ScalarsAndListElementsKeepTheirKinds) {
    fbs::PointwiseAttributesT pointwise;
    // An enum value is published as its integer, 3.
    pointwise.operation = static_cast<fbs::PointwiseMode>(3);
    pointwise.relu_lower_clip = 0.1f;
    pointwise.axis_tensor_uid = 5;  // an attribute, although a tensor has this uid
    pointwise.in_0 = 5;
    pointwise.out_0 = 5;
    const auto bytes = buildGraph(std::vector<TensorSpec>{packed(5, {2})}, std::vector<NodeMaker>{nodeOf(pointwise)});
    const Bindings all = nodeFeatures(bytes);
    EXPECT_EQ(all.at(P + ".operation"), I(3));
    // The float 0.1f widens exactly to this double; it is not rounded to the decimal 0.1.
    EXPECT_EQ(all.at(P + ".relu_lower_clip"), D(0.100000001490116119384765625));
    EXPECT_EQ(all.at(P + ".axis_tensor_uid"), I(5));
    // axis_tensor_uid is bound as a plain integer. Although tensor 5 exists, no tensor features
    // appear under that name.
    EXPECT_EQ(all.count(P + ".axis_tensor_uid.data_type"), 0u);
    EXPECT_EQ(all.count(P + ".relu_upper_clip"), 0u);

    fbs::ConvolutionFwdAttributesT conv;
    conv.x = 1;
    conv.stride = {1, 2};
    conv.conv_mode = static_cast<fbs::ConvMode>(-2);
    // With an empty tensor list, x resolves to nothing. What remains are the indexed stride
    // elements, the negative conv_mode kept signed, and data_dependent.
    const Bindings convAll =
        nodeFeatures(buildGraph(std::vector<TensorSpec>{}, std::vector<NodeMaker>{nodeOf(conv)}));
    EXPECT_EQ(convAll, (Bindings{{P + ".stride[0]", I(1)},
                                 {P + ".stride[1]", I(2)},
                                 {P + ".conv_mode", I(-2)},
                                 {P + ".data_dependent", B(false)}}));

    fbs::BlockScaleDequantizeAttributesT dequantize;
    // Eleven entries, so the indices run from 0 to 10; zero and negative elements are published as
    // they are.
    dequantize.block_size = {-1, 32, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    dequantize.is_negative_scale = true;
    const Bindings dq = nodeFeatures(buildGraph(std::nullopt, std::vector<NodeMaker>{nodeOf(dequantize)}));
    EXPECT_EQ(dq.at(P + ".block_size[0]"), I(-1));
    EXPECT_EQ(dq.at(P + ".block_size[1]"), I(32));
    EXPECT_EQ(dq.at(P + ".block_size[10]"), I(7));
    EXPECT_EQ(dq.at(P + ".is_negative_scale"), B(true));
}

TEST(NodeFeatureBinder, TensorListElementsPublishUnderTheirElementNames) {
    fbs::BatchnormAttributesT batchnorm;
    // Each uid in peer_stats is published as a full operand named peer_stats[i]. packed makes
    // row-major strides, {5, 1} for {2, 5}, and uses data type 1 unless one is given.
    batchnorm.peer_stats = {7, 9};
    const auto bytes = buildGraph(std::vector<TensorSpec>{packed(7, {3}), packed(9, {2, 5}, 2)},
                                  std::vector<NodeMaker>{nodeOf(batchnorm)});
    Bindings expected;
    expectOperand(expected, P + ".peer_stats[0]", 1, false, Dims{3}, 3, Dims{1});
    expectOperand(expected, P + ".peer_stats[1]", 2, false, Dims{2, 5}, 10, Dims{5, 1});
    EXPECT_EQ(withPrefix(nodeFeatures(bytes), P + ".peer_stats["), expected);
}

TEST(NodeFeatureBinder, DataDependenceComesFromFlaggedOperandsAndRaggedTensors) {
    struct Case {
        std::string label;
        std::vector<TensorSpec> tensors;
        NodeMaker node;
        bool dataDependent;
    };
    fbs::SdpaAttributesT varlen = attention();
    varlen.seq_len_kv = 77;  // names no tensor, still counts
    fbs::MoeGroupedMatmulAttributesT moe;  // first_token_offset is always handed over as data dependent
    TensorSpec ragged = packed(2, {3, 4});
    // Setting raggedUid marks this tensor as ragged, and any operand that resolves to it makes the
    // node data dependent.
    ragged.raggedUid = 0;
    const std::vector<Case> cases = {
        {"plain matmul", {packed(1, {2, 3}), packed(2, {3, 4})}, nodeOf(matmul(1, 2, 3)), false},
        {"ragged operand", {packed(1, {2, 3}), ragged}, nodeOf(matmul(1, 2, 3)), true},
        {"ragged tensor named twice", {ragged}, nodeOf(matmul(2, 2, 2)), true},
        {"sequence lengths without tensor", {}, nodeOf(varlen), true},
        {"required offsets of grouped matmul", {}, nodeOf(moe), true},
    };
    // The flag is a boolean, so naming the ragged tensor three times still gives true. The
    // sequence-length field alone, or a default grouped matmul, is enough to set it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bindings all = nodeFeatures(buildGraph(c.tensors, std::vector<NodeMaker>{c.node}));
        EXPECT_EQ(all.at(P + ".data_dependent"), B(c.dataDependent));
    }
}

TEST(NodeFeatureBinder, AttentionPresenceFlagsFollowTheFieldsOnly) {
    struct Case {
        std::string label;
        std::optional<std::int64_t> mask, seqQ, seqKv;
        bool hasMask, hasLengths;
    };
    const std::vector<Case> cases = {
        {"plain", std::nullopt, std::nullopt, std::nullopt, false, false},
        {"mask naming no tensor", 99, std::nullopt, std::nullopt, true, false},
        {"mask uid 0", 0, std::nullopt, std::nullopt, true, false},
        {"query lengths", std::nullopt, 98, std::nullopt, false, true},
        {"key lengths", std::nullopt, std::nullopt, 97, false, true},
        {"everything", 1, 2, 3, true, true},
    };
    // has_attention_mask follows whether attn_mask is set, even to 0 or to a uid with no tensor.
    // has_variable_lengths follows either sequence-length field. Only the mask's tensor features
    // need the tensor to exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fbs::SdpaAttributesT s = attention();
        if (c.mask) s.attn_mask = *c.mask;
        if (c.seqQ) s.seq_len_q = *c.seqQ;
        if (c.seqKv) s.seq_len_kv = *c.seqKv;
        const Bindings all = nodeFeatures(buildGraph(std::vector<TensorSpec>{packed(1, {1, 1, 1, 1})},
                                                     std::vector<NodeMaker>{nodeOf(s)}));
        EXPECT_EQ(all.at(P + ".has_attention_mask"), B(c.hasMask));
        EXPECT_EQ(all.at(P + ".has_variable_lengths"), B(c.hasLengths));
        EXPECT_EQ(all.count(P + ".attn_mask.data_type"), c.mask == 1 ? 1u : 0u);  // only uid 1 exists
    }

    // The backward node has the same fields but publishes neither flag.
    fbs::SdpaBackwardAttributesT backward;
    // Both fields are set and there is no tensor list, yet data_dependent is true, so the flag
    // does not need the named tensors to exist.
    backward.attn_mask = 1;
    backward.seq_len_q = 1;
    const Bindings all = nodeFeatures(buildGraph(std::nullopt, std::vector<NodeMaker>{nodeOf(backward)}));
    EXPECT_EQ(all.count(P + ".has_attention_mask"), 0u);
    EXPECT_EQ(all.count(P + ".has_variable_lengths"), 0u);
    EXPECT_EQ(all.at(P + ".data_dependent"), B(true));
}

}  // namespace
