/*
 * Tests that ExpressionSet enforces its construction bounds: how many expressions, how long a
 * string, how deep the nesting and how many JSON values in total. It also covers the rewriting of
 * the rank and shape shorthands into variable references, the per-entry variable lists, direct
 * references and kernel-use flags, and the sharing of compiled data between copies. Most checks go
 * through setError, which builds a set and reduces the outcome to one string: the message of the
 * JsonLogicError thrown, or "<built>" when construction succeeds. The tests use only construction,
 * compiled(), variables() and the static lower().
 */
#include "sdk/expressions/expression_set.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvex_plugin_sdk::qev::ExpressionSet;
using corvex_plugin_sdk::qev::JsonLogicError;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Only JsonLogicError is caught, so any other exception escapes and fails the calling test. The
// set is also destroyed inside the try block, so an error thrown while tearing it down would be
// reported the same way.
std::string setError(const std::vector<json>& list) {
    try {
        ExpressionSet set(list);
    } catch (const JsonLogicError& e) {
        return e.what();
    }
    return "<built>";
}

// Wraps one parsed text in a list of its own. Malformed text makes json::parse throw its own
// exception, which setError does not catch.
std::string setError(const char* text) { return setError(std::vector<json>{json::parse(text)}); }

// Wraps `inner` in `levels` objects of the form {"!": ...}, each adding one operator level. For
// example, levels 2 gives {"!": {"!": 1}} and levels 0 returns `inner` itself. The tree is built
// from the inside out by moves, so the growing value is never copied.
json nestObjects(std::size_t levels, json inner = json(1)) {
    for (std::size_t i = 0; i < levels; ++i) {
        json outer = json::object();
        outer["!"] = std::move(inner);
        inner = std::move(outer);
    }
    return inner;
}

// An expression of exactly n JSON values: {"+": [1, 1, ...]} counts the object, its argument array
// and each element.
json valuesExpression(std::size_t n) {
    // The n - 2 elements plus the argument array and the object make n values. For example, n =
    // 65536 gives 65534 ones. Writing i + 2 < n keeps the unsigned test from wrapping when n is
    // below 2; such an n still yields two values.
    json args = json::array();
    for (std::size_t i = 0; i + 2 < n; ++i) args.push_back(1);
    json out = json::object();
    out["+"] = std::move(args);
    return out;
}

// Depth failures and value-count failures share this one message.
const std::string kBound = "Descriptor expression exceeds the depth or input-size bound";

// An empty list builds with no entries, and 16384 expressions is the most accepted. The appended
// null would on its own give "Unsupported descriptor expression type", so seeing the count message
// shows the count is checked before any entry.
TEST(ExpressionSet, CountBound) {
    EXPECT_TRUE(ExpressionSet(std::vector<json>{}).compiled()->entries.empty());
    std::vector<json> list(16384, json(1));
    EXPECT_EQ(ExpressionSet(list).compiled()->entries.size(), 16384u);
    list.push_back(json(nullptr));  // never examined: the count is refused first
    EXPECT_EQ(setError(list), "Too many descriptor expressions");
}

// Only a null that is a whole entry is refused. The two literal entries read no variables, and the
// third lists its variable with the sigil kept.
TEST(ExpressionSet, NullExpressionIsRefusedNestedNullIsNot) {
    EXPECT_EQ(setError(std::vector<json>{json(1), json(nullptr)}), "Unsupported descriptor expression type");
    const ExpressionSet set(std::vector<json>{json(5), json("text"), json::parse(R"({"==": ["$x", null]})")});
    EXPECT_EQ(set.variables(2), Strings{"$x"});
    EXPECT_TRUE(set.variables(0).empty());
}

// 65536 bytes is the longest string accepted. One byte more is refused both as a whole entry and
// inside an operator's argument array.
TEST(ExpressionSet, StringSizeBound) {
    EXPECT_EQ(setError(std::vector<json>{json(std::string(65536, 'a'))}), "<built>");
    EXPECT_EQ(setError(std::vector<json>{json(std::string(65537, 'a'))}), "Expression string exceeds size bound");
    json nested = json::object();
    nested["in"] = json::array({"x", std::string(65537, 'b')});
    EXPECT_EQ(setError(std::vector<json>{nested}), "Expression string exceeds size bound");
}

// 64 nested operator objects are accepted and 65 are refused. Bare arrays may go to 256 levels,
// far past the operator limit, and the 257th is refused.
TEST(ExpressionSet, DepthBounds) {
    EXPECT_EQ(setError(std::vector<json>{nestObjects(64)}), "<built>");
    EXPECT_EQ(setError(std::vector<json>{nestObjects(65)}), kBound);
    // Arrays count toward the nesting depth only.
    json arrays = 1;
    const auto wrap = [&arrays] {
        json outer = json::array();
        outer.push_back(std::move(arrays));
        arrays = std::move(outer);
    };
    for (int i = 0; i < 256; ++i) wrap();
    EXPECT_EQ(setError(std::vector<json>{arrays}), "<built>");
    wrap();
    EXPECT_EQ(setError(std::vector<json>{arrays}), kBound);
    // Far beyond every limit: the bound, not a stack overflow (moved in: a copy would recurse).
    std::vector<json> deep;
    deep.push_back(nestObjects(200000));
    EXPECT_EQ(setError(deep), kBound);
}

TEST(ExpressionSet, ValueBudgetIsSharedByTheList) {
    // The budget is 65536 values over the whole list. For example, two entries of 40000 each total
    // 80000 and are refused, although either alone builds. Likewise 65535 + 1 = 65536 builds, and
    // one more entry of a single value makes 65537.
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(65536)}), "<built>");
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(65537)}), kBound);
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(40000)}), "<built>");
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(40000), valuesExpression(40000)}), kBound);
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(65535), json(1)}), "<built>");
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(65535), json(1), json(1)}), kBound);
    // An operator's argument array is counted, and checked, even when it is empty.
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(65534), json::parse(R"({"+": []})")}), "<built>");
    // An empty {"+": []} is two values, an object and an array: 65534 + 2 fits the budget exactly,
    // while 65535 + 2 exceeds it by one.
    EXPECT_EQ(setError(std::vector<json>{valuesExpression(65535), json::parse(R"({"+": []})")}), kBound);
}

TEST(ExpressionSet, ShorthandsAndVariableLists) {
    // `variables` lists the entry's references in order of appearance, duplicates kept.
    // `directReference` holds the single reference when the whole entry is one variable, rank or
    // shape shorthand, and is empty otherwise.
    struct Case {
        const char* text;
        Strings variables;
        const char* directReference;
    };
    // A "$$" prefix makes a literal string that reads no variable. Shape indices up to 1024 are
    // accepted, and a shorthand nested under another operator still adds its reference to the
    // list.
    const Case cases[] = {
        {R"({"rank": "$t"})", {"$t.rank"}, "$t.rank"},
        {R"({"rank": ["$t"]})", {"$t.rank"}, "$t.rank"},
        {R"({"shape": ["$t", 1]})", {"$t.dims[1]"}, "$t.dims[1]"},
        {R"({"shape": ["$t", 1024]})", {"$t.dims[1024]"}, "$t.dims[1024]"},
        {R"({"shape": ["$t", 0]})", {"$t.dims[0]"}, "$t.dims[0]"},
        {R"({"+": [{"shape": ["$t", 0]}, {"rank": "$t"}]})", {"$t.dims[0]", "$t.rank"}, ""},
        {R"({"+": ["$a", {"*": ["$b", "$a"]}]})", {"$a", "$b", "$a"}, ""},
        {R"("$graph.flops")", {"$graph.flops"}, "$graph.flops"},
        {R"("$$literal")", {}, ""},
        {R"({"!": {"present": {"rank": "$x"}}})", {"$x.rank"}, ""},
    };
    // Each case is built as a set of its own, so its expression is always entry 0.
    for (const Case& c : cases) {
        const ExpressionSet set(std::vector<json>{json::parse(c.text)});
        EXPECT_EQ(set.variables(0), c.variables) << c.text;
        EXPECT_EQ(set.compiled()->entries.at(0).directReference, c.directReference) << c.text;
    }
}

TEST(ExpressionSet, ShorthandAndCompileErrors) {
    // rank takes one tensor reference, either as a bare string or in a one-element array; shape
    // takes exactly an array of a reference and an index. 1025 is the first index refused, and any
    // index that is negative, written as a float or a string, or too large for int64 is refused
    // with the same message. The last case shows that a top-level unsigned literal beyond the
    // int64_t range is refused as well.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"rank": ["$t", "$u"]})", "Invalid argument count for rank"},
        {R"({"rank": []})", "Invalid argument count for rank"},
        {R"({"rank": "t"})", "rank requires a tensor reference"},
        {R"({"rank": "$$t"})", "rank requires a tensor reference"},
        {R"({"rank": "$"})", "rank requires a tensor reference"},
        {R"({"rank": 1})", "rank requires a tensor reference"},
        {R"({"shape": ["$t", 1025]})", "shape requires a constant nonnegative dimension index"},
        {R"({"shape": ["$t", -1]})", "shape requires a constant nonnegative dimension index"},
        {R"({"shape": ["$t", 1.0]})", "shape requires a constant nonnegative dimension index"},
        {R"({"shape": ["$t", "1"]})", "shape requires a constant nonnegative dimension index"},
        {R"({"shape": ["$t", 18446744073709551615]})", "shape requires a constant nonnegative dimension index"},
        {R"({"shape": ["$t"]})", "Invalid argument count for shape"},
        {R"({"shape": "$t"})", "Invalid argument count for shape"},
        {R"({"shape": [1, 1]})", "shape requires a tensor reference"},
        {R"({"+": [1, {"shape": ["$t"]}]})", "Invalid argument count for shape"},
        {R"({"rank": "$t", "x": 1})", "Invalid descriptor expression: expression object must have exactly one operator key"},
        {R"({"foo": 1})", "Invalid descriptor expression: unrecognized operation: foo"},
        {R"("$")", "Invalid descriptor expression: a bare variable is unsupported"},
        {R"({"==": ["$t.stride_order", "xyz"]})",
         "Invalid descriptor expression: unknown layout alias 'xyz' compared against $t.stride_order; expected an "
         "integer array or one of: nchw, nhwc, ncdhw, ndhwc, bhsd, bshd, mk, km, bmk, bkm"},
        {"18446744073709551615", "Invalid descriptor expression: unsigned integer literal exceeds int64_t range"},
    };
    // Each text is tried as a single-expression list.
    for (const auto& [text, message] : cases) EXPECT_EQ(setError(text), message) << text;
    // The first error of the list ends construction.
    EXPECT_EQ(setError(std::vector<json>{json::parse(R"({"foo": 1})"), json(nullptr)}),
              "Invalid descriptor expression: unrecognized operation: foo");
}

// allVariables is the union over all entries with duplicates merged, so "$a" appears once.
// usesKernel is set for "$kernel.tile" and "$kernel[2]" but not for "$kernels", so a name that
// merely begins with the same letters does not count.
TEST(ExpressionSet, AllVariablesAndKernelUse) {
    const ExpressionSet set(std::vector<json>{json::parse(R"({"+": ["$a", {"*": ["$b", "$a"]}]})"), json("$kernel.tile"),
                             json("$kernels"), json::parse(R"({"max": [1, "$kernel[2]"]})")});
    const auto& compiled = *set.compiled();
    EXPECT_EQ(compiled.allVariables, (std::unordered_set<std::string>{"$a", "$b", "$kernel.tile", "$kernels", "$kernel[2]"}));
    EXPECT_FALSE(compiled.entries[0].usesKernel);
    EXPECT_TRUE(compiled.entries[1].usesKernel);
    EXPECT_FALSE(compiled.entries[2].usesKernel);
    EXPECT_TRUE(compiled.entries[3].usesKernel);
}

// variables(i) throws std::out_of_range for any index past the last entry, including index 0 of an
// empty set.
TEST(ExpressionSet, VariablesIndexOutOfRange) {
    const ExpressionSet set(std::vector<json>{json(1), json("$x")});
    EXPECT_EQ(set.variables(1), Strings{"$x"});
    EXPECT_THROW(set.variables(2), std::out_of_range);
    EXPECT_THROW(ExpressionSet(std::vector<json>{}).variables(0), std::out_of_range);
}

// The compiled() pointers are compared, not their contents: a copy and then a move of it all refer
// to the one compiled object. The moved-from copy still returns a non-null pointer.
TEST(ExpressionSet, CopiesShareCompiledData) {
    const ExpressionSet set(std::vector<json>{json("$x")});
    ExpressionSet copy = set;
    ExpressionSet moved = std::move(copy);
    EXPECT_EQ(moved.compiled(), set.compiled());
    EXPECT_NE(copy.compiled(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from set stays usable
}

// lower rewrites a shorthand wherever it appears, inside arrays or as the value of an ordinary
// object key, and leaves everything around it unchanged. An object with two keys is not a
// single-operator object, so it is returned as it was.
TEST(ExpressionSet, LowerRewritesAtAnyDepthWithoutLoweringArguments) {
    EXPECT_EQ(ExpressionSet::lower(json::parse(R"({"and": [[{"rank": "$t"}], {"x": {"shape": ["$u", 2]}}]})")),
              json::parse(R"({"and": [["$t.rank"], {"x": "$u.dims[2]"}]})"));
    EXPECT_EQ(ExpressionSet::lower(json::parse(R"({"rank": "$t", "shape": 1})")),
              json::parse(R"({"rank": "$t", "shape": 1})"));
}

} // namespace
