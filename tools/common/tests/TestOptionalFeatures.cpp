// The TestOptionalFeatures suite of the check program.
#include "sdk/expressions/expression_set.hpp"
#include "tools/common/optional_features.hpp"
#include "tools/common/unguarded_references.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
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
const char* const MASK_DIM = "$graph.nodes[0].attn_mask.dims[2]";

// The references that a model of these expressions reads unguarded, sorted and each once.
std::vector<std::string> unguarded(const json& list, const std::string& metric = "time") {
    const auto expressions = list.get<std::vector<json>>();
    std::vector<std::string> references;
    for (const auto& found : corvex_tools::unguardedOptionalReferences(expressions, std::string_view(metric))) {
        references.push_back(found.reference);
    }
    return references;
}

// The same for one expression on its own, which stays one expression even when it is an array.
std::vector<std::string> unguardedEntry(const json& expression) {
    json list = json::array();
    list.push_back(expression);
    return unguarded(list, "time");
}

TEST(TestOptionalFeatures, NamesAreMatchedByHowTheBinderPublishesEachOperand) {
    auto kindOf = [](std::string_view path) -> std::optional<OptionalFeatureKind> {
        const OptionalFeature* found = findOptionalFeature(path);
        if (found == nullptr) return std::nullopt;
        return found->kind;
    };

    const OptionalFeature* scale = findOptionalFeature(SCALE);
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->kind, OptionalFeatureKind::ATTRIBUTE);
    EXPECT_TRUE(std::ranges::find(scale->nodeTypes, "SdpaAttributes") != scale->nodeTypes.end());

    const OptionalFeature* mask = findOptionalFeature("graph.nodes[12].attn_mask.strides[3]");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->kind, OptionalFeatureKind::TENSOR);
    EXPECT_EQ(findOptionalFeature("graph.nodes[0].attn_mask"), nullptr);

    const OptionalFeature* dilation = findOptionalFeature("graph.nodes[0].dilation[1]");
    ASSERT_NE(dilation, nullptr);
    EXPECT_EQ(dilation->kind, OptionalFeatureKind::ELEMENTS);

    const OptionalFeature* input = findOptionalFeature("graph.nodes[0].input[2].dims[0]");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->kind, OptionalFeatureKind::TENSORS);

    EXPECT_EQ(kindOf("graph.flops_by_type.SdpaAttributes"), OptionalFeatureKind::WORK);
    EXPECT_EQ(kindOf("graph.nodes[3].flops"), OptionalFeatureKind::WORK);
    EXPECT_EQ(findOptionalFeature("graph.nodes[0].q.dims[0]"), nullptr);
    EXPECT_EQ(findOptionalFeature("graph.nodes[0].data_dependent"), nullptr);
    EXPECT_EQ(findOptionalFeature("device.cu_count"), nullptr);
    EXPECT_EQ(kindOf("graph.nodes[0].scale"), OptionalFeatureKind::ATTRIBUTE);
    EXPECT_EQ(kindOf("graph.nodes[0].scale.dims[0]"), OptionalFeatureKind::TENSOR);
    EXPECT_EQ(findOptionalFeature("graph.nodes[x].attn_scale_value"), nullptr);
}

TEST(TestOptionalFeatures, ABareOptionalReferenceIsUnguardedWhereverItIsRead) {
    EXPECT_EQ(unguarded(json::array({SCALE, "$graph.nodes[0].q.dims[0]"})), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"*", json::array({SCALE, 2})}}})), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"value_or_default", json::array({"$graph.nodes[0].left_bound", SCALE})}}})),
              std::vector<std::string>{SCALE});
}

TEST(TestOptionalFeatures, ValueOrDefaultAndPresenceGuardTheirReferences) {
    EXPECT_TRUE(unguarded(json::array({json{{"value_or_default", json::array({SCALE, 1.0})}}})).empty());
    EXPECT_TRUE(unguarded(json::array({json{{"present", json::array({MASK_DIM})}}})).empty());
    EXPECT_TRUE(unguarded(json::array({json{{"not_present", MASK_DIM}}})).empty());
    EXPECT_TRUE(
        unguarded(json::array({json{{"value_or_default", json::array({json{{"*", json::array({SCALE, 2})}}, 0})}}}))
            .empty());
}

TEST(TestOptionalFeatures, AConditionGuardsOnlyTheArmsItProvesBound) {
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({MASK_DIM})}}, MASK_DIM, -1})}}}))
            .empty());
    EXPECT_TRUE(
        unguarded(
            json::array({json{{"?:", json::array({json{{"not_present", json::array({MASK_DIM})}}, -1, MASK_DIM})}}}))
            .empty());
    EXPECT_EQ(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({MASK_DIM})}}, -1, MASK_DIM})}}})),
        std::vector<std::string>{MASK_DIM});
    EXPECT_TRUE(unguarded(json::array({json{{"and", json::array({json{{"present", json::array({SCALE})}},
                                                                 json{{">", json::array({SCALE, 0})}}})}}}))
                    .empty());
    EXPECT_TRUE(unguarded(json::array({json{{"or", json::array({json{{"not_present", json::array({SCALE})}},
                                                                json{{">", json::array({SCALE, 0})}}})}}}))
                    .empty());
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

    EXPECT_TRUE(unguarded(json::array({json{{"if", json::array({bothPresent, sum, 0})}}})).empty());
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({bothPresent, 0, SCALE})}}})),
              std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({eitherPresent, SCALE, 0})}}})),
              std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({eitherPresent, 0, SCALE})}}})),
              std::vector<std::string>{SCALE});
    EXPECT_TRUE(unguarded(json::array({json{{"if", json::array({eitherAbsent, 0, sum})}}})).empty());
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({eitherAbsent, SCALE, 0})}}})),
              std::vector<std::string>{SCALE});

    const json guardedCompare{
        {"and", json::array({json{{"present", json::array({SCALE})}}, json{{">", json::array({SCALE, 0})}}})}};
    EXPECT_TRUE(unguarded(json::array({json{{"if", json::array({guardedCompare, SCALE, 0})}}})).empty());
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({guardedCompare, 0, SCALE})}}})),
              std::vector<std::string>{SCALE});
}

TEST(TestOptionalFeatures, AnAndOrOrConditionReadsAFeatureBeforeItsProofUnguarded) {
    const json readThenProve{
        {"and", json::array({json{{">", json::array({SCALE, 0})}}, json{{"present", json::array({SCALE})}}})}};
    const json readThenProveAbsent{
        {"or", json::array({json{{">", json::array({SCALE, 0})}}, json{{"not_present", json::array({SCALE})}}})}};

    EXPECT_EQ(unguardedEntry(readThenProve), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguardedEntry(readThenProveAbsent), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"and", json::array({readThenProve, 1})}}})), std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"or", json::array({readThenProveAbsent, 1})}}})),
              std::vector<std::string>{SCALE});

    const json proveThenRead{
        {"and", json::array({json{{"present", json::array({SCALE})}}, json{{">", json::array({SCALE, 0})}}})}};
    EXPECT_TRUE(unguarded(json::array({json{{"and", json::array({proveThenRead, 1})}}})).empty());
}

TEST(TestOptionalFeatures, AProvenFieldProvesOnlyTheFieldsAnOperandAlwaysPublishes) {
    const std::vector<std::string> alwaysPublished{"data_type", "virtual", "rank"};
    const std::vector<std::string> provenOnlyByThemselves{"dims[2]", "strides[0]", "numel"};
    const std::vector<std::string> proofs{"rank", "data_type", "virtual", "numel"};
    const std::string rank = "$graph.nodes[0].attn_mask.rank";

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
            if (proof == field) continue;
            EXPECT_EQ(read(field, proof), std::vector<std::string>{"$graph.nodes[0].attn_mask." + field})
                << field << " proven by " << proof;
        }
        EXPECT_TRUE(read(field, field).empty());
    }
    EXPECT_EQ(unguarded(json::array({json{
                  {"if", json::array({json{{"present", json::array({rank})}}, "$graph.nodes[1].attn_mask.rank", -1})}}})),
              std::vector<std::string>{"$graph.nodes[1].attn_mask.rank"});
}

TEST(TestOptionalFeatures, WorkFeaturesMayBeBareOnlyInAModelOfAMetricDerivedFromWork) {
    const json signature = json::array({"$graph.flops", json{{"log2", json::array({"$graph.nodes[0].flops"})}}});

    EXPECT_TRUE(unguarded(signature, "tflops").empty());
    EXPECT_EQ(unguarded(signature, "time"), (std::vector<std::string>{"$graph.flops", "$graph.nodes[0].flops"}));
    EXPECT_EQ(unguarded(json::array({SCALE}), "tflops"), std::vector<std::string>{SCALE});
}

TEST(TestOptionalFeatures, AnOperandRequiredByEveryTypeTheNodeCanBeIsNotOptionalThere) {
    const std::string normScale = "$graph.nodes[0].scale.dims[1]";

    EXPECT_TRUE(unguarded(json::array({"$graph.nodes[0].x.dims[0]", normScale, "$graph.nodes[0].type"})).empty());
    EXPECT_EQ(unguarded(json::array({"$graph.nodes[0].q.dims[0]", normScale})), std::vector<std::string>{normScale});
    EXPECT_EQ(unguarded(json::array({normScale})), std::vector<std::string>{normScale});
    EXPECT_EQ(unguarded(json::array({"$graph.nodes[0].x.dims[0]", normScale, "$graph.nodes[1].q.dims[0]",
                                     "$graph.nodes[1].scale.rank"})),
              std::vector<std::string>{"$graph.nodes[1].scale.rank"});
}

TEST(TestOptionalFeatures, AGuardedReadDoesNotNarrowTheTypesOfItsNode) {
    const std::string stats = "$graph.nodes[0].stats.dims[0]";
    const std::string dbias = "$graph.nodes[0].dbias.dims[0]";

    EXPECT_EQ(unguarded(json::array({stats, json{{"value_or_default", json::array({dbias, -1})}}})),
              std::vector<std::string>{stats});
    EXPECT_EQ(unguarded(json::array(
                  {stats, json{{"if", json::array({json{{"present", json::array({dbias})}}, dbias, -1})}}})),
              std::vector<std::string>{stats});
    EXPECT_EQ(unguarded(json::array({stats, dbias})), std::vector<std::string>{dbias});
}

TEST(TestOptionalFeatures, ShapeAndRankReadTheFeaturesTheyStandFor) {
    const std::string mask = "$graph.nodes[0].attn_mask";
    const json shape{{"shape", json::array({mask, 1})}};
    const json rank{{"rank", mask}};
    const json wrappedRank{{"rank", json::array({mask})}};

    EXPECT_EQ(unguardedEntry(shape), std::vector<std::string>{mask + ".dims[1]"});
    EXPECT_EQ(unguardedEntry(rank), std::vector<std::string>{mask + ".rank"});
    EXPECT_EQ(unguarded(json::array({json{{"+", json::array({shape, wrappedRank})}}})),
              (std::vector<std::string>{mask + ".dims[1]", mask + ".rank"}));

    const corvex_plugin_sdk::qev::ExpressionSet compiled(std::vector<json>{shape, rank, wrappedRank});
    EXPECT_EQ(compiled.variables(0), unguardedEntry(shape));
    EXPECT_EQ(compiled.variables(1), unguardedEntry(rank));
    EXPECT_EQ(compiled.variables(2), unguardedEntry(wrappedRank));

    EXPECT_TRUE(unguarded(json::array({json{{"value_or_default", json::array({shape, -1})}}})).empty());
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({rank})}}, rank, -1})}}})).empty());
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({shape})}}, shape, -1})}}}))
            .empty());
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"present", json::array({rank})}}, shape, -1})}}})),
              std::vector<std::string>{mask + ".dims[1]"});
    EXPECT_TRUE(unguarded(json::array({json{{"shape", json::array({"$graph.nodes[0].q", 1})}}})).empty());
}

TEST(TestOptionalFeatures, PresenceOfSeveralReferencesOrOfAnExpressionProvesOnlyWhatItSays) {
    const json sum{{"+", json::array({SCALE, MASK_DIM})}};
    const json defaulted{{"value_or_default", json::array({SCALE, 1.0})}};

    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({SCALE, MASK_DIM})}}, sum, 0})}}}))
            .empty());
    EXPECT_EQ(unguarded(json::array(
                  {json{{"if", json::array({json{{"not_present", json::array({SCALE, MASK_DIM})}}, 0, sum})}}})),
              (std::vector<std::string>{MASK_DIM, SCALE}));
    EXPECT_EQ(unguarded(json::array({json{{"or", json::array({json{{"not_present", json::array({SCALE, MASK_DIM})}},
                                                              json{{">", json::array({SCALE, 0})}}})}}})),
              std::vector<std::string>{SCALE});
    EXPECT_TRUE(
        unguarded(json::array({json{{"if", json::array({json{{"not_present", json::array({SCALE})}}, 0, SCALE})}}}))
            .empty());
    EXPECT_EQ(
        unguarded(json::array({json{{"if", json::array({json{{"present", json::array({defaulted})}}, SCALE, 0})}}})),
        std::vector<std::string>{SCALE});
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"present", json::array({sum})}}, sum, 0})}}})),
              (std::vector<std::string>{MASK_DIM, SCALE}));
}

TEST(TestOptionalFeatures, ANegatedOrComparedPresenceProvesWhatThePresenceDoes) {
    using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
    const json present{{"present", json::array({SCALE})}};
    const json absent{{"not_present", json::array({SCALE})}};
    const std::vector<std::string> bare{SCALE};
    const Lists boundThenUnbound{{}, bare};
    const Lists unboundThenBound{bare, {}};
    const json bothPresent{
        {"and", json::array({json{{"present", json::array({SCALE})}}, json{{"present", json::array({MASK_DIM})}}})}};
    // What stays unguarded where the condition holds, and where it fails.
    auto arms = [](const json& c) {
        return Lists{unguarded(json::array({json{{"if", json::array({c, SCALE, 1.0})}}})),
                     unguarded(json::array({json{{"if", json::array({c, 1.0, SCALE})}}}))};
    };

    EXPECT_EQ(arms(present), boundThenUnbound);
    EXPECT_EQ(arms(json{{"!", json::array({present})}}), unboundThenBound);
    EXPECT_EQ(arms(json{{"!", present}}), unboundThenBound);
    EXPECT_EQ(arms(json{{"!!", json::array({present})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"!", json::array({json{{"!", json::array({present})}}})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"!", json::array({absent})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"==", json::array({present, true})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"==", json::array({true, present})}}), boundThenUnbound);
    EXPECT_EQ(arms(json{{"==", json::array({present, false})}}), unboundThenBound);
    EXPECT_EQ(arms(json{{"!=", json::array({present, true})}}), unboundThenBound);
    EXPECT_EQ(arms(json{{"!=", json::array({false, present})}}), boundThenUnbound);

    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"!", json::array({bothPresent})}}, 0,
                                                              json{{"+", json::array({SCALE, MASK_DIM})}}})}}})),
              std::vector<std::string>{});
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"!", json::array({bothPresent})}},
                                                              json{{"+", json::array({SCALE, MASK_DIM})}}, 0})}}})),
              (std::vector<std::string>{MASK_DIM, SCALE}));
    EXPECT_EQ(unguarded(json::array({json{
                  {"if", json::array({json{{"==", json::array({json{{">", json::array({1, 0})}}, true})}}, SCALE, 0})}}})),
              bare);
    EXPECT_EQ(unguarded(json::array({json{{"if", json::array({json{{"==", json::array({present, 1})}}, SCALE, 0})}}})),
              bare);
}

TEST(TestOptionalFeatures, EngineConfigConstraintsAreOptionalFeatures) {
    const OptionalFeature* limit = findOptionalFeature("$constraint.workspace_limit");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->kind, OptionalFeatureKind::CONSTRAINT);
    const OptionalFeature* knob = findOptionalFeature("constraint.knobs.some_knob");
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(knob->kind, OptionalFeatureKind::CONSTRAINT);
    EXPECT_EQ(findOptionalFeature("constraint.knobs"), nullptr);
    EXPECT_EQ(findOptionalFeature("constraint.other"), nullptr);

    const std::string knobRead = "$constraint.knobs.some_knob";
    EXPECT_EQ(unguarded(json::array({"$constraint.workspace_limit", knobRead}), "tflops"),
              (std::vector<std::string>{"$constraint.knobs.some_knob", "$constraint.workspace_limit"}));
    EXPECT_TRUE(
        unguarded(json::array({json{{"value_or_default", json::array({"$constraint.workspace_limit", -1})}},
                               json{{"if", json::array({json{{"present", json::array({knobRead})}}, knobRead, -1})}}}))
            .empty());
}

// The graph fixtures and the omission cases 15 to 17 follow here.

}  // namespace
