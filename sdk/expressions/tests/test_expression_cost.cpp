// Compiling and evaluating cost no more than linear time and memory in the input, whatever its
// shape: each test counts the work (bytes allocated, byte comparisons) at two sizes. At the deepest
// nesting that compiles, each entry point fits the stack documented for the build.
#include "tests/support/allocation_counter.hpp"
#include "tests/support/nesting_shapes.hpp"
#include "tests/support/stack_probe.hpp"

#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/expression_set.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/expressions/operators.hpp"
#include "sdk/expressions/tests/map_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvex_plugin_sdk::ingestor::jsonexpr::Array;
using corvex_plugin_sdk::ingestor::jsonexpr::compile;
using corvex_plugin_sdk::ingestor::jsonexpr::Expression;
using corvex_plugin_sdk::qev::ExpressionSet;
using corvex_plugin_sdk::ingestor::jsonexpr::Value;
using corvex_plugin_sdk::qev::VariableContext;
using corvex_test::MapSource;
using nlohmann::json;
namespace detail = corvex_plugin_sdk::ingestor::jsonexpr::detail;

// Cost per unit of input may grow by at most half between the two sizes: a cost that grows with the
// square of the input grows by the ratio of the sizes (four and more here).
void expectLinear(double smallCost, double smallSize, double largeCost, double largeSize, const std::string& what) {
    EXPECT_LE(largeCost / largeSize, 1.5 * smallCost / smallSize)
        << what << ": " << smallCost << " at size " << smallSize << ", " << largeCost << " at size " << largeSize;
}

// `depth` arrays, each of 255 integers and the next one.
json nestedConstantArrays(int depth) {
    json level = json::array();
    for (int d = 0; d < depth; ++d) {
        json outer = json::array();
        for (int i = 0; i < 255; ++i) outer.push_back(i);
        outer.push_back(std::move(level));
        level = std::move(outer);
    }
    return level;
}

TEST(EvaluationCost, NestedConstantArraysAreHeldOnce) {
    const auto compiledBytes = [](int depth) {
        const json expression = {{"==", json::array({nestedConstantArrays(depth), 1})}};
        return static_cast<double>(
            corvex_test::allocationsOf([&] { (void)compile<VariableContext>(expression); }).bytes);
    };
    expectLinear(compiledBytes(10), 10, compiledBytes(60), 60, "compile");

    // The folded value is still whole at every level, whether read in place or evaluated.
    const json two = nestedConstantArrays(2);
    Array innerLevel(256, Value(Array{}));
    for (std::size_t i = 0; i < 255; ++i) innerLevel[i] = Value(static_cast<int>(i));
    Array outer = innerLevel;
    outer[255] = Value(std::move(innerLevel));
    const MapSource source;
    EXPECT_TRUE(compile<VariableContext>(two).root->eval(source) == Value(outer));
    EXPECT_TRUE(compile<VariableContext>({{"==", json::array({two, two})}}).root->eval(source) == Value(true));
    EXPECT_TRUE(compile<VariableContext>({{"in", json::array({two[255], two})}}).root->eval(source) == Value(true));
}

TEST(EvaluationCost, StringSearchComparesLinearly) {
    const auto comparisons = [](std::size_t n) {
        // The worst case of a plain search: the pattern matches all but its last byte everywhere.
        const std::string pattern = std::string(n, 'a') + "b";
        const std::string text(2 * n, 'a');
        std::size_t count = 0;
        const bool found = detail::containsText(text, pattern, [&count](char x, char y) {
            ++count;
            return x == y;
        });
        EXPECT_FALSE(found);
        EXPECT_LE(count, 2 * (text.size() + pattern.size()));
        return static_cast<double>(count);
    };
    expectLinear(comparisons(500), 1500, comparisons(8000), 24000, "search");
}

// {"in": ["<tensor>.stride_order", ["nchw", "bshd", ...: n aliases]]}: every alias is resolved
// against the same name.
json aliasList(std::size_t n, const std::string& tensor) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(i % 2 == 0 ? "nchw" : "bshd");
    return {{"in", json::array({tensor + ".stride_order", std::move(list)})}};
}

TEST(CompileCost, LayoutAliasListsGrowLinearly) {
    // A tensor name of about 7n bytes, so that the name grows with the list.
    const auto longTensor = [](std::size_t n) { return std::string(7 * n, 't').insert(0, 1, '$'); };
    const auto bytesPerInputByte = [](const json& input) {
        const auto totals = corvex_test::allocationsOf([&] { (void)compile<VariableContext>(input); });
        return static_cast<double>(totals.bytes) / static_cast<double>(input.dump().size());
    };
    struct Family {
        const char* name;
        std::function<json(std::size_t)> make;
    };
    const Family families[] = {
        {"alias list", [&](std::size_t n) { return aliasList(n, longTensor(n)); }},
        // With a pin every alias is also checked against the tensor's rank.
        {"alias list under a rank pin",
         [&](std::size_t n) {
             const std::string tensor = longTensor(n);
             return json{{"and", json::array({json{{"==", json::array({tensor + ".rank", 4})}}, aliasList(n, tensor)})}};
         }},
    };
    for (const Family& family : families) {
        expectLinear(bytesPerInputByte(family.make(500)), 1, bytesPerInputByte(family.make(8000)), 1, family.name);
    }
}

// Every pattern of up to four bytes over {a, b} in every text of up to seven: the same answer as a
// plain search, periodic patterns and overlapping partial matches included.
TEST(EvaluationCost, StringSearchFindsWhatAPlainSearchFinds) {
    const auto allStrings = [](std::size_t maxLength) {
        std::vector<std::string> out{""};
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i].size() < maxLength) {
                out.push_back(out[i] + 'a');
                out.push_back(out[i] + 'b');
            }
        }
        return out;
    };
    for (const std::string& pattern : allStrings(4)) {
        for (const std::string& text : allStrings(7)) {
            ASSERT_EQ(detail::containsText(text, pattern), text.find(pattern) != std::string::npos)
                << "'" << pattern << "' in '" << text << "'";
        }
    }
    // Past the inline table of borders, with a match at the very end.
    const std::string pattern = std::string(100, 'a') + "b";
    EXPECT_TRUE(detail::containsText(std::string(300, 'a') + "b", pattern));
    std::string nearMisses;
    for (int i = 0; i < 3; ++i) nearMisses += std::string(99, 'a') + "b";
    EXPECT_FALSE(detail::containsText(nearMisses, pattern));
}

// `depth` levels of a pass-through operator around an array of `elements` integers and a bound
// variable; allocates the array once per evaluation, not once per level.
TEST(EvaluationCost, PassThroughOperatorsHandValuesUpOnce) {
    const char* const wrappers[] = {
        R"({"and": [X]})",
        R"({"or": [X]})",
        R"({"and": [true, X]})",
        R"({"or": [false, X]})",
        R"({"if": [true, X]})",
        R"({"?:": [false, 0, X]})",
        R"({"value_or_default": [X, 0]})",
        R"({"value_or_default": ["$missing", X]})",
        R"([X])",
    };
    const MapSource source{{"x", 7}};
    for (const std::string wrapper : wrappers) {
        const auto evaluatedBytes = [&](int depth) {
            json array = json::array({"$x"});
            for (int i = 1; i < 2000; ++i) array.push_back(i);
            const auto expression =
                compile<VariableContext>(corvex_test::nested(wrapper, static_cast<std::size_t>(depth), array.dump()));
            return static_cast<double>(
                corvex_test::allocationsOf([&] { (void)expression.root->eval(source); }).bytes);
        };
        // The input grows by a few bytes per level, the array stays: the cost must not grow by much.
        expectLinear(evaluatedBytes(10), 1, evaluatedBytes(80), 1, wrapper);
    }
}

// A lazy operator reads a constant operand in place when it needs only its truth or whether it
// resolves: evaluating these allocates nothing, whatever the arrays hold.
TEST(EvaluationCost, LazyOperatorsReadConstantOperandsInPlace) {
    const struct {
        const char* model;
        Value expected;
    } cases[] = {
        {R"({"and": [[1, [2]], [3, "text"], 0]})", 0},
        {R"({"or": [[], [null], "", 1]})", 1},
        {R"({"and": [[null], [1], 2]})", Value()},
        {R"({"if": [[1, [2]], 3, 4]})", 3},
        {R"({"?:": [[null], 3, 4]})", Value()},
        {R"({"value_or_default": [[null, [2]], 5]})", 5},
        {R"({"present": [[1, [2]], "text"]})", true},
        {R"({"present": [[1, [null]]]})", false},
        {R"({"not_present": [[1, [2]], "text"]})", false},
    };
    const MapSource source;
    for (const auto& c : cases) {
        const auto expression = compile<VariableContext>(json::parse(c.model));
        Value result;
        const auto made = corvex_test::allocationsOf([&] { result = expression.root->eval(source); });
        EXPECT_EQ(made.calls, 0u) << c.model;
        EXPECT_TRUE(result == c.expected && result.kind() == c.expected.kind()) << c.model << " gives " << result.dump();
    }
}

// A variable bound to an array, under many levels: the lookup's copy is the only one.
TEST(EvaluationCost, VariableValuePassesUpOnce) {
    Array big;
    for (int i = 0; i < 2000; ++i) big.push_back(i);
    const MapSource source{{"big", big}};
    const auto evaluatedBytes = [&](int depth) {
        json model = "$big";
        for (int d = 0; d < depth; ++d) model = {{"and", json::array({std::move(model)})}};
        const auto expression = compile<VariableContext>(model);
        return static_cast<double>(corvex_test::allocationsOf([&] { (void)expression.root->eval(source); }).bytes);
    };
    expectLinear(evaluatedBytes(10), 1, evaluatedBytes(80), 1, "variable");
}

// The stack each entry point needs at the depth limit, as the README's "Stack" table gives it: the
// deepest over every shape, in KiB, for the Release and the sanitizer build.
constexpr corvex_test::StackFigures kCompileStack{168, 876};
constexpr corvex_test::StackFigures kEvaluateStack{84, 408};
constexpr corvex_test::StackFigures kDestroyStack{12, 172};
constexpr corvex_test::StackFigures kExpressionSetStack{108, 752};

// Compiling, evaluating (the result's destruction included) and destroying the tree, for every
// shape as deep as it compiles.
TEST(ExpressionStack, DepthLimitFitsTheDocumentedStack) {
    const MapSource source{{"x", 7}, {"y", 1}, {"t.rank", 4}, {"t.stride_order", Array{3, 2, 1, 0}}};
    corvex_test::StackBudget compiling("jsonexpr::compile", kCompileStack);
    corvex_test::StackBudget evaluating("root->eval(source)", kEvaluateStack);
    corvex_test::StackBudget destroying("destroying the tree", kDestroyStack);
    for (const corvex_test::DeepestExpression& deepest : corvex_test::deepestCompiledExpressions()) {
        Expression<VariableContext> expression;
        compiling.run(deepest.shape, [&] { expression = compile<VariableContext>(deepest.expression); });
        evaluating.run(deepest.shape, [&] { (void)expression.root->eval(source); });
        destroying.run(deepest.shape, [&] { expression.root.reset(); });
    }
    EXPECT_TRUE(compiling.fits());
    EXPECT_TRUE(evaluating.fits());
    EXPECT_TRUE(destroying.fits());
    EXPECT_FALSE(corvex_test::compiles(corvex_test::nested(R"({"!": X})", 257, R"("$x")")));
}

// A set takes 64 levels of operators at most but 256 of nesting: each shape as deep as the set
// takes it, then arrays around the leaf down to the nesting limit.
TEST(ExpressionStack, ExpressionSetFitsTheDocumentedStack) {
    using corvex_test::deepestAccepted;
    using corvex_test::nested;
    corvex_test::StackBudget building("qev::ExpressionSet construction", kExpressionSetStack);
    const auto accepts = [](const json& model) {
        return corvex_test::takesNesting([&] { ExpressionSet set(std::vector<json>{model}); });
    };
    for (const std::string& wrapper : corvex_test::nestingWrappers()) {
        for (const std::string& leaf : corvex_test::nestingLeaves()) {
            const std::size_t levels = deepestAccepted([&](std::size_t n) { return accepts(nested(wrapper, n, leaf)); });
            const auto around = [&](std::size_t arrays) { return nested(wrapper, levels, nested("[X]", arrays, leaf).dump()); };
            const std::size_t arrays = deepestAccepted([&](std::size_t n) { return accepts(around(n)); });
            const std::vector<json> models{around(arrays)};
            std::optional<ExpressionSet> set;
            building.run(wrapper + " x" + std::to_string(levels) + " around [X] x" + std::to_string(arrays) + " around " + leaf,
                         [&] { set.emplace(models); });
        }
    }
    EXPECT_TRUE(building.fits());
}

} // namespace
