/*
 * Tests of the binding contexts, the per-name variable stores that expressions read from. They
 * cover the fixed alternative order of BindingValue and how unsigil strips a leading "$". Further
 * tests show how binding overwrites, how FeatureExtractionContext refuses empty names, and how a
 * context layered over a shared parent shadows it without changing it. The rest cover how toJson
 * merges the layers and keeps each value's kind, plus the status and message carried by
 * CorvexPluginException. Because a name is stored after one sigil is removed, "$x" and "x" name
 * the same binding.
 */
#include "sdk/expressions/feature_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvex_plugin_sdk::CorvexPluginException;
using corvex_plugin_sdk::qev::BindingValue;
using corvex_plugin_sdk::qev::FeatureExtractionContext;
using corvex_plugin_sdk::qev::JsonLogicError;
using corvex_plugin_sdk::qev::VariableContext;
using nlohmann::json;

// The alternatives are double, int64_t, string and bool, in that order. The rebinding test below
// relies on index 0 being double.
TEST(FeatureContext, BindingValueAlternativeOrderIsFixed) {
    EXPECT_EQ(BindingValue(1.5).index(), 0u);
    EXPECT_EQ(BindingValue(std::int64_t{1}).index(), 1u);
    EXPECT_EQ(BindingValue(std::string("x")).index(), 2u);
    EXPECT_EQ(BindingValue(true).index(), 3u);
}

// Only a single leading "$" is removed. A "$" anywhere else is kept, and both "" and "$" give the
// empty name.
TEST(FeatureContext, UnsigilRemovesExactlyOneSigil) {
    const std::pair<std::string, std::string> cases[] = {
        {"$x", "x"}, {"$$x", "$x"}, {"$", ""}, {"", ""}, {"x$", "x$"}, {"x", "x"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(VariableContext::unsigil(in), out) << in;
}

// Both spellings name "graph.flops" once unsigiled. The second bind replaces the int64_t with a
// double, so one entry remains.
TEST(FeatureContext, RebindingOverwritesWhateverTheAlternative) {
    FeatureExtractionContext ctx;
    ctx.bind("$graph.flops", std::int64_t{1});
    ctx.bind("graph.flops", 2.5);
    ASSERT_EQ(ctx.bindings().size(), 1u);
    const auto& value = ctx.bindings().at("graph.flops");
    ASSERT_EQ(value.index(), 0u);
    EXPECT_EQ(std::get<double>(value), 2.5);
}

// "" and "$" both unsigil to the empty name, which FeatureExtractionContext refuses with a
// JsonLogicError while keeping its one binding. "$$x" is stored under "$x".
TEST(FeatureContext, EmptyPublishedNameIsRefusedAndLeavesContextUnchanged) {
    FeatureExtractionContext ctx;
    ctx.bind("a", true);
    for (const char* bad : {"", "$"}) {
        try {
            ctx.bind(bad, 1.0);
            ADD_FAILURE() << "no throw for '" << bad << "'";
        } catch (const JsonLogicError& e) {
            EXPECT_STREQ(e.what(), "Empty published symbol name");
        }
    }
    EXPECT_EQ(ctx.bindings().size(), 1u);
    ctx.bind("$$x", std::int64_t{7});
    EXPECT_EQ(ctx.toJson(), json::parse(R"({"$x": 7, "a": true})"));
    // The plain context checks nothing: the empty name is a name like any other.
    VariableContext plain;
    plain.bind("$", 1.0);
    EXPECT_EQ(plain.bindings().count(""), 1u);
}

// The child sees its parent only through a shared_ptr to const and binds into its own map. Its "b"
// hides the parent's "b" when read through the child.
TEST(FeatureContext, LayeringShadowsWithoutTouchingParent) {
    auto parent = std::make_shared<FeatureExtractionContext>();
    parent->bind("a", std::int64_t{1});
    parent->bind("b", std::int64_t{2});
    std::shared_ptr<const FeatureExtractionContext> shared = parent;
    FeatureExtractionContext child(shared);
    child.bind("b", std::int64_t{3});
    child.bind("c", std::int64_t{4});

    std::vector<std::pair<std::string, std::int64_t>> seen;
    child.forEachBinding([&](const std::string& name, const BindingValue& v) {
        seen.emplace_back(name, std::get<std::int64_t>(v));
    });
    // This context's own bindings come first (in hash order), then the parent's unshadowed ones.
    ASSERT_EQ(seen.size(), 3u);
    // The parent's only unshadowed name, "a", is visited last. The child's own two bindings arrive
    // in hash order, so only those are sorted before checking.
    EXPECT_EQ(seen[2], (std::pair<std::string, std::int64_t>{"a", 1}));
    std::sort(seen.begin(), seen.end() - 1);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::int64_t>{"b", 3}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::int64_t>{"c", 4}));

    // toJson merges the layers with the child's value winning. The parent's own dump still holds b
    // = 2.
    EXPECT_EQ(child.toJson().dump(), R"({"a":1,"b":3,"c":4})");
    EXPECT_EQ(parent->toJson().dump(), R"({"a":1,"b":2})");
}

// A FeatureExtractionContext may also sit over a plain VariableContext chain. Each name appears
// once, with the value bound nearest the leaf.
TEST(FeatureContext, ThreeLevelChainVisitsEachNameOnceWithNearestValue) {
    auto root = std::make_shared<VariableContext>();
    root->bind("x", std::int64_t{1});
    root->bind("y", std::int64_t{1});
    root->bind("z", std::int64_t{1});
    auto mid = std::make_shared<VariableContext>(root);
    mid->bind("y", std::int64_t{2});
    FeatureExtractionContext leaf(mid);
    leaf.bind("z", std::int64_t{3});
    EXPECT_EQ(leaf.toJson().dump(), R"({"x":1,"y":2,"z":3})");
}

// An int64_t dumps as a signed integer, not an unsigned one, and a double keeps its kind even when
// whole ("5.0"). -9007199254740993 lies beyond the ±2^53 range that doubles hold exactly, so
// reading it back unchanged shows the integer is not routed through a double.
TEST(FeatureContext, DumpKeepsValueKinds) {
    FeatureExtractionContext ctx;
    ctx.bind("i", std::int64_t{5});
    ctx.bind("d", 5.0);
    ctx.bind("s", std::string("half"));
    ctx.bind("b", false);
    ctx.bind("big", std::int64_t{-9007199254740993});
    const json j = ctx.toJson();
    EXPECT_TRUE(j.at("i").is_number_integer());
    EXPECT_FALSE(j.at("i").is_number_unsigned());
    EXPECT_TRUE(j.at("d").is_number_float());
    EXPECT_TRUE(j.at("s").is_string());
    EXPECT_TRUE(j.at("b").is_boolean());
    EXPECT_EQ(j.at("big").get<std::int64_t>(), -9007199254740993);
    EXPECT_EQ(j.dump(), R"({"b":false,"big":-9007199254740993,"d":5.0,"i":5,"s":"half"})");
}

// An empty context, alone or layered over an empty parent, dumps as an empty object rather than
// null.
TEST(FeatureContext, EmptyContextsDumpAsEmptyObject) {
    EXPECT_EQ(FeatureExtractionContext().toJson(), json::object());
    auto empty = std::make_shared<const FeatureExtractionContext>();
    const json layered = FeatureExtractionContext(empty).toJson();
    EXPECT_TRUE(layered.is_object());
    EXPECT_TRUE(layered.empty());
}

// The status is kept beside the message, and what() gives the same text when called through the
// std::exception base.
TEST(FeatureContext, PluginExceptionCarriesStatusAndMessage) {
    const CorvexPluginException e(2, "Workspace limit must be a nonnegative integer");
    EXPECT_STREQ(e.what(), "Workspace limit must be a nonnegative integer");
    EXPECT_EQ(e.status(), 2);
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), "Workspace limit must be a nonnegative integer");
}

} // namespace
