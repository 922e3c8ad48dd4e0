// The TestOptionalFeatures suite of the check program.
#include "sdk/expressions/expression_set.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/graph_access/engine_config_wrappers.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_schema/graph_generated.h"
#include "sdk/heuristics/constraint_features.hpp"
#include "sdk/heuristics/feature_cache.hpp"
#include "tools/common/optional_features.hpp"
#include "tools/common/unguarded_references.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;
using corvex_tools::findOptionalFeature;
using corvex_tools::OptionalFeature;
using corvex_tools::OptionalFeatureKind;

// An optional attribute of attention nodes, and a field of their optional mask tensor.
const char* const SCALE = "$graph.nodes[0].attn_scale_value";
// The leading "$" is dropped by findOptionalFeature, and what follows the node prefix,
// "attn_mask.dims[2]", matches the tensor pattern "attn_mask.*" because ".dims[2]" starts with a
// dot and has more characters after it.
const char* const MASK_DIM = "$graph.nodes[0].attn_mask.dims[2]";

// The references that a model of these expressions reads unguarded, sorted and each once.
std::vector<std::string> unguarded(const json& list, const std::string& metric = "time") {
    // Each element of the JSON array becomes one expression for the checker, so an array passed
    // here is spread into separate expressions.
    const auto expressions = list.get<std::vector<json>>();
    std::vector<std::string> references;
    // The metric is passed through because whether a work feature may be read bare depends on the
    // metric the model predicts. No sorting happens here, so the vector comparisons in the tests
    // rely on the order the checker returns.
    for (const auto& found : corvex_tools::unguardedOptionalReferences(expressions, std::string_view(metric))) {
        references.push_back(found.reference);
    }
    return references;
}

// The same for one expression on its own, which stays one expression even when it is an array.
std::vector<std::string> unguardedEntry(const json& expression) {
    // Wrapping in a one-element array keeps an expression that is itself a JSON array from being
    // spread into several expressions by unguarded.
    json list = json::array();
    list.push_back(expression);
    return unguarded(list, "time");
}

// Checks that findOptionalFeature picks the entry from the form of the path after the operand:
// nothing for an attribute, ".field" for a tensor, "[i]" for an element list, "[i].field" for a
// tensor list.
TEST(TestOptionalFeatures, NamesAreMatchedByHowTheBinderPublishesEachOperand) {
    // Yields nullopt on a miss, so the EXPECT_EQ calls below fail with a readable value instead of
    // dereferencing null.
    auto kindOf = [](std::string_view path) -> std::optional<OptionalFeatureKind> {
        const OptionalFeature* found = findOptionalFeature(path);
        if (found == nullptr) return std::nullopt;
        return found->kind;
    };

    const OptionalFeature* scale = findOptionalFeature(SCALE);
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->kind, OptionalFeatureKind::ATTRIBUTE);
    // An entry's nodeTypes collects every node type whose optional row produced the same pattern,
    // so the shared entry for this attribute must include SdpaAttributes.
    EXPECT_TRUE(std::ranges::find(scale->nodeTypes, "SdpaAttributes") != scale->nodeTypes.end());

    // The node index may have several digits; afterNodePrefix skips "12" and leaves
    // "attn_mask.strides[3]" to match against "attn_mask.*".
    const OptionalFeature* mask = findOptionalFeature("graph.nodes[12].attn_mask.strides[3]");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->kind, OptionalFeatureKind::TENSOR);
    // A tensor operand named without a field fails, because the trailing ".*" needs a dot and at
    // least one more character.
    EXPECT_EQ(findOptionalFeature("graph.nodes[0].attn_mask"), nullptr);

    // An element list has the pattern "dilation[*]", so only a decimal index after the name
    // matches.
    const OptionalFeature* dilation = findOptionalFeature("graph.nodes[0].dilation[1]");
    ASSERT_NE(dilation, nullptr);
    EXPECT_EQ(dilation->kind, OptionalFeatureKind::ELEMENTS);

    // A tensor list needs both an index and a field, as in "input[*].*".
    const OptionalFeature* input = findOptionalFeature("graph.nodes[0].input[2].dims[0]");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->kind, OptionalFeatureKind::TENSORS);

    // This path does not start with the node prefix, so only the entries after OPERAND_ENTRY_COUNT
    // are tried, and "graph.flops_by_type.*" matches.
    EXPECT_EQ(kindOf("graph.flops_by_type.SdpaAttributes"), OptionalFeatureKind::WORK);
    // This path passes the node prefix, yet WORK is expected, which findOptionalFeature reaches
    // only after the operand scan finds nothing, by matching the whole path against
    // "graph.nodes[*].flops".
    EXPECT_EQ(kindOf("graph.nodes[3].flops"), OptionalFeatureKind::WORK);
    // Required operands are not in the catalogue, so a field of q gives null.
    EXPECT_EQ(findOptionalFeature("graph.nodes[0].q.dims[0]"), nullptr);
    EXPECT_EQ(findOptionalFeature("graph.nodes[0].data_dependent"), nullptr);
    EXPECT_EQ(findOptionalFeature("device.cu_count"), nullptr);
    // The same operand name gives different kinds by form: the attribute pattern ends at "scale",
    // while the tensor pattern needs ".field" after it.
    EXPECT_EQ(kindOf("graph.nodes[0].scale"), OptionalFeatureKind::ATTRIBUTE);
    EXPECT_EQ(kindOf("graph.nodes[0].scale.dims[0]"), OptionalFeatureKind::TENSOR);
    // "x" is not a decimal index, so afterNodePrefix fails and the "[*]" in the later patterns
    // fails too.
    EXPECT_EQ(findOptionalFeature("graph.nodes[x].attn_scale_value"), nullptr);
}

TEST(TestOptionalFeatures, ABareOptionalReferenceIsUnguardedWhereverItIsRead) {
    // Of the two bare references, only the optional one is reported; the required q field is not.
    EXPECT_EQ(unguarded(json::array({SCALE, "$graph.nodes[0].q.dims[0]"})), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"*", json::array({SCALE, 2})}}})), std::vector<std::string>{SCALE});
    // value_or_default guards only its first operand; a reference used as the default is still a
    // bare read.
    EXPECT_EQ(unguarded(json::array({json{{"value_or_default", json::array({"$graph.nodes[0].left_bound", SCALE})}}})),
              std::vector<std::string>{SCALE});
}

// Each form below is expected to leave nothing unguarded.
TEST(TestOptionalFeatures, ValueOrDefaultAndPresenceGuardTheirReferences) {
    EXPECT_TRUE(unguarded(json::array({json{{"value_or_default", json::array({SCALE, 1.0})}}})).empty());
    EXPECT_TRUE(unguarded(json::array({json{{"present", json::array({MASK_DIM})}}})).empty());
    // not_present is also accepted with a single bare operand instead of an array.
    EXPECT_TRUE(unguarded(json::array({json{{"not_present", MASK_DIM}}})).empty());
    // When the first operand of value_or_default is a compound expression, every reference inside
    // it is guarded.
    EXPECT_TRUE(
        unguarded(json::array({json{{"value_or_default", json::array({json{{"*", json::array({SCALE, 2})}}, 0})}}}))
            .empty());
}

TEST(TestOptionalFeatures, AConditionGuardsOnlyTheArmsItProvesBound) {
    // A true "present" condition proves the reference in the then arm.
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({MASK_DIM})}}, MASK_DIM, -1})}}}))
            .empty());
    // "?:" is treated like "if"; a "not_present" condition proves the reference in the else arm.
    EXPECT_TRUE(
        unguarded(
            json::array({json{{"?:", json::array({json{{"not_present", json::array({MASK_DIM})}}, -1, MASK_DIM})}}}))
            .empty());
    // The else arm of a "present" condition runs when the reference may be absent, so the read is
    // reported.
    EXPECT_EQ(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({MASK_DIM})}}, -1, MASK_DIM})}}})),
        std::vector<std::string>{MASK_DIM});
    // The right operand of "and" is read only after the left one held, so a "present" on the left
    // guards it.
    EXPECT_TRUE(unguarded(json::array({json{{"and", json::array({json{{"present", json::array({SCALE})}},
                                                                 json{{">", json::array({SCALE, 0})}}})}}}))
                    .empty());
    // The right operand of "or" is read only after the left one failed; a failed "not_present"
    // proves the reference.
    EXPECT_TRUE(unguarded(json::array({json{{"or", json::array({json{{"not_present", json::array({SCALE})}},
                                                                json{{">", json::array({SCALE, 0})}}})}}}))
                    .empty());
    // After a failed "present", the reference is known absent, so reading it on the right of "or"
    // is reported.
    EXPECT_EQ(unguarded(json::array({json{{"or", json::array({json{{"present", json::array({SCALE})}},
                                                              json{{">", json::array({SCALE, 0})}}})}}})),
              std::vector<std::string>{SCALE});
}

TEST(TestOptionalFeatures, AnAndOrOrConditionProvesItsOperandsByPolarity) {
    const json bothPresent{
        {"and", json::array({json{{"present", json::array({SCALE})}}, json{{"present", json::array({MASK_DIM})}}})}};
    const json eitherPresent{
        {"or", json::array({json{{"present", json::array({SCALE})}}, json{{"present", json::array({MASK_DIM})}}})}};
    const json eitherAbsent{{"or", json::array({json{{"not_present", json::array({SCALE})}},
                                                json{{"not_present", json::array({MASK_DIM})}}})}};
    const json sum{{"+", json::array({SCALE, MASK_DIM})}};

    // Both arms of "and" hold in the then arm, so the sum reads both references guarded.
    EXPECT_TRUE(unguarded(json::array({json{{"if", json::array({bothPresent, sum, 0})}}})).empty());
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({bothPresent, 0, SCALE})}}})),
              std::vector<std::string>{SCALE});
    // A true "or" of two presences proves neither one, so SCALE in the then arm stays unguarded.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({eitherPresent, SCALE, 0})}}})),
              std::vector<std::string>{SCALE});
    // A failed "or" of presences means both are absent, so reading SCALE in the else arm is
    // reported.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({eitherPresent, 0, SCALE})}}})),
              std::vector<std::string>{SCALE});
    // A failed "or" of absences means both are present, so the else arm may read the sum.
    EXPECT_TRUE(unguarded(json::array({json{{"if", json::array({eitherAbsent, 0, sum})}}})).empty());
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({eitherAbsent, SCALE, 0})}}})),
              std::vector<std::string>{SCALE});

    const json guardedCompare{
        {"and", json::array({json{{"present", json::array({SCALE})}}, json{{">", json::array({SCALE, 0})}}})}};
    // A true "and" proves every presence among its operands, even when a comparison sits beside
    // it.
    EXPECT_TRUE(unguarded(json::array({json{{"if", json::array({guardedCompare, SCALE, 0})}}})).empty());
    // A failed "and" proves nothing about which operand failed, so SCALE in the else arm is
    // reported.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({guardedCompare, 0, SCALE})}}})),
              std::vector<std::string>{SCALE});
}

// Proofs in "and" and "or" take effect only for operands that come after them.
TEST(TestOptionalFeatures, AnAndOrOrConditionReadsAFeatureBeforeItsProofUnguarded) {
    const json readThenProve{
        {"and", json::array({json{{">", json::array({SCALE, 0})}}, json{{"present", json::array({SCALE})}}})}};
    const json readThenProveAbsent{
        {"or", json::array({json{{">", json::array({SCALE, 0})}}, json{{"not_present", json::array({SCALE})}}})}};

    // The comparison reads SCALE before "present" is checked, so it is reported even though the
    // proof follows.
    EXPECT_EQ(unguardedEntry(readThenProve), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguardedEntry(readThenProveAbsent), std::vector<std::string>{SCALE});
    // The same read stays reported when the condition is nested inside another "and".
    EXPECT_EQ(unguarded(json::array({json{{"and", json::array({readThenProve, 1})}}})), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"or", json::array({readThenProveAbsent, 1})}}})),
              std::vector<std::string>{SCALE});

    const json proveThenRead{
        {"and", json::array({json{{"present", json::array({SCALE})}}, json{{">", json::array({SCALE, 0})}}})}};
    // With the proof first, the nested condition leaves nothing unguarded.
    EXPECT_TRUE(unguarded(json::array({json{{"and", json::array({proveThenRead, 1})}}})).empty());
}

TEST(TestOptionalFeatures, AProvenFieldProvesOnlyTheFieldsAnOperandAlwaysPublishes) {
    // Fields expected whenever the operand is published at all, so a proof of any shape field
    // proves them.
    const std::vector<std::string> alwaysPublished{"data_type", "virtual", "rank"};
    // Fields that only a proof of the same field proves.
    const std::vector<std::string> provenOnlyByThemselves{"dims[2]", "strides[0]", "numel"};
    const std::vector<std::string> proofs{"rank", "data_type", "virtual", "numel"};
    const std::string rank = "$graph.nodes[0].attn_mask.rank";

    // Builds if(present(proof), field, -1) on the optional mask of node 0 and returns what stays
    // unguarded.
    auto read = [](const std::string& field, const std::string& proof) {
        const std::string operand = "$graph.nodes[0].attn_mask.";
        return unguarded(json::array(
            {json{{"if", json::array({json{{"present", json::array({operand + proof})}}, operand + field, -1})}}}));
    };

    for (const std::string& field : alwaysPublished) {
        EXPECT_TRUE(read(field, "dims[2]").empty());
        EXPECT_TRUE(read(field, "strides[0]").empty());
    }
    for (const std::string& field : provenOnlyByThemselves) {
        for (const std::string& proof : proofs) {
            // The case where the proof and the read name the same field is checked once, after the
            // loop.
            if (proof == field) continue;
            EXPECT_EQ(read(field, proof), std::vector<std::string>{"$graph.nodes[0].attn_mask." + field})
                << field << " proven by " << proof;
        }
        // A field proves itself.
        EXPECT_TRUE(read(field, field).empty());
    }
    // A proof on node 0 says nothing about the same operand on node 1.
    EXPECT_EQ(unguarded(json::array({json{
                  {"if", json::array({json{{"present", json::array({rank})}}, "$graph.nodes[1].attn_mask.rank", -1})}}})),
              std::vector<std::string>{"$graph.nodes[1].attn_mask.rank"});
}

TEST(TestOptionalFeatures, WorkFeaturesMayBeBareOnlyInAModelOfAMetricDerivedFromWork) {
    // Two work features read bare: the graph total and one node's count inside log2.
    const json signature = json::array({"$graph.flops", json{{"log2", json::array({"$graph.nodes[0].flops"})}}});

    // For a "tflops" model the work features may be read bare.
    EXPECT_TRUE(unguarded(signature, "tflops").empty());
    // For a "time" model both are reported, in sorted order.
    EXPECT_EQ(unguarded(signature, "time"), (std::vector<std::string>{"$graph.flops", "$graph.nodes[0].flops"}));
    // The "tflops" exemption covers only work features; an optional attribute is still reported.
    EXPECT_EQ(unguarded(json::array({SCALE}), "tflops"), std::vector<std::string>{SCALE});
}

TEST(TestOptionalFeatures, AnOperandRequiredByEveryTypeTheNodeCanBeIsNotOptionalThere) {
    const std::string normScale = "$graph.nodes[0].scale.dims[1]";

    // A bare read of x on node 0 is expected to narrow the node to the types that have it, and the
    // scale read there is then not counted as optional; the bare read of the node's type is not
    // reported either.
    EXPECT_TRUE(unguarded(json::array({"$graph.nodes[0].x.dims[0]", normScale, "$graph.nodes[0].type"})).empty());
    // A bare read of q does not narrow the node that way, so the scale read is reported.
    EXPECT_EQ(unguarded(json::array({"$graph.nodes[0].q.dims[0]", normScale})), std::vector<std::string>{normScale});
    EXPECT_EQ(unguarded(json::array({normScale})), std::vector<std::string>{normScale});
    // Narrowing is per node: node 0's read of x does not carry over to node 1, where the scale
    // read is reported.
    EXPECT_EQ(unguarded(json::array({"$graph.nodes[0].x.dims[0]", normScale, "$graph.nodes[1].q.dims[0]",
                                     "$graph.nodes[1].scale.rank"})),
              std::vector<std::string>{"$graph.nodes[1].scale.rank"});
}

TEST(TestOptionalFeatures, AGuardedReadDoesNotNarrowTheTypesOfItsNode) {
    const std::string stats = "$graph.nodes[0].stats.dims[0]";
    const std::string dbias = "$graph.nodes[0].dbias.dims[0]";

    // A read guarded by value_or_default does not narrow the node's types, so the bare stats read
    // stays reported.
    EXPECT_EQ(unguarded(json::array({stats, json{{"value_or_default", json::array({dbias, -1})}}})),
              std::vector<std::string>{stats});
    // Neither does a read under a "present" condition.
    EXPECT_EQ(unguarded(json::array(
                  {stats, json{{"if", json::array({json{{"present", json::array({dbias})}}, dbias, -1})}}})),
              std::vector<std::string>{stats});
    // A bare dbias read does narrow the node, after which stats is no longer reported, while dbias
    // itself is.
    EXPECT_EQ(unguarded(json::array({stats, dbias})), std::vector<std::string>{dbias});
}

TEST(TestOptionalFeatures, ShapeAndRankReadTheFeaturesTheyStandFor) {
    const std::string mask = "$graph.nodes[0].attn_mask";
    // shape(mask, 1) is expected to read the feature mask.dims[1].
    const json shape{{"shape", json::array({mask, 1})}};
    // rank(mask) reads mask.rank, whether or not its operand is wrapped in an array.
    const json rank{{"rank", mask}};
    const json wrappedRank{{"rank", json::array({mask})}};

    EXPECT_EQ(unguardedEntry(shape), std::vector<std::string>{mask + ".dims[1]"});
    EXPECT_EQ(unguardedEntry(rank), std::vector<std::string>{mask + ".rank"});
    // Both derived references are reported, sorted, when used inside one sum.
    EXPECT_EQ(unguarded(json::array({json{{"+", json::array({shape, wrappedRank})}}})),
              (std::vector<std::string>{mask + ".dims[1]", mask + ".rank"}));

    // The compiled expression set must name the same derived references as the checker, one
    // expression at a time.
    const corvex_plugin_sdk::qev::ExpressionSet compiled(std::vector<json>{shape, rank, wrappedRank});
    EXPECT_EQ(compiled.variables(0), unguardedEntry(shape));
    EXPECT_EQ(compiled.variables(1), unguardedEntry(rank));
    EXPECT_EQ(compiled.variables(2), unguardedEntry(wrappedRank));

    // Guarding with value_or_default or a matching "present" covers shape and rank like any
    // reference.
    EXPECT_TRUE(unguarded(json::array({json{{"value_or_default", json::array({shape, -1})}}})).empty());
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({rank})}}, rank, -1})}}})).empty());
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({shape})}}, shape, -1})}}}))
            .empty());
    // A proof of rank does not prove a dims entry, as with any field that is always published.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"present", json::array({rank})}}, shape, -1})}}})),
              std::vector<std::string>{mask + ".dims[1]"});
    // shape of a required operand reads nothing optional.
    EXPECT_TRUE(unguarded(json::array({json{{"shape", json::array({"$graph.nodes[0].q", 1})}}})).empty());
}

TEST(TestOptionalFeatures, PresenceOfSeveralReferencesOrOfAnExpressionProvesOnlyWhatItSays) {
    const json sum{{"+", json::array({SCALE, MASK_DIM})}};
    const json defaulted{{"value_or_default", json::array({SCALE, 1.0})}};

    // "present" with several references proves all of them in the then arm.
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({SCALE, MASK_DIM})}}, sum, 0})}}}))
            .empty());
    // The failure of a multi-reference "not_present" is expected to prove neither reference, so
    // both are reported.
    EXPECT_EQ(unguarded(json::array(
                  {json{{"if", json::array({json{{"not_present", json::array({SCALE, MASK_DIM})}}, 0, sum})}}})),
              (std::vector<std::string>{MASK_DIM, SCALE}));
    EXPECT_EQ(unguarded(json::array({json{{"or", json::array({json{{"not_present", json::array({SCALE, MASK_DIM})}},
                                                              json{{">", json::array({SCALE, 0})}}})}}})),
              std::vector<std::string>{SCALE});
    // The failure of a single-reference "not_present" proves it, so the else arm may read SCALE.
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"not_present", json::array({SCALE})}}, 0, SCALE})}}}))
            .empty());
    // "present" of an expression, here a value_or_default, proves nothing about the references
    // inside it.
    EXPECT_EQ(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({defaulted})}}, SCALE, 0})}}})),
        std::vector<std::string>{SCALE});
    // The same holds for a sum: the then arm's reads are still reported.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"present", json::array({sum})}}, sum, 0})}}})),
              (std::vector<std::string>{MASK_DIM, SCALE}));
}

TEST(TestOptionalFeatures, ANegatedOrComparedPresenceProvesWhatThePresenceDoes) {
    using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
    const json present{{"present", json::array({SCALE})}};
    const json absent{{"not_present", json::array({SCALE})}};
    const std::vector<std::string> bare{SCALE};
    // First list: what the then arm leaves unguarded; second: what the else arm leaves.
    const Lists boundThenUnbound{{}, bare};
    const Lists unboundThenBound{bare, {}};
    const json bothPresent{
        {"and", json::array({json{{"present", json::array({SCALE})}}, json{{"present", json::array({MASK_DIM})}}})}};
    // What stays unguarded where the condition holds, and where it fails.
    auto arms = [](const json& c) {
        // The then arm reads SCALE in the first call, the else arm in the second, so the pair
        // shows which arm the condition proves.
        return Lists{unguarded(json::array({json{{"if", json::array({c, SCALE, 1.0})}}})),
                     unguarded(json::array({json{{"if", json::array({c, 1.0, SCALE})}}}))};
    };

    EXPECT_EQ(arms(present), boundThenUnbound);
    // "!" swaps the arms that a presence proves, whether its operand is wrapped in an array or
    // bare.
    EXPECT_EQ(arms(json{{"!", json::array({present})}}), unboundThenBound);
    EXPECT_EQ(arms(json{{"!", present}}), unboundThenBound);
    // "!!" and a double "!" keep the polarity of the presence.
    EXPECT_EQ(arms(json{{"!!", json::array({present})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"!", json::array({json{{"!", json::array({present})}}})}}), boundThenUnbound);
    // Negating "not_present" proves what "present" proves.
    EXPECT_EQ(arms(json{{"!", json::array({absent})}}), boundThenUnbound);
    // Equality with true keeps the polarity on either side; equality with false, or inequality
    // with true, flips it.
    EXPECT_EQ(arms(json{{"==", json::array({present, true})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"==", json::array({true, present})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"==", json::array({present, false})}}), unboundThenBound);
    EXPECT_EQ(arms(json{{"!=", json::array({present, true})}}), unboundThenBound);
    EXPECT_EQ(arms(json{{"!=", json::array({false, present})}}), boundThenUnbound);

    // A failed negated "and" of presences means both hold, so the else arm may read both.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"!", json::array({bothPresent})}}, 0,
                                                              json{{"+", json::array({SCALE, MASK_DIM})}}})}}})),
              std::vector<std::string>{});
    // A true negation means at least one is absent, so both reads in the then arm are reported.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"!", json::array({bothPresent})}},
                                                              json{{"+", json::array({SCALE, MASK_DIM})}}, 0})}}})),
              (std::vector<std::string>{MASK_DIM, SCALE}));
    // Comparing something other than a presence to true proves nothing.
    EXPECT_EQ(unguarded(json::array({json{
                  {"if", json::array({json{{"==", json::array({json{{">", json::array({1, 0})}}, true})}}, SCALE, 0})}}})),
              bare);
    // Comparing a presence to 1 instead of a boolean is expected to prove nothing.
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"==", json::array({present, 1})}}, SCALE, 0})}}})),
              bare);
}

TEST(TestOptionalFeatures, EngineConfigConstraintsAreOptionalFeatures) {
    // The "$" is stripped, and the rest must equal "constraint.workspace_limit" exactly.
    const OptionalFeature* limit = findOptionalFeature("$constraint.workspace_limit");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->kind, OptionalFeatureKind::CONSTRAINT);
    // Any knob name after "constraint.knobs." matches the trailing ".*".
    const OptionalFeature* knob = findOptionalFeature("constraint.knobs.some_knob");
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(knob->kind, OptionalFeatureKind::CONSTRAINT);
    // Without a dot and a name after it, "constraint.knobs" matches nothing.
    EXPECT_EQ(findOptionalFeature("constraint.knobs"), nullptr);
    EXPECT_EQ(findOptionalFeature("constraint.other"), nullptr);

    const std::string knobRead = "$constraint.knobs.some_knob";
    // Constraints are not work features, so even a "tflops" model has both reported, in sorted
    // order.
    EXPECT_EQ(unguarded(json::array({"$constraint.workspace_limit", knobRead}), "tflops"),
              (std::vector<std::string>{"$constraint.knobs.some_knob", "$constraint.workspace_limit"}));
    // value_or_default and "present" guard constraint reads like any other optional reference.
    EXPECT_TRUE(
        unguarded(json::array({json{{"value_or_default", json::array({"$constraint.workspace_limit", -1})}},
                               json{{"if", json::array({json{{"present", json::array({knobRead})}}, knobRead, -1})}}}))
            .empty());
}

// The device that every graph fixture is dumped for.
struct Device {
    // Passed unchanged to cachedProblemFeatures in features().
    std::int32_t cuCount;
    std::int32_t warpSize;
    std::int64_t totalGlobalMem;
    std::int32_t memoryBusWidth;
    std::int32_t memoryClockRate;
    std::int64_t ldsSize;
};

namespace fbs = corvex_flatbuffers_sdk::data_objects;
namespace fbu = corvex_flatbuffers_sdk::flatbuffer_utilities;

// A 16-bit tensor with the given shape and strides; every other field keeps its default.
void addTensor(fbs::GraphT& graph, std::int64_t uid, std::vector<std::int64_t> dims, std::vector<std::int64_t> strides) {
    // The tensor is owned by the graph's tensor list once pushed below.
    auto tensor = std::make_unique<fbs::TensorAttributesT>();
    tensor->uid = uid;
    tensor->data_type = static_cast<fbs::DataType>(2);
    // The shape and stride vectors are moved in, so callers pass them by value.
    tensor->dims = std::move(dims);
    tensor->strides = std::move(strides);
    graph.tensors.push_back(std::move(tensor));
}

// Any attribute table type that the node's attributes union accepts can be added.
template <typename Attributes>
void addNode(fbs::GraphT& graph, Attributes attributes) {
    auto node = std::make_unique<fbs::NodeT>();
    node->compute_data_type = static_cast<fbs::DataType>(1);
    // Set on the object-API union stores the value and records which attribute table it holds.
    node->attributes.Set(std::move(attributes));
    graph.nodes.push_back(std::move(node));
}

// Batch 2, 8 query heads, 3 queries of size 16; 2 key and value heads, 7 keys, values of size 32.
// Tensors 5 to 8 are there for the variants to name.
fbs::GraphT attentionGraph(fbs::SdpaAttributesT attributes) {
    fbs::GraphT graph;
    // Tensor 1, q, is packed: 384 = 8*3*16 and 48 = 3*16.
    addTensor(graph, 1, {2, 8, 3, 16}, {384, 48, 16, 1});
    // Tensor 2, k: 224 = 2*7*16 and 112 = 7*16.
    addTensor(graph, 2, {2, 2, 7, 16}, {224, 112, 16, 1});
    // Tensor 3, v: 448 = 2*7*32 and 224 = 7*32.
    addTensor(graph, 3, {2, 2, 7, 32}, {448, 224, 32, 1});
    // Tensor 4, o: 768 = 8*3*32 and 96 = 3*32.
    addTensor(graph, 4, {2, 8, 3, 32}, {768, 96, 32, 1});
    // Small tensors that the variants name as their optional operands.
    for (std::int64_t uid = 5; uid <= 8; ++uid) addTensor(graph, uid, {2, 1, 1, 1}, {1, 1, 1, 1});
    // The attributes name tensors by uid, so the tests set q, k, v and o to uids 1 to 4 before
    // calling this.
    addNode(graph, std::move(attributes));
    return graph;
}

// The same shapes with the gradients; tensors 10 to 18 are there for the variants to name.
fbs::GraphT backwardAttentionGraph(fbs::SdpaBackwardAttributesT attributes) {
    fbs::GraphT graph;
    addTensor(graph, 1, {2, 8, 3, 16}, {384, 48, 16, 1});
    addTensor(graph, 2, {2, 2, 7, 16}, {224, 112, 16, 1});
    addTensor(graph, 3, {2, 2, 7, 32}, {448, 224, 32, 1});
    addTensor(graph, 4, {2, 8, 3, 32}, {768, 96, 32, 1});
    // Same shape as o; the backward tests use it as do_.
    addTensor(graph, 5, {2, 8, 3, 32}, {768, 96, 32, 1});
    // Uid 6, used as stats: one value per query, with 24 = 8*3.
    addTensor(graph, 6, {2, 8, 3, 1}, {24, 3, 1, 1});
    // Uids 7 to 9 mirror q, k and v for the gradients dq, dk and dv.
    addTensor(graph, 7, {2, 8, 3, 16}, {384, 48, 16, 1});
    addTensor(graph, 8, {2, 2, 7, 16}, {224, 112, 16, 1});
    addTensor(graph, 9, {2, 2, 7, 32}, {448, 224, 32, 1});
    for (std::int64_t uid = 10; uid <= 18; ++uid) addTensor(graph, uid, {2, 1, 1, 1}, {1, 1, 1, 1});
    addNode(graph, std::move(attributes));
    return graph;
}

// A valid convolution with `spatial` (1, 2 or 3) spatial dimensions: extent 7, filter 3, output 5,
// 8 input and 12 output channels, unit stride and dilation, no padding.
fbs::GraphT convolutionGraph(std::size_t spatial) {
    // Batch and channel dimensions come first; the spatial ones are appended below.
    std::vector<std::int64_t> x{2, 8};
    std::vector<std::int64_t> w{12, 8};
    std::vector<std::int64_t> y{2, 12};
    for (std::size_t i = 0; i < spatial; ++i) {
        x.push_back(7);
        w.push_back(3);
        // Output extent 5 = 7 - 3 + 1 with unit stride and dilation and no padding.
        y.push_back(5);
    }
    const auto packed = [](const std::vector<std::int64_t>& dims) {
        std::vector<std::int64_t> strides(dims.size(), 1);
        // Row-major strides from the last dimension back; for spatial 1, dims {2, 8, 7} give
        // strides {56, 7, 1}. The loop is entered with at least two dimensions, since batch and
        // channel are always present.
        for (std::size_t k = dims.size() - 1; k > 0; --k) strides[k - 1] = strides[k] * dims[k];
        return strides;
    };
    fbs::GraphT graph;
    addTensor(graph, 1, x, packed(x));
    addTensor(graph, 2, w, packed(w));
    addTensor(graph, 3, y, packed(y));
    fbs::ConvolutionFwdAttributesT attributes;
    attributes.x = 1;
    attributes.w = 2;
    attributes.y = 3;
    // These per-dimension lists grow with the spatial count, which is what makes the dumps of
    // different dimensions differ.
    attributes.pre_padding.assign(spatial, 0);
    attributes.post_padding.assign(spatial, 0);
    attributes.stride.assign(spatial, 1);
    attributes.dilation.assign(spatial, 1);
    attributes.conv_mode = static_cast<fbs::ConvMode>(2);
    addNode(graph, std::move(attributes));
    return graph;
}

// Every feature published for the graph: the cached problem features seen through a context that
// holds the constraints of an engine configuration without knobs.
json features(const fbs::GraphT& graph) {
    flatbuffers::FlatBufferBuilder graphBuilder(1024);
    // Packs the object-API graph into a flatbuffer; the builder grows past its initial 1024 bytes
    // as needed.
    graphBuilder.Finish(fbs::CreateGraph(graphBuilder, &graph));
    // The builder owns the buffer and stays in scope until the function returns.
    const fbu::GraphWrapper graphWrapper(graphBuilder.GetBufferPointer(), graphBuilder.GetSize());

    flatbuffers::FlatBufferBuilder configBuilder(1024);
    configBuilder.Finish(fbs::CreateEngineConfig(configBuilder, 1));
    const fbu::EngineConfigWrapper config(configBuilder.GetBufferPointer(), configBuilder.GetSize());

    const Device device{64, 32, 1024, 256, 1000, 65536};
    const auto problem = corvex_plugin_sdk::heuristics::cachedProblemFeatures(graphWrapper, device);
    // The problem features form a base layer, and the constraints of the engine configuration are
    // bound on top of it.
    corvex_plugin_sdk::qev::FeatureExtractionContext layered(problem);
    corvex_plugin_sdk::heuristics::bindConstraintFeatures(layered, config);
    // The result is an object keyed by feature name, which the omission checks walk key by key.
    return layered.toJson();
}

// Every feature that one dump has and the other lacks must be one a valid graph may omit.
void expectEveryOmissionListed(const json& base, const std::vector<std::pair<std::string, json>>& variants,
                               bool (*filter)(const std::string&)) {
    for (const auto& [label, variant] : variants) {
        // Labels any failure below with the variant's name.
        SCOPED_TRACE(label);
        std::set<std::string> differing;
        // Adds every key of one dump missing from the other, unless the filter, when given,
        // excludes it.
        const auto collectMissing = [&](const json& from, const json& other) {
            for (auto it = from.begin(); it != from.end(); ++it) {
                if (!other.contains(it.key()) && !(filter != nullptr && filter(it.key()))) differing.insert(it.key());
            }
        };
        collectMissing(base, variant);
        // Run in both directions, so both the features a variant adds and those it drops are
        // checked.
        collectMissing(variant, base);
        // A variant that publishes the same keys as the base would test nothing.
        EXPECT_FALSE(differing.empty());
        for (const std::string& name : differing) {
            EXPECT_NE(findOptionalFeature(name), nullptr)
                << name << " is absent from a valid graph but not an optional feature";
        }
    }
}

bool isDimOrStride(const std::string& name) {
    // Shape and stride entries whose count follows the tensor rank, excluded for convolutions of
    // different dimensions.
    return name.find(".dims[") != std::string::npos || name.find(".strides[") != std::string::npos;
}

TEST(TestOptionalFeatures, EveryFeatureAValidFormOmitsIsAnOptionalFeature) {
    fbs::SdpaAttributesT base;
    base.q = 1;
    base.k = 2;
    base.v = 3;
    base.o = 4;
    fbs::GraphT ragged = attentionGraph(base);
    // The ragged graph gives q (uid 1) a ragged tensor, uid 5.
    ragged.tensors[0]->ragged_uid = 5;

    const json baseFeatures = features(attentionGraph(base));

    // Each variant turns on one group of optional operands, using the spare tensors 5 to 8.
    fbs::SdpaAttributesT dropout = base;
    dropout.seed = 5;
    dropout.offset = 6;
    dropout.dropout_probability = 0.1f;
    fbs::SdpaAttributesT stated = base;
    stated.stats = 5;
    stated.generate_stats = true;
    stated.attn_scale_value = 0.125f;
    stated.left_bound = 4;
    stated.right_bound = 0;
    fbs::SdpaAttributesT masked = base;
    masked.attn_mask = 5;
    masked.sink_token = 6;
    masked.scale = 7;
    fbs::SdpaAttributesT paged = base;
    paged.seq_len_q = 5;
    paged.seq_len_kv = 6;
    paged.page_table_k = 7;
    paged.page_table_v = 8;
    paged.padding_mask = true;

    std::vector<std::pair<std::string, json>> variants;
    variants.emplace_back("dropout", features(attentionGraph(dropout)));
    variants.emplace_back("stated", features(attentionGraph(stated)));
    variants.emplace_back("masked", features(attentionGraph(masked)));
    variants.emplace_back("paged variable-length", features(attentionGraph(paged)));
    // No filter: every key that differs must be an optional feature.
    expectEveryOmissionListed(baseFeatures, variants, nullptr);

    const json raggedFeatures = features(ragged);
    // The ragged graph is checked in one direction only: base features it drops must be optional.
    for (auto it = baseFeatures.begin(); it != baseFeatures.end(); ++it) {
        if (raggedFeatures.contains(it.key())) continue;
        EXPECT_NE(findOptionalFeature(it.key()), nullptr)
            << it.key() << " is absent from a ragged graph but not an optional feature";
    }
}

TEST(TestOptionalFeatures, EveryFeatureAValidFormOfBackwardAttentionOmitsIsAnOptionalFeature) {
    fbs::SdpaBackwardAttributesT base;
    base.q = 1;
    base.k = 2;
    base.v = 3;
    base.o = 4;
    base.do_ = 5;
    base.stats = 6;
    base.dq = 7;
    base.dk = 8;
    base.dv = 9;

    const json baseFeatures = features(backwardAttentionGraph(base));

    // Optional operands in the backward variants use the spare tensors 10 to 18.
    fbs::SdpaBackwardAttributesT dropout = base;
    dropout.seed = 10;
    dropout.offset = 11;
    dropout.dropout_mask = 12;
    dropout.dropout_scale = 13;
    dropout.dropout_scale_inv = 14;
    dropout.dropout_probability = 0.1f;
    fbs::SdpaBackwardAttributesT stated = base;
    stated.attn_scale_value = 0.125f;
    stated.left_bound = 4;
    stated.right_bound = 0;
    fbs::SdpaBackwardAttributesT biased = base;
    biased.attn_mask = 10;
    biased.dbias = 11;
    biased.scale = 12;
    fbs::SdpaBackwardAttributesT variableLength = base;
    variableLength.seq_len_q = 10;
    variableLength.seq_len_kv = 11;
    variableLength.padding_mask = true;

    std::vector<std::pair<std::string, json>> variants;
    variants.emplace_back("dropout", features(backwardAttentionGraph(dropout)));
    variants.emplace_back("stated", features(backwardAttentionGraph(stated)));
    variants.emplace_back("biased", features(backwardAttentionGraph(biased)));
    variants.emplace_back("variable-length", features(backwardAttentionGraph(variableLength)));
    expectEveryOmissionListed(baseFeatures, variants, nullptr);
}

TEST(TestOptionalFeatures, EveryFeatureAConvolutionOfAnotherDimensionOmitsIsAnOptionalFeature) {
    const json baseFeatures = features(convolutionGraph(1));
    std::vector<std::pair<std::string, json>> variants;
    variants.emplace_back("2-D", features(convolutionGraph(2)));
    variants.emplace_back("3-D", features(convolutionGraph(3)));
    // Dims and strides are filtered out because their count follows the spatial dimension.
    expectEveryOmissionListed(baseFeatures, variants, isDimOrStride);
}

}  // namespace
