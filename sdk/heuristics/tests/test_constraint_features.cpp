/*
 * Tests how the constraint knobs of a serialized engine configuration become published features.
 * Small lambda factories each append one KnobSetting to a shared FlatBufferBuilder, config()
 * finishes them into an owned byte vector, and constraints() binds them into a fresh
 * FeatureExtractionContext and returns its JSON. The cases cover workspaceLimit on its own,
 * published names and number kinds, last-wins duplicates, untyped knobs that throw with status 2,
 * configurations that fail verification, and binding into a layered context that leaves its parent
 * untouched.
 */
#include "sdk/heuristics/constraint_features.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace heur = corvex_plugin_sdk::heuristics;
using corvex_plugin_sdk::CorvexPluginException;
using corvex_plugin_sdk::qev::FeatureExtractionContext;
using FBB = flatbuffers::FlatBufferBuilder;
using KnobFn = std::function<flatbuffers::Offset<fb::KnobSetting>(FBB&)>;

KnobFn intKnob(std::string id, std::int64_t v) {
    // The lambda captures id and v by value, so the returned KnobFn outlives its arguments and can
    // build into any builder passed to it.
    return [=](FBB& fbb) {
        const auto key = fbb.CreateString(id);
        return fb::CreateKnobSetting(fbb, key, fb::KnobValue::IntValue, fb::CreateIntValue(fbb, v).Union());
    };
}
KnobFn intKnobWithoutField(std::string id) {
    return [=](FBB& fbb) {
        const auto key = fbb.CreateString(id);
        // Finishes an IntValue table without setting its field; the "table without field" case
        // expects such a limit to read as 0.
        fb::IntValueBuilder empty(fbb);
        return fb::CreateKnobSetting(fbb, key, fb::KnobValue::IntValue, empty.Finish().Union());
    };
}
KnobFn floatKnob(std::string id, double v) {
    return [=](FBB& fbb) {
        const auto key = fbb.CreateString(id);
        return fb::CreateKnobSetting(fbb, key, fb::KnobValue::FloatValue, fb::CreateFloatValue(fbb, v).Union());
    };
}
KnobFn stringKnob(std::string id, std::optional<std::string> v) {
    return [=](FBB& fbb) {
        const auto key = fbb.CreateString(id);
        // With no string the offset is 0, so the StringValue table carries no text, and the bind
        // test expects such a knob not to be published.
        const auto text = v ? fbb.CreateString(*v) : 0;
        return fb::CreateKnobSetting(fbb, key, fb::KnobValue::StringValue, fb::CreateStringValue(fbb, text).Union());
    };
}
// A knob whose type number is `type`, with an integer table or none.
KnobFn typedKnob(std::string id, std::uint8_t type, bool withTable) {
    return [=](FBB& fbb) {
        const auto key = fbb.CreateString(id);
        // An offset of 0 leaves the union value unset, so a knob can claim a type number with no
        // table, or carry an IntValue table under an unrelated type number.
        const auto table = withTable ? fb::CreateIntValue(fbb, 3).Union() : 0;
        return fb::CreateKnobSetting(fbb, key, static_cast<fb::KnobValue>(type), table);
    };
}

// Owns the finished bytes, so each wrapper() built over them stays valid as long as this Config
// lives.
struct Config {
    std::vector<std::uint8_t> bytes;
    fu::EngineConfigWrapper wrapper() const { return fu::EngineConfigWrapper(bytes.data(), bytes.size()); }
};

Config config(const std::vector<KnobFn>& knobs) {
    FBB fbb;
    std::vector<flatbuffers::Offset<fb::KnobSetting>> offsets;
    for (const KnobFn& make : knobs) offsets.push_back(make(fbb));
    // With no knobs the vector offset is 0, so the configuration has no knob list at all rather
    // than an empty one.
    fbb.Finish(fb::CreateEngineConfig(fbb, 1, knobs.empty() ? 0 : fbb.CreateVector(offsets)));
    // Copies the buffer out because its memory belongs to fbb and is freed on return.
    return {std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize())};
}

nlohmann::json constraints(const Config& c) {
    FeatureExtractionContext context;
    heur::bindConstraintFeatures(context, c.wrapper());
    return context.toJson();
}

// Passes only on a CorvexPluginException with exactly this message and status 2; any other
// exception type escapes and fails the test.
void expectPluginError(const Config& c, const std::string& message) {
    try {
        constraints(c);
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const CorvexPluginException& e) {
        EXPECT_EQ(e.what(), message);
        EXPECT_EQ(e.status(), 2);
    }
}

TEST(WorkspaceLimit, ReadsANonnegativeIntegerKnob) {
    struct Case {
        const char* name;
        Config c;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"no knobs", config({}), std::nullopt},
        {"other knobs only", config({intKnob("tile", 4)}), std::nullopt},
        {"1048576", config({intKnob("global.workspace_size_limit", 1048576)}), 1048576},
        {"0", config({intKnob("global.workspace_size_limit", 0)}), 0},
        {"table without field", config({intKnobWithoutField("global.workspace_size_limit")}), 0},
        {"the later of two", config({intKnob("global.workspace_size_limit", 5), intKnob("global.workspace_size_limit", 7)}), 7},
    };
    // A missing knob gives nullopt, a table without its field gives 0, and of the limits 5 then 7
    // the later one, 7, is returned.
    for (const Case& c : cases) EXPECT_EQ(heur::workspaceLimit(c.c.wrapper()), c.expected) << c.name;

    // Forty 0xff bytes do not verify, and workspaceLimit answers nullopt instead of throwing.
    const std::vector<std::uint8_t> garbage(40, 0xff);
    EXPECT_EQ(heur::workspaceLimit(fu::EngineConfigWrapper(garbage.data(), garbage.size())), std::nullopt);
}

TEST(WorkspaceLimit, RejectsNegativeAndNonIntegerLimits) {
    const std::string message = "Workspace limit must be a nonnegative integer";
    expectPluginError(config({intKnob("global.workspace_size_limit", -1)}), message);
    expectPluginError(config({floatKnob("global.workspace_size_limit", 1.0)}), message);
    expectPluginError(config({stringKnob("global.workspace_size_limit", "1")}), message);
    // Type number 0 with no table gets the workspace message here, not the generic untyped one
    // seen in the later test.
    expectPluginError(config({typedKnob("global.workspace_size_limit", 0, false)}), message);
    // A later negative limit overrides an earlier valid one.
    expectPluginError(config({intKnob("global.workspace_size_limit", 5), intKnob("global.workspace_size_limit", -5)}),
                      message);
}

TEST(BindConstraintFeatures, PublishesEachKnobByItsValueType) {
    // The limit is published only as constraint.workspace_limit, the knob without text is dropped,
    // and both global.benchmarking knobs are left out even though such typings make other knobs
    // throw. The empty id still yields the key "constraint.knobs.".
    const nlohmann::json dump = constraints(config({
        intKnob("global.workspace_size_limit", 1048576),
        stringKnob("tile", "abc"),
        floatKnob("split", 0.5),
        intKnob("stages", 3),
        stringKnob("empty_string_table", std::nullopt),
        typedKnob("global.benchmarking", 0, false),
        typedKnob("global.benchmarking", 7, true),
        intKnob("", 9),
    }));
    const nlohmann::json expected = {
        {"constraint.workspace_limit", 1048576},
        {"constraint.knobs.tile", "abc"},
        {"constraint.knobs.split", 0.5},
        {"constraint.knobs.stages", 3},
        {"constraint.knobs.", 9},
    };
    EXPECT_EQ(dump, expected);
    // nlohmann::json treats equal integer and float values as equal, so the number kinds are
    // checked separately.
    EXPECT_TRUE(dump["constraint.workspace_limit"].is_number_integer());
    EXPECT_TRUE(dump["constraint.knobs.split"].is_number_float());
    EXPECT_TRUE(dump["constraint.knobs.stages"].is_number_integer());
}

TEST(BindConstraintFeatures, ALaterKnobOverwritesAnEarlierOneWithTheSameId) {
    // Last wins even across value types: the float 2.5 replaces the integer 1.
    EXPECT_EQ(constraints(config({intKnob("tile", 1), floatKnob("tile", 2.5)})),
              (nlohmann::json{{"constraint.knobs.tile", 2.5}}));
}

TEST(BindConstraintFeatures, AnUntypedKnobThrowsAfterTheKnobsBeforeIt) {
    const Config c = config({intKnob("a", 1), typedKnob("b", 0, false), intKnob("c", 3)});
    FeatureExtractionContext context;
    try {
        heur::bindConstraintFeatures(context, c.wrapper());
        ADD_FAILURE() << "no exception";
    } catch (const CorvexPluginException& e) {
        EXPECT_STREQ(e.what(), "Prediction constraint has no typed value");
        EXPECT_EQ(e.status(), 2);
    }
    // The throw keeps earlier bindings: a is bound and c is never reached.
    EXPECT_EQ(context.toJson(), (nlohmann::json{{"constraint.knobs.a", 1}}));

    // An IntValue table under type number 4 is also rejected as untyped.
    expectPluginError(config({typedKnob("b", 4, true)}), "Prediction constraint has no typed value");
}

TEST(BindConstraintFeatures, AKnobTypedWithoutItsTablePassesTheWrappersError) {
    try {
        // This knob never reaches the plugin error; the wrapper's std::invalid_argument propagates
        // unchanged.
        constraints(config({typedKnob("a", 1, false)}));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Value is null");
    }
}

TEST(BindConstraintFeatures, AnUnverifiedConfigurationBindsNothing) {
    Config broken = config({intKnob("global.workspace_size_limit", 1), intKnob("tile", 4)});
    // Cut to 11 bytes the buffer fails verification, and binding then adds nothing instead of
    // throwing.
    broken.bytes.resize(11);
    EXPECT_EQ(constraints(broken), nlohmann::json::object());
}

TEST(BindConstraintFeatures, BindsOnlyIntoTheLayeredContext) {
    auto parent = std::make_shared<FeatureExtractionContext>();
    parent->bind("graph.node_count", corvex_plugin_sdk::qev::BindingValue(std::int64_t{1}));
    const nlohmann::json before = parent->toJson();

    // layered reads through to parent, but binds land only in layered, so parent's JSON stays
    // equal to before.
    FeatureExtractionContext layered(parent);
    // An empty configuration binds nothing, leaving only the inherited graph.node_count.
    heur::bindConstraintFeatures(layered, config({}).wrapper());
    EXPECT_EQ(layered.toJson(), before);

    heur::bindConstraintFeatures(layered, config({intKnob("tile", 4)}).wrapper());
    EXPECT_EQ(parent->toJson(), before);
    EXPECT_EQ(layered.toJson(), (nlohmann::json{{"graph.node_count", 1}, {"constraint.knobs.tile", 4}}));
}

}  // namespace
