/*
 * Tests the JSON expression compiler for VariableContext: how strings become variables or
 * literals, how operator arguments are read, the exact error texts, the expansion of layout
 * aliases into stride-order arrays under rank pins, the nesting limit, the order of the variable
 * walk and the alias table. The helpers compile parsed text, copy variable names into vectors,
 * turn a compile error into its message, and build deep inputs by moving each level into the next.
 * Alias tests compare an expression against a reference spelled with explicit arrays. Both are
 * evaluated on one MapSource, and their variable walks are compared too.
 */
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/expressions/tests/map_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using corvex_plugin_sdk::ingestor::jsonexpr::Array;
using corvex_plugin_sdk::ingestor::jsonexpr::checkExpressionDepth;
using corvex_plugin_sdk::ingestor::jsonexpr::compile;
using corvex_plugin_sdk::ingestor::jsonexpr::Expression;
using corvex_plugin_sdk::ingestor::jsonexpr::JsonExpressionCompileError;
using corvex_plugin_sdk::ingestor::jsonexpr::referencesVariableRoot;
using corvex_plugin_sdk::ingestor::jsonexpr::Value;
using corvex_plugin_sdk::qev::VariableContext;
using corvex_test::MapSource;
using nlohmann::json;
namespace detail = corvex_plugin_sdk::ingestor::jsonexpr::detail;

using Expr = Expression<VariableContext>;

// json::parse throws on malformed text, so a typo in a test string fails the test with a parse
// error, not a compile error.
Expr compileText(const std::string& text) { return compile<VariableContext>(json::parse(text)); }

// Copying the range into a vector lets EXPECT_EQ compare both order and repeated names.
std::vector<std::string> variablesOf(const Expr& e) {
    std::vector<std::string> out;
    for (const std::string& name : e.variables()) out.push_back(name);
    return out;
}

// Yields the compiler's message, or "<compiled>" when compile succeeds. Any other exception type
// is not caught and fails the test.
std::string compileError(const json& j) {
    try {
        compile<VariableContext>(j);
    } catch (const JsonExpressionCompileError& e) {
        return e.what();
    }
    return "<compiled>";
}

// Wraps a literal in `levels` objects {op: ...}, moving rather than copying so deep inputs stay cheap.
json nestObjects(std::size_t levels, const char* op, json inner = json(1)) {
    // Each pass makes the current value the only member of a new object. For example, levels 2
    // with "!" gives {"!": {"!": 1}}. Moving keeps the cost linear, even at 200000 levels.
    for (std::size_t i = 0; i < levels; ++i) {
        json outer = json::object();
        outer[op] = std::move(inner);
        inner = std::move(outer);
    }
    return inner;
}

// Same as nestObjects but with one-element arrays. For example, levels 2 gives [[1]].
json nestArrays(std::size_t levels) {
    json inner = 1;
    for (std::size_t i = 0; i < levels; ++i) {
        json outer = json::array();
        outer.push_back(std::move(inner));
        inner = std::move(outer);
    }
    return inner;
}

// The exact text expected for any object whose key is "var", whatever its argument.
const std::string kVarMessage =
    "the 'var' operator is not supported; write a variable as a sigil-prefixed string (\"$path\"), and use "
    "'value_or_default' for a fallback";
// Aliases in table order. HelperTables checks that knownLayoutAliases() produces this same string.
const std::string kAliasList = "nchw, nhwc, ncdhw, ndhwc, bhsd, bshd, mk, km, bmk, bkm";

// A single "$" marks a variable, and the name is stored without it. "$$" escapes to a literal that
// starts with one "$".
TEST(Compiler, StringsBecomeVariablesOrLiterals) {
    const Expr var = compileText(R"("$graph.flops")");
    ASSERT_NE(var.root->variable(), nullptr);
    EXPECT_EQ(*var.root->variable(), "graph.flops");

    // One source for every literal, so that the check of its lookups below covers them all.
    const MapSource source;
    const std::pair<const char*, const char*> literals[] = {{R"("$$x")", "$x"}, {R"("$$")", "$"}, {R"("")", ""}, {R"("abc")", "abc"}};
    for (const auto& [text, expected] : literals) {
        const Expr e = compileText(text);
        EXPECT_EQ(e.root->variable(), nullptr) << text;
        // Evaluating a literal gives its text after unescaping, for example "$$x" gives "$x".
        EXPECT_TRUE(e.root->eval(source) == Value(expected)) << text;
    }
    // No lookup was recorded, so none of these literals consulted the data source when evaluated.
    EXPECT_TRUE(source.lookups.empty());
}

TEST(Compiler, ScalarLiterals) {
    const MapSource source;
    // Both ends of int64_t compile to exact integers and do not go through double.
    EXPECT_EQ(compileText("9223372036854775807").root->eval(source).as<std::int64_t>(), INT64_MAX);
    EXPECT_EQ(compileText("-9223372036854775808").root->eval(source).as<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(compileText("2.0").root->eval(source).kind(), Value::kDouble);
    EXPECT_EQ(compileText("true").root->eval(source).kind(), Value::kBool);
    EXPECT_TRUE(compileText("null").root->eval(source).isNull());
    EXPECT_EQ(compileText("[]").root->eval(source).dump(), "[]");
    // 2^63 fits uint64_t but not int64_t, so an unsigned literal of that size is rejected, not
    // wrapped.
    EXPECT_EQ(compileError(json(std::uint64_t{9223372036854775808u})), "unsigned integer literal exceeds int64_t range");
    // A binary value is not rejected; compile returns normally.
    EXPECT_EQ(compileError(json::binary({1, 2})), "<compiled>");  // any other kind is a null literal
}

// A non-array argument counts as a single argument, so {"!": true} and {"!": [true]} agree.
TEST(Compiler, ArgumentForms) {
    const MapSource source;
    EXPECT_TRUE(compileText(R"({"+": [1, 2]})").root->eval(source) == Value(3));
    EXPECT_TRUE(compileText(R"({"!": true})").root->eval(source) == Value(false));
    EXPECT_TRUE(compileText(R"({"!": [true]})").root->eval(source) == Value(false));
    // An empty array means no arguments, and "+" of none evaluates to 0.
    EXPECT_TRUE(compileText(R"({"+": []})").root->eval(source) == Value(0));
    // An array meant as a single argument must be wrapped once more.
    EXPECT_TRUE(compileText(R"({"!!": [[]]})").root->eval(source) == Value(false));
    // "<" accepts three arguments here, while ErrorMessages shows ">" rejecting three and "<"
    // rejecting four.
    EXPECT_TRUE(compileText(R"({"<": [1, 2, 3]})").root->eval(source) == Value(true));
}

// Each input is paired with the full message it must produce, so changing any wording breaks these
// cases.
TEST(Compiler, ErrorMessages) {
    const std::pair<const char*, std::string> cases[] = {
        {R"("$")", "a bare variable is unsupported"},
        {R"(["a", "$"])", "a bare variable is unsupported"},
        {R"({"-": []})", "operator '-' got wrong argument count: 0"},
        {R"({">": [1, 2, 3]})", "operator '>' got wrong argument count: 3"},
        {R"({"<": [1, 2, 3, 4]})", "operator '<' got wrong argument count: 4"},
        {R"({"!": []})", "operator '!' got wrong argument count: 0"},
        {R"({"value_or_default": 1})", "operator 'value_or_default' got wrong argument count: 1"},
        {R"({"if": [true]})", "operator 'if' got wrong argument count: 1"},
        {R"({})", "expression object must have exactly one operator key"},
        {R"({"+": 1, "-": 1})", "expression object must have exactly one operator key"},
        {R"({"var": "x"})", kVarMessage},
        {R"({"AND": [true]})", "unrecognized operation: AND"},
        {R"({"": 1})", "unrecognized operation: "},
        {R"({"+": [{"foo": 1}]})", "unrecognized operation: foo"},
        // Arguments are compiled before the count is checked.
        {R"({">": [1, 2, {"bar": 1}]})", "unrecognized operation: bar"},
        {R"({"==": ["$t.stride_order", "NCHW"]})",
         "unknown layout alias 'NCHW' compared against $t.stride_order; expected an integer array or one of: " + kAliasList},
        {R"({"==": ["$t.stride_order", ""]})",
         "unknown layout alias '' compared against $t.stride_order; expected an integer array or one of: " + kAliasList},
        {R"({"in": ["$t.stride_order", ["nchw", "nchwcc"]]})",
         "unknown layout alias 'nchwcc' compared against $t.stride_order; expected an integer array or one of: " + kAliasList},
        {R"({"and": [{"==": ["$t.rank", 5]}, {"==": ["$t.stride_order", "nchw"]}]})",
         "layout alias 'nchw' is rank 4, but the expression pins $t.stride_order to rank 5"},
        {R"({"and": [{"==": [5, "$t.rank"]}, {"==": ["$t.stride_order", "nchw"]}]})",
         "layout alias 'nchw' is rank 4, but the expression pins $t.stride_order to rank 5"},
        {R"({"and": [{"==": ["$t.rank", -1]}, {"!=": ["mk", "$t.stride_order"]}]})",
         "layout alias 'mk' is rank 2, but the expression pins $t.stride_order to rank -1"},
        // The first pin for a tensor wins.
        {R"({"and": [{"==": ["$t.rank", 3]}, {"==": ["$t.rank", 4]}, {"==": ["$t.stride_order", "nchw"]}]})",
         "layout alias 'nchw' is rank 4, but the expression pins $t.stride_order to rank 3"},
        {R"({"and": [{"and": {"==": ["$g.t[0].rank", 2]}}, {"in": ["$g.t[0].stride_order", ["bmk"]]}]})",
         "layout alias 'bmk' is rank 3, but the expression pins $g.t[0].stride_order to rank 2"},
        // A list shares one pin; its first failing alias names the error, whichever the kind.
        {R"({"and": [{"==": ["$t.rank", 4]}, {"in": ["$t.stride_order", ["nchw", "$u", "mk", "NCHW"]]}]})",
         "layout alias 'mk' is rank 2, but the expression pins $t.stride_order to rank 4"},
        {R"({"and": [{"==": ["$t.rank", 2]}, {"in": ["$t.stride_order", ["NCHW", "nchw"]]}]})",
         "unknown layout alias 'NCHW' compared against $t.stride_order; expected an integer array or one of: " + kAliasList},
    };
    // Messages are compared whole, not by prefix.
    for (const auto& [text, message] : cases) EXPECT_EQ(compileError(json::parse(text)), message) << text;
}

// Each alias form must behave exactly like the form written with its stride-order array. This
// holds also where a rank pin would conflict but does not apply, such as under "or", "if", on
// another tensor, or with a non-integer pin.
TEST(Compiler, LayoutAliasesExpandToStrideOrders) {
    struct Case {
        const char* text;
        const char* equivalent;
    };
    const Case cases[] = {
        {R"({"==": ["$t.stride_order", "nhwc"]})", R"({"==": ["$t.stride_order", [3, 0, 2, 1]]})"},
        {R"({"==": ["nhwc", "$t.stride_order"]})", R"({"==": [[3, 0, 2, 1], "$t.stride_order"]})"},
        {R"({"!=": ["$t.stride_order", "mk"]})", R"({"!=": ["$t.stride_order", [1, 0]]})"},
        {R"({"in": ["$t.stride_order", ["nchw", "nhwc", "$u"]]})",
         R"({"in": ["$t.stride_order", [[3, 2, 1, 0], [3, 0, 2, 1], "$u"]]})"},
        {R"({"and": [{"==": ["$t.rank", 4]}, {"in": ["$t.stride_order", ["bshd", "$u", "nhwc"]]}]})",
         R"({"and": [{"==": ["$t.rank", 4]}, {"in": ["$t.stride_order", [[3, 1, 2, 0], "$u", [3, 0, 2, 1]]]}]})"},
        {R"({"==": ["$t.stride_order", "ndhwc"]})", R"({"==": ["$t.stride_order", [4, 0, 3, 2, 1]]})"},
        {R"({"==": ["$t.stride_order", "bkm"]})", R"({"==": ["$t.stride_order", [2, 0, 1]]})"},
        {R"({"and": [{"==": ["$t.rank", 4.0]}, {"==": ["$t.stride_order", "nchw"]}]})",
         R"({"and": [{"==": ["$t.rank", 4.0]}, {"==": ["$t.stride_order", [3, 2, 1, 0]]}]})"},
        // Pins are only collected through "and"; a pin on another tensor does not apply.
        {R"({"or": [{"==": ["$t.rank", 5]}, {"==": ["$t.stride_order", "nchw"]}]})",
         R"({"or": [{"==": ["$t.rank", 5]}, {"==": ["$t.stride_order", [3, 2, 1, 0]]}]})"},
        {R"({"if": [{"==": ["$t.rank", 5]}, {"==": ["$t.stride_order", "nchw"]}]})",
         R"({"if": [{"==": ["$t.rank", 5]}, {"==": ["$t.stride_order", [3, 2, 1, 0]]}]})"},
        {R"({"and": [{"==": ["$u.rank", 5]}, {"==": ["$t.stride_order", "nchw"]}]})",
         R"({"and": [{"==": ["$u.rank", 5]}, {"==": ["$t.stride_order", [3, 2, 1, 0]]}]})"},
        // Strings, bools and out-of-range numbers do not pin.
        {R"({"and": [{"==": ["$t.rank", "5"]}, {"==": ["$t.stride_order", "nchw"]}]})",
         R"({"and": [{"==": ["$t.rank", "5"]}, {"==": ["$t.stride_order", [3, 2, 1, 0]]}]})"},
        {R"({"and": [{"==": ["$t.rank", 5.5]}, {"==": ["$t.stride_order", "nchw"]}]})",
         R"({"and": [{"==": ["$t.rank", 5.5]}, {"==": ["$t.stride_order", [3, 2, 1, 0]]}]})"},
        {R"({"and": [{"==": ["$t.rank", 1e17]}, {"==": ["$t.stride_order", "nchw"]}]})",
         R"({"and": [{"==": ["$t.rank", 1e17]}, {"==": ["$t.stride_order", [3, 2, 1, 0]]}]})"},
    };
    for (const Case& c : cases) {
        const Expr e = compileText(c.text);
        const Expr reference = compileText(c.equivalent);
        // Same value against the same data, and the same variable walk.
        MapSource probe{{"t.stride_order", Array{3, 2, 1, 0}}, {"t.rank", 4}, {"u", Array{1, 0}}};
        // Evaluation must give the same value, so each alias maps to the stated array.
        EXPECT_TRUE(e.root->eval(probe) == reference.root->eval(probe)) << c.text;
        // The variable walks must also match: expansion neither adds nor drops a reference, and
        // "$u" keeps its place inside an "in" list.
        EXPECT_EQ(variablesOf(e), variablesOf(reference)) << c.text;
    }
}

// Each entry is a place where a string stays a literal. The ones using "NCHW", an unknown alias,
// still compile, which shows no alias lookup happened there.
TEST(Compiler, AliasesAreRecognisedOnlyInTheirPlaces) {
    const MapSource source{{"t.stride_order", "nchw"}, {"order", "nchw"}};
    const char* literalKept[] = {
        R"({"<": ["$t.stride_order", "nchw"]})",       // not an equality
        R"({"==": ["$order", "nchw"]})",               // no ".stride_order" suffix
        R"({"in": ["nchw", "$t.stride_order"]})",      // variable in second place
        R"({"==": ["$t.stride_order", "$$nchw"]})",    // "$$" is not a candidate
        R"({"==": ["$.stride_order", "NCHW"]})",       // 14 characters: not a stride-order variable
    };
    // The last entry marks the length threshold: "$.stride_order" is 14 characters and is left
    // alone, while "$x.stride_order", at 15, is treated as a stride-order variable.
    for (const char* text : literalKept) EXPECT_NO_THROW(compileText(text)) << text;
    // Since "$order" lacks the suffix, "nchw" is compared as a plain string and matches the
    // source's string value.
    EXPECT_TRUE(compileText(R"({"==": ["$order", "nchw"]})").root->eval(source) == Value(true));
    // 15 characters is long enough.
    EXPECT_EQ(compileError(json::parse(R"({"==": ["$x.stride_order", "NCHW"]})")).substr(0, 22), "unknown layout alias '");
}

// compile takes its input by const reference, and expansion must leave the caller's JSON exactly
// as it was.
TEST(Compiler, InputIsNotModified) {
    const json input = json::parse(R"({"==": ["$t.stride_order", "nhwc"]})");
    const json before = input;
    compile<VariableContext>(input);
    EXPECT_EQ(input, before);
}

TEST(Compiler, NestingLimit) {
    // The limit itself is accepted; one level more is the first rejected depth.
    EXPECT_NO_THROW(checkExpressionDepth(256));
    EXPECT_NO_THROW(compile<VariableContext>(nestObjects(256, "!")));
    EXPECT_EQ(compileError(nestObjects(257, "!")), "expression nests deeper than the limit of 256");
    EXPECT_NO_THROW(compile<VariableContext>(nestArrays(256)));
    EXPECT_EQ(compileError(nestArrays(257)), "expression nests deeper than the limit of 256");
    // The rank-pin walk through "and" meets the limit as well.
    EXPECT_EQ(compileError(nestObjects(257, "and")), "expression nests deeper than the limit of 256");
    // Far beyond the limit: the nesting error, not a stack overflow.
    EXPECT_EQ(compileError(nestObjects(200000, "!")), "expression nests deeper than the limit of 256");
    // At 200000 levels the same message is expected, so depth must be caught on the way down
    // before deep recursion exhausts the stack.
    EXPECT_EQ(compileError(nestArrays(200000)), "expression nests deeper than the limit of 256");
    EXPECT_EQ(compileError(nestObjects(200000, "and")), "expression nests deeper than the limit of 256");
}

// Without an alias the input is compiled as it is; the alias walk's depth checks still come first.
TEST(Compiler, AliasWalkWithoutAliases) {
    // These cover inputs with an alias in an expandable place and inputs without one, including
    // escaped strings, nested arrays, wrong operators and wrong argument counts.
    const char* texts[] = {
        R"({"==": ["$t.stride_order", "nhwc"]})",
        R"({"!=": ["mk", "$t.stride_order"]})",
        R"({"in": ["$t.stride_order", [[1, 0], "km"]]})",
        R"([1, {"+": [2, {"==": ["$t.stride_order", "bmk"]}]}])",
        R"({"a": 1, "b": {"==": ["$t.stride_order", "ncdhw"]}})",
        R"({"==": ["$t.stride_order", "$$nchw"]})",
        R"({"==": ["$t.stride_order", ["nchw"]]})",
        R"({"in": ["$t.stride_order", ["$u", [1, 0]]]})",
        R"({"in": ["nchw", "$t.stride_order"]})",
        R"({"<": ["$t.stride_order", "nchw"]})",
        R"({"==": ["$t.stride_order", "nchw", 1]})",
        R"({"+": [1, "nchw"]})",
    };
    for (const char* text : texts) {
        const json input = json::parse(text);
        // hasLayoutAlias must be true exactly when expansion with no pins changes the JSON. Then a
        // false answer lets compile skip expansion without changing the result.
        EXPECT_EQ(detail::hasLayoutAlias(input, 0), detail::expandLayoutAliases(input, {}, 0) != input) << text;
    }

    // This object has two keys, so it is not a valid operator, yet the depth check runs first: at
    // 257 arrays the nesting error wins.
    json deepMember = json::object();
    deepMember["a"] = nestArrays(257);  // an argument array adds no level
    deepMember["b"] = 1;
    EXPECT_EQ(compileError(deepMember), "expression nests deeper than the limit of 256");
    // At 256 arrays the depth passes, and only then does the two-key rule produce its error.
    deepMember["a"] = nestArrays(256);
    EXPECT_EQ(compileError(deepMember), "expression object must have exactly one operator key");

    // With the list of an "in" counted as two levels, 255 nested arrays inside one list element go
    // over the limit.
    json deepList = json::object();  // the list of an "in" on a stride order counts two levels
    deepList["in"] = json::array({"$t.stride_order", json::array({nestArrays(255)})});
    deepList["x"] = 1;
    EXPECT_EQ(compileError(deepList), "expression nests deeper than the limit of 256");
    // One level fewer fits, so the reported error falls back to the two-key rule.
    deepList["in"][1][0] = nestArrays(254);
    EXPECT_EQ(compileError(deepList), "expression object must have exactly one operator key");
}

// Expansion applies inside an argument array, while a bare "nchw" argument is left as is because
// it does not sit in a stride-order comparison.
TEST(Compiler, ExpandOperatorValue) {
    const json arguments = json::parse(R"(["nchw", {"==": ["$t.stride_order", "mk"]}])");
    EXPECT_EQ(detail::expandOperatorValue(arguments, {}, 0), json::parse(R"(["nchw", {"==": ["$t.stride_order", [1, 0]]}])"));
    // A lone string argument is returned unchanged.
    EXPECT_EQ(detail::expandOperatorValue(json("mk"), {}, 0), json("mk"));
    // Elements and a single argument sit one level below the operator, the array adds none.
    EXPECT_NO_THROW(detail::expandOperatorValue(json::array({1}), {}, 255));
    EXPECT_THROW(detail::expandOperatorValue(json::array({1}), {}, 256), JsonExpressionCompileError);
    // An empty array has no element to go one level deeper, so it passes even at the limit.
    EXPECT_NO_THROW(detail::expandOperatorValue(json::array(), {}, 256));
    // A scalar single argument also counts one level below the operator and fails at 256.
    EXPECT_THROW(detail::expandOperatorValue(json(1), {}, 256), JsonExpressionCompileError);
}

// Variables come out in pre-order, left to right through nested arrays and single arguments, with
// repeats kept: "$a" appears twice.
TEST(Compiler, VariableWalkIsPreOrderLeftToRight) {
    const Expr e = compileText(R"({"+": ["$a", {"*": ["$b", "$a", ["$c", {"!": "$d"}]]}, "$e"]})");
    EXPECT_EQ(variablesOf(e), (std::vector<std::string>{"a", "b", "a", "c", "d", "e"}));
    EXPECT_TRUE(variablesOf(compileText(R"({"+": [1, 2]})")).empty());
    // A default-constructed expression has no root, and its walk is empty, not an error.
    const Expr empty;
    EXPECT_TRUE(variablesOf(empty).empty());
}

// A root matches when the name follows "$" and ends there or is followed by "." or "[".
TEST(Compiler, ReferencesVariableRoot) {
    for (const char* text : {R"("$kernel")", R"("$kernel.tile")", R"("$kernel[0]")", R"({"+": [1, "$kernel.x"]})"}) {
        EXPECT_TRUE(referencesVariableRoot(compileText(text), "kernel")) << text;
    }
    // "kernels" only starts with "kernel", "$$kernel" is a literal, and in "$graph.kernel" the
    // root is graph, so none of these match.
    for (const char* text : {R"("$kernels.x")", R"({"+": [1, 2]})", R"("$$kernel")", R"("$graph.kernel")"}) {
        EXPECT_FALSE(referencesVariableRoot(compileText(text), "kernel")) << text;
    }
}

// tensorKey drops the sigil and a trailing ".rank" or ".stride_order", so a rank pin and a
// stride-order variable on the same tensor share one key. A name with neither suffix keeps its
// full text.
TEST(Compiler, HelperTables) {
    EXPECT_EQ(detail::knownLayoutAliases(), kAliasList);
    EXPECT_EQ(detail::tensorKey("$graph.tensors[0].rank"), "graph.tensors[0]");
    EXPECT_EQ(detail::tensorKey("$graph.tensors[0].stride_order"), "graph.tensors[0]");
    EXPECT_EQ(detail::tensorKey("$rank"), "rank");
    // Lookup is by exact name, so a known alias with an extra letter is not found.
    EXPECT_EQ(detail::lookupLayoutAlias("ncdhwx"), nullptr);
    ASSERT_NE(detail::lookupLayoutAlias("bshd"), nullptr);
    EXPECT_EQ(detail::lookupLayoutAlias("bshd")->rank, 4u);

    // Every row; a name has one letter per dimension, and entries past the rank are 0.
    const std::pair<const char*, std::array<std::size_t, 5>> rows[] = {
        {"nchw", {3, 2, 1, 0}}, {"nhwc", {3, 0, 2, 1}}, {"ncdhw", {4, 3, 2, 1, 0}}, {"ndhwc", {4, 0, 3, 2, 1}},
        {"bhsd", {3, 2, 1, 0}}, {"bshd", {3, 1, 2, 0}}, {"mk", {1, 0}},             {"km", {0, 1}},
        {"bmk", {2, 1, 0}},     {"bkm", {2, 0, 1}},
    };
    // The size check first ensures the table has no row beyond those listed, so the loop covers
    // all of them.
    ASSERT_EQ(detail::LAYOUT_ALIAS_TABLE.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const detail::LayoutAlias& row = detail::LAYOUT_ALIAS_TABLE[i];
        EXPECT_EQ(row.name, rows[i].first);
        // Each row's rank must equal the length of its name, for example "ncdhw" has rank 5.
        EXPECT_EQ(row.rank, std::string_view(rows[i].first).size()) << row.name;
        // strideOrder holds five entries, so rows of lower rank are compared with their unused
        // tail set to 0.
        EXPECT_EQ(row.strideOrder, rows[i].second) << row.name;
    }
}

} // namespace
