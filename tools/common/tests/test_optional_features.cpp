// The optional-feature catalogue and its path lookup.
#include "tools/common/optional_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvex_tools::findOptionalFeature;
using corvex_tools::OperandKind;
using corvex_tools::OptionalFeature;
using corvex_tools::OptionalFeatureKind;
using corvex_tools::optionalFeatures;
using corvex_tools::node_operands::OPERANDS;

// Copies a braced list of C strings into the vector of strings that a catalogue entry's nodeTypes
// is compared against, so a Row can state its expected types inline.
std::vector<std::string> types(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// The six kind counts add up to the full size (17 + 49 + 3 + 6 + 5 + 2 = 82), so every entry is
// checked to carry exactly one of these kinds.
TEST(OptionalFeatureCatalogue, HoldsEightyTwoEntriesByKind) {
    const auto& features = optionalFeatures();
    ASSERT_EQ(features.size(), 82u);
    std::map<OptionalFeatureKind, int> byKind;
    // A std::map default-inserts zero for a kind it has not seen, so a kind that is absent reads
    // as 0 below rather than being skipped.
    for (const OptionalFeature& f : features) ++byKind[f.kind];
    EXPECT_EQ(byKind[OptionalFeatureKind::ATTRIBUTE], 17);
    EXPECT_EQ(byKind[OptionalFeatureKind::TENSOR], 49);
    EXPECT_EQ(byKind[OptionalFeatureKind::TENSORS], 3);
    EXPECT_EQ(byKind[OptionalFeatureKind::ELEMENTS], 6);
    EXPECT_EQ(byKind[OptionalFeatureKind::WORK], 5);
    EXPECT_EQ(byKind[OptionalFeatureKind::CONSTRAINT], 2);
    // The last seven positions, 75 through 81, carry no node types; the row table in the next test
    // shows that these are the five WORK and two CONSTRAINT entries.
    for (std::size_t i = 75; i < 82; ++i) EXPECT_TRUE(features[i].nodeTypes.empty()) << i;
}

// Spot-checks chosen positions for their pattern, kind and node-type list, where the list is
// compared in order, so a change in how the catalogue orders its entries or their types fails
// here.
TEST(OptionalFeatureCatalogue, KeepsFirstOccurrenceOrderAndTableOrderOfNodeTypes) {
    struct Row {
        std::size_t pos;
        const char* pattern;
        OptionalFeatureKind kind;
        std::vector<std::string> nodeTypes;
    };
    // The rows span the catalogue from position 0 to the end, with every kind present, several
    // node-bound tensors, and the whole untyped tail at 75 to 81.
    const Row rows[] = {
        {0, "graph.nodes[*].relu_lower_clip", OptionalFeatureKind::ATTRIBUTE, types({"PointwiseAttributes"})},
        {9, "graph.nodes[*].mean.*", OptionalFeatureKind::TENSOR,
         types({"BatchnormBackwardAttributes", "BatchnormAttributes", "LayernormAttributes",
                "LayernormBackwardAttributes"})},
        {11, "graph.nodes[*].peer_stats[*].*", OptionalFeatureKind::TENSORS,
         types({"BatchnormBackwardAttributes", "BatchnormAttributes"})},
        {17, "graph.nodes[*].pre_padding[*]", OptionalFeatureKind::ELEMENTS,
         types({"ConvolutionFwdAttributes", "ConvolutionBwdAttributes", "ConvolutionWrwAttributes",
                "ResampleFwdAttributes", "ResampleBwdAttributes"})},
        {23, "graph.nodes[*].attn_mask.*", OptionalFeatureKind::TENSOR, types({"SdpaAttributes", "SdpaBackwardAttributes"})},
        {24, "graph.nodes[*].scale.*", OptionalFeatureKind::TENSOR, types({"SdpaAttributes", "SdpaBackwardAttributes"})},
        {41, "graph.nodes[*].stats.*", OptionalFeatureKind::TENSOR, types({"SdpaAttributes"})},
        {49, "graph.nodes[*].attn_scale_value", OptionalFeatureKind::ATTRIBUTE,
         types({"SdpaAttributes", "SdpaBackwardAttributes"})},
        {58, "graph.nodes[*].dbias.*", OptionalFeatureKind::TENSOR,
         types({"SdpaBackwardAttributes", "RMSNormBackwardAttributes"})},
        {59, "graph.nodes[*].input[*].*", OptionalFeatureKind::TENSORS, types({"CustomOpAttributes"})},
        {64, "graph.nodes[*].epsilon.*", OptionalFeatureKind::TENSOR, types({"LayernormBackwardAttributes"})},
        {73, "graph.nodes[*].scale", OptionalFeatureKind::ATTRIBUTE, types({"GdnAttributes", "KdaAttributes"})},
        {74, "graph.nodes[*].gate_lower_bound", OptionalFeatureKind::ATTRIBUTE, types({"KdaAttributes"})},
        {75, "graph.flops", OptionalFeatureKind::WORK, {}},
        {76, "graph.flops_by_type.*", OptionalFeatureKind::WORK, {}},
        {77, "graph.logical_bytes", OptionalFeatureKind::WORK, {}},
        {78, "graph.arithmetic_intensity", OptionalFeatureKind::WORK, {}},
        {79, "graph.nodes[*].flops", OptionalFeatureKind::WORK, {}},
        {80, "constraint.workspace_limit", OptionalFeatureKind::CONSTRAINT, {}},
        {81, "constraint.knobs.*", OptionalFeatureKind::CONSTRAINT, {}},
    };
    const auto& features = optionalFeatures();
    // Asserted before indexing, so a shorter catalogue stops the test instead of reading past its
    // end at a row's position.
    ASSERT_EQ(features.size(), 82u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pos);
        EXPECT_EQ(features[row.pos].pattern, row.pattern);
        EXPECT_EQ(features[row.pos].kind, row.kind);
        EXPECT_EQ(features[row.pos].nodeTypes, row.nodeTypes);
    }
}

// Every optional row is found, through a path in its published form, by an entry that names its
// node type; a name that is required in every type that has it in that form is never found.
TEST(OptionalFeatureCatalogue, FindsEveryOptionalOperandInItsPublishedForm) {
    // Builds a path in its published form for an operand: a leading $, node index 4, then a suffix
    // by kind; for example a TENSOR operand attn_mask gives "$graph.nodes[4].attn_mask.dims[0]"
    // and an ELEMENT_LIST operand dilation gives "$graph.nodes[4].dilation[1]".
    auto samplePath = [](std::string_view operand, OperandKind kind) {
        std::string path = "$graph.nodes[4].";
        path += operand;
        switch (kind) {
            case OperandKind::ATTRIBUTE: break;
            case OperandKind::TENSOR: path += ".dims[0]"; break;
            case OperandKind::TENSOR_LIST: path += "[1].rank"; break;
            case OperandKind::ELEMENT_LIST: path += "[1]"; break;
        }
        return path;
    };
    // True when any node type in OPERANDS has this operand name, with this kind, as optional.
    auto optionalSomewhere = [](std::string_view operand, OperandKind kind) {
        return std::any_of(std::begin(OPERANDS), std::end(OPERANDS), [&](const auto& row) {
            return row.optional && row.operand == operand && row.kind == kind;
        });
    };
    for (const auto& row : OPERANDS) {
        const std::string path = samplePath(row.operand, row.kind);
        SCOPED_TRACE(path);
        const OptionalFeature* found = findOptionalFeature(path);
        // An optional row must resolve to an entry, and that entry must list the row's own node
        // type.
        if (row.optional) {
            ASSERT_NE(found, nullptr);
            EXPECT_NE(std::find(found->nodeTypes.begin(), found->nodeTypes.end(), row.nodeType), found->nodeTypes.end());
        } else if (!optionalSomewhere(row.operand, row.kind)) {
            EXPECT_EQ(found, nullptr);
        }
    }
}

// Taken together the cases pin down the rules: an index must be one or more ASCII digits, with
// leading zeros and any length allowed; a trailing wildcard needs at least one character after its
// dot; fixed names must end exactly; and one leading $ is dropped, but not two.
TEST(OptionalFeatureLookup, MatchesIndexesAndFieldsAsPublished) {
    const std::pair<const char*, const char*> cases[] = {
        // path, pattern of the expected entry (null: none)
        {"graph.nodes[0].attn_mask.", nullptr},
        {"graph.nodes[0].attn_mask..", "graph.nodes[*].attn_mask.*"},
        {"graph.nodes[0].dilation[1].x", nullptr},
        {"graph.nodes[0].dilation", nullptr},
        {"graph.nodes[0].dilation[]", nullptr},
        {"graph.nodes[0].dilation[1", nullptr},
        {"graph.nodes[0].dilation[12x]", nullptr},
        {"graph.nodes[0].dilation[0000000000000000000000000042]", "graph.nodes[*].dilation[*]"},
        {"graph.nodes[0].input[2].dims[0]", "graph.nodes[*].input[*].*"},
        {"graph.nodes[0].input[2]", nullptr},
        {"graph.nodes[0].input.dims[0]", nullptr},
        {"graph.flops_by_type.", nullptr},
        {"graph.flops_by_type.x", "graph.flops_by_type.*"},
        {"graph.flops.x", nullptr},
        {"graph.nodes[0].epsilon.dims[0]", "graph.nodes[*].epsilon.*"},
        {"graph.nodes[0].epsilon", nullptr},
        {"graph.nodes[].attn_scale_value", nullptr},
        {"graph.nodes[-1].attn_scale_value", nullptr},
        {"graph.nodes[007].attn_scale_value", "graph.nodes[*].attn_scale_value"},
        {"graph.nodes[\xd9\xa3].attn_scale_value", nullptr},  // a non-ASCII digit
        {"graph.nodes[0].attn_scale_valuex", nullptr},
        {"graph.nodes[0].attn_scale_value ", nullptr},
        {"graph.nodes[0].gate_lower_bound", "graph.nodes[*].gate_lower_bound"},
        {"graph.nodes[0].stats.numel", "graph.nodes[*].stats.*"},
        {"graph.nodes[0].peer_stats[3].strides[1]", "graph.nodes[*].peer_stats[*].*"},
        {"constraint.knobs.", nullptr},
        {"constraint.knobs.a.b[1]", "constraint.knobs.*"},
        {"constraint.workspace_limit.x", nullptr},
        {"$graph.logical_bytes", "graph.logical_bytes"},
        {"$$graph.flops", nullptr},
        {"$", nullptr},
        {"", nullptr},
        {"graph.arithmetic_intensity", "graph.arithmetic_intensity"},
    };
    for (const auto& [path, pattern] : cases) {
        SCOPED_TRACE(path);
        const OptionalFeature* found = findOptionalFeature(path);
        if (pattern == nullptr) {
            // The message after << is evaluated only when the expectation fails, which is when
            // found is non-null, so the dereference never touches a null pointer.
            EXPECT_EQ(found, nullptr) << found->pattern;
        } else {
            // Asserted so that a null result stops this case before found->pattern is read.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->pattern, pattern);
        }
    }
}

// Checks lookup on inputs that are not well-formed text, and checks that the returned pointer
// identifies a catalogue entry, so different paths to one entry compare equal.
TEST(OptionalFeatureLookup, AcceptsAnyBytesAndReturnsTheSameEntry) {
    // The explicit length of 32 keeps the trailing NUL: the name itself has 31 characters, and the
    // extra byte makes the match fail.
    const std::string withNul("graph.nodes[0].attn_scale_value\0", 32);
    EXPECT_EQ(findOptionalFeature(withNul), nullptr);
    // The explicit length of 8 keeps the embedded NUL, which a C-string constructor would stop at.
    const std::string binary("\xff\x00\x80[*].*", 8);
    EXPECT_EQ(findOptionalFeature(binary), nullptr);
    // The pattern's [*] is not a digit index, so the pattern text itself matches nothing.
    EXPECT_EQ(findOptionalFeature("graph.nodes[*].attn_scale_value"), nullptr);  // a pattern is no path
    const OptionalFeature* first = findOptionalFeature("$graph.nodes[1].attn_mask.rank");
    ASSERT_NE(first, nullptr);
    // A different node index and a different field after attn_mask reach the same entry object.
    EXPECT_EQ(findOptionalFeature("graph.nodes[99].attn_mask.virtual"), first);
    EXPECT_EQ(first, &optionalFeatures()[23]);
}

}  // namespace
