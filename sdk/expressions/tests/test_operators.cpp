/*
 * Tests of the operator table and of what each operator returns once compiled. They cover argument
 * counts, the split between eager and lazy operators, coercion of strings, booleans and
 * one-element arrays, and null results for unresolved or invalid input. Also covered are the order
 * in which lazy operators look variables up, operand storage, and exceptions from lookups. Most
 * cases compile a JSON text with compile<VariableContext>, evaluate the root against a MapSource,
 * and compare with expectSame. MapSource records each name it is asked for in `lookups`, which the
 * lookup-order test reads.
 */
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/expressions/operators.hpp"
#include "sdk/expressions/tests/map_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using corvex_plugin_sdk::ingestor::jsonexpr::Array;
using corvex_plugin_sdk::ingestor::jsonexpr::compile;
using corvex_plugin_sdk::ingestor::jsonexpr::Value;
using corvex_plugin_sdk::qev::VariableContext;
using corvex_test::MapSource;
using nlohmann::json;
namespace detail = corvex_plugin_sdk::ingestor::jsonexpr::detail;

// A data source is not assigned through the interface (that would copy nothing), while a source of
// the caller's own copies as its class allows.
static_assert(!std::is_copy_assignable_v<detail::IDataSource> && !std::is_move_assignable_v<detail::IDataSource>);
static_assert(std::is_copy_constructible_v<MapSource> && std::is_copy_assignable_v<MapSource> &&
              std::is_move_assignable_v<MapSource>);

// The compiled expression is a temporary, so its tree is destroyed once eval has returned the
// Value.
Value evalText(const char* text, const MapSource& source) {
    return compile<VariableContext>(json::parse(text)).root->eval(source);
}

// Same alternative and equal contents.
void expectSame(const Value& actual, const Value& expected, const char* text) {
    // The kind is checked first because == treats 1 and 1.0 as equal. Without this check an
    // integer result could not be told from a double.
    ASSERT_EQ(actual.kind(), expected.kind()) << text << " gave " << actual.dump() << ", expected " << expected.dump();
    EXPECT_TRUE(actual == expected) << text << " gave " << actual.dump() << ", expected " << expected.dump();
}

struct Case {
    const char* expression;
    Value expected;
};

// Shared bindings: one = 1, zero = 0, s = "text" and arr = an array holding one null. "missing" is
// never bound, so "$missing" always stays unresolved.
void runCases(const std::vector<Case>& cases) {
    const MapSource source{{"one", 1}, {"zero", 0}, {"s", "text"}, {"arr", Array{Value()}}};
    for (const Case& c : cases) expectSame(evalText(c.expression, source), c.expected, c.expression);
}

TEST(Operators, TableRowsInOrder) {
    // kAny stands for no upper bound on the argument count.
    constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
    struct Row {
        const char* name;
        std::size_t minArgs, maxArgs;
        bool lazy;
    };
    const Row rows[] = {
        {"+", 0, kAny, false},         {"-", 1, 2, false},          {"*", 0, kAny, false},
        {"/", 2, 2, false},            {"%", 2, 2, false},          {"min", 1, kAny, false},
        {"max", 1, kAny, false},       {"<", 2, 3, false},          {"<=", 2, 3, false},
        {">", 2, 2, false},            {">=", 2, 2, false},         {"==", 2, 2, false},
        {"!=", 2, 2, false},           {"!", 1, 1, false},          {"!!", 1, 1, false},
        {"if", 2, kAny, true},         {"?:", 2, kAny, true},       {"and", 1, kAny, true},
        {"or", 1, kAny, true},         {"in", 2, 2, false},         {"ceil_div", 2, 2, false},
        {"divisible", 2, 2, false},    {"abs", 1, 1, false},        {"pow", 2, 2, false},
        {"log2", 1, 1, false},         {"rsqrt", 1, 1, false},      {"value_or_default", 2, 2, true},
        {"present", 1, kAny, true},    {"not_present", 1, kAny, true},
    };
    // The table's order and size are fixed, and every row has exactly one of an eager or a lazy
    // function. Rows 15 and 16, "if" and "?:", share the same lazy function.
    ASSERT_EQ(detail::OP_TABLE.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const detail::OpSpec& row = detail::OP_TABLE[i];
        EXPECT_EQ(row.name, rows[i].name);
        EXPECT_EQ(row.minArgs, rows[i].minArgs) << row.name;
        EXPECT_EQ(row.maxArgs, rows[i].maxArgs) << row.name;
        EXPECT_NE(row.eager == nullptr, row.lazy == nullptr) << row.name;
        EXPECT_EQ(row.lazy != nullptr, rows[i].lazy) << row.name;
    }
    EXPECT_EQ(detail::OP_TABLE[15].lazy, detail::OP_TABLE[16].lazy);
}

TEST(Operators, Arithmetic) {
    // An empty "+" gives 0 and an empty "*" gives 1. true counts as 1, "1" as 1, and [5] as 5,
    // while non-numeric text and a nested two-element array give null. Overflow to infinity, a NaN
    // such as pow(-8, 0.5), and log2 or rsqrt outside their domain also give null. A whole result
    // comes back as an integer, so 0.5 + 0.5 gives integer 1, but 2^53 + 2 and 2^63 come back as
    // doubles. "%" keeps the dividend's sign (-7 % 3 = -1), and ceil_div(-7, 2) rounds -3.5 up to
    // -3.
    runCases({
        {R"({"+": []})", 0},
        {R"({"*": []})", 1},
        {R"({"+": [true, true]})", 2},
        {R"({"+": ["1", 2]})", 3},
        {R"({"+": ["abc", 1]})", Value()},
        {R"({"+": [[5], 1]})", 6},
        {R"({"+": [[[5, 6]], 1]})", Value()},
        {R"({"+": [1e308, 1e308]})", Value()},
        {R"({"+": [0.5, 0.5]})", 1},
        {R"({"+": [9007199254740992, 2]})", 9007199254740994.0},
        {R"({"+": [9223372036854775807, 0]})", 9223372036854775808.0},
        {R"({"-": [0]})", 0},
        {R"({"-": [0.0]})", 0},
        {R"({"-": [2.5]})", -2.5},
        {R"({"-": [5, 7]})", -2},
        {R"({"-": [-9223372036854775808]})", 9223372036854775808.0},
        {R"({"*": [2, 3.5]})", 7},
        {R"({"*": [1e200, 1e200]})", Value()},
        {R"({"/": [7, 2]})", 3.5},
        {R"({"/": [6, 3]})", 2},
        {R"({"%": [-7, 3]})", -1},
        {R"({"%": [7.5, 2]})", 1.5},
        {R"({"ceil_div": [7, 2]})", 4},
        {R"({"ceil_div": [-7, 2]})", -3},
        {R"({"divisible": [9, 3]})", true},
        {R"({"divisible": [10, 3]})", false},
        {R"({"divisible": ["x", 3]})", Value()},
        {R"({"abs": -3.5})", 3.5},
        {R"({"abs": "x"})", Value()},
        {R"({"pow": [2, 10]})", 1024},
        {R"({"pow": [2, -1]})", 0.5},
        {R"({"pow": [0, -1]})", Value()},
        {R"({"pow": [-8, 0.5]})", Value()},
        {R"({"pow": [10, 400]})", Value()},
        {R"({"log2": 8})", 3},
        {R"({"log2": 10})", std::log2(10.0)},
        {R"({"log2": 0})", Value()},
        {R"({"log2": -2})", Value()},
        {R"({"log2": false})", Value()},
        {R"({"log2": ""})", Value()},
        {R"({"rsqrt": 4})", 0.5},
        {R"({"rsqrt": 0.25})", 2},
        {R"({"rsqrt": -1})", Value()},
        {R"({"rsqrt": 0})", Value()},
    });
}

TEST(Operators, ZeroDivisorsGiveNull) {
    // Each divisor here counts as zero after coercion, including "" and the empty array, and each
    // of the four operators gives null for every one of them.
    const char* divisors[] = {"0", "0.0", "-0.0", "false", R"("0")", R"("")", "[]"};
    const char* ops[] = {"/", "%", "ceil_div", "divisible"};
    const MapSource source;
    for (const char* op : ops) {
        for (const char* d : divisors) {
            const std::string text = std::string(R"({")") + op + R"(": [7, )" + d + "]}";
            expectSame(evalText(text.c_str(), source), Value(), text.c_str());
        }
    }
}

TEST(Operators, Extremes) {
    // Any non-numeric operand makes the result null. The chosen value is returned with whole
    // numbers as integers, so 2.0 comes back as 2.
    runCases({
        {R"({"min": [1.5, 2]})", 1.5},
        {R"({"max": [2.0, 1]})", 2},
        {R"({"min": ["3", 4]})", 3},
        {R"({"max": [1, "x"]})", Value()},
        {R"({"max": [-5]})", -5},
        {R"({"min": [3, 1, 2]})", 1},
        {R"({"max": [1, 1e300]})", 1e300},
    });
}

TEST(Operators, Comparisons) {
    // With three operands "<" and "<=" test a chain, and both comparisons are made even after one
    // fails. Strings compare only with strings, and text against a number gives null. An integer
    // and a double are compared exactly: 2^53 + 1 against 2^53.0 is "greater", not "equal" as it
    // would be after converting to double. "==" does not coerce true to 1, compares arrays element
    // by element, and gives null against a null operand.
    runCases({
        {R"({"<": [1, 2, 3]})", true},
        {R"({"<": [1, 3, 2]})", false},
        {R"({"<": [3, 1, "x"]})", Value()},  // both comparisons are made
        {R"({"<=": [1, 1, 1]})", true},
        {R"({"<=": [2, 1]})", false},
        {R"({"<": [1, "2"]})", Value()},
        {R"({"<": ["a", "b"]})", true},
        {R"({">": [true, 0]})", true},
        {R"({">": [1, 1]})", false},
        {R"({">=": [1, 1.0]})", true},
        {R"({">=": ["b", 1]})", Value()},
        {R"({"<": [9007199254740993, 9007199254740992.0]})", false},
        {R"({">": [9007199254740993, 9007199254740992.0]})", true},
        {R"({"==": [1, 1.0]})", true},
        {R"({"==": [true, 1]})", false},
        {R"({"==": ["a", "a"]})", true},
        {R"({"!=": ["a", "b"]})", true},
        {R"({"!=": [1, 1.0]})", false},
        {R"({"==": ["$missing", null]})", Value()},
        {R"({"==": ["$one", null]})", Value()},
        {R"({"==": [[1, 2], [1.0, 2]]})", true},
        {R"({"!": ""})", true},
        {R"({"!": [[]]})", true},
        {R"({"!!": "x"})", true},
        {R"({"!!": 0})", false},
    });
}

TEST(Operators, Membership) {
    // Against a string, the needle is turned into text first: 2.5 as "2.500000", true as "true",
    // and an array as its JSON dump. Against an array, elements are matched with ==, so 1.0 finds
    // 1. Against any other value the result is false.
    runCases({
        {R"({"in": ["ell", "hello"]})", true},
        {R"({"in": ["", "hello"]})", true},
        {R"({"in": ["xyz", "hello"]})", false},
        {R"({"in": [2.5, "x2.500000"]})", true},
        {R"({"in": [true, "is true"]})", true},
        {R"({"in": [[1, "a"], "[1,\"a\"]"]})", true},
        {R"({"in": [1.0, [1]]})", true},
        {R"({"in": [3, [1, 2]]})", false},
        {R"({"in": [1, 5]})", false},
        {R"({"in": ["$s", "context"]})", true},
    });
}

TEST(Operators, ConditionalAndLogic) {
    // "if" reads condition/value pairs with a trailing else. An unresolved condition, or one
    // holding a null part such as $arr, gives null instead of choosing a branch. "and" returns the
    // first falsy operand or else the last one, and a false operand wins over an unresolved one in
    // either order. "or" returns the first truthy operand, and gives null when it finds none and
    // one was unresolved. value_or_default keeps any resolved first operand, 0 included. A partly
    // unresolved value such as $arr makes both present and not_present false.
    runCases({
        {R"({"if": [true, "a", "b"]})", "a"},
        {R"({"if": [false, "a"]})", Value()},
        {R"({"if": [false, "a", "b"]})", "b"},
        {R"({"if": [false, 1, 0, 2, 3]})", 3},
        {R"({"if": [false, 1, true, 2, 3]})", 2},
        {R"({"if": ["$missing", 1, true, 2]})", Value()},
        {R"({"if": ["$arr", 1, 2]})", Value()},
        {R"({"?:": [1, "$missing", 2]})", Value()},
        {R"({"and": ["$missing", false]})", false},
        {R"({"and": [false, "$missing"]})", false},
        {R"({"and": ["$missing", true]})", Value()},
        {R"({"and": [1, 2]})", 2},
        {R"({"and": [1, 0, 2]})", 0},
        {R"({"and": [1, ""]})", ""},
        {R"({"or": [0, ""]})", ""},
        {R"({"or": ["$missing", 3]})", 3},
        {R"({"or": ["$missing", 0]})", Value()},
        {R"({"or": [0, "$one"]})", 1},
        {R"({"value_or_default": ["$missing", -1]})", -1},
        {R"({"value_or_default": [[null], -1]})", -1},
        {R"({"value_or_default": [0, -1]})", 0},
        {R"({"value_or_default": ["$missing", "$missing"]})", Value()},
        {R"({"present": [1, "$missing"]})", false},
        {R"({"present": ["$one", "$s"]})", true},
        {R"({"not_present": "$missing"})", true},
        {R"({"not_present": ["$arr"]})", false},
        {R"({"present": ["$arr"]})", false},
        {R"({"not_present": ["$missing", 0]})", false},
    });
}

TEST(Operators, UnresolvedArgumentsMakeEagerResultsNull) {
    // For an eager operator, one unresolved argument makes the whole result null. This holds for a
    // null literal and for an array with a null inside.
    runCases({
        {R"({"+": [1, "$missing"]})", Value()},
        {R"({"!": null})", Value()},
        {R"({"in": [1, [1, null]]})", Value()},
        {R"({"*": ["$arr", 2]})", Value()},
    });
}

// Whether a value holds an unresolved part is known at every level it passes through, for constants,
// evaluated arrays, variables and the operators that hand a child's value up.
TEST(Operators, UnresolvedPartsAreKnownThroughEveryLevel) {
    runCases({
        {R"({"value_or_default": [{"and": [{"or": [["$missing"]]}]}, 5]})", 5},
        {R"({"value_or_default": [{"if": [true, [1, ["$missing"]]]}, 5]})", 5},
        {R"({"present": [{"value_or_default": [[null], [[null]]]}]})", false},
        {R"({"+": [{"?:": [false, 0, ["$missing"]]}, 1]})", Value()},
        {R"({"and": [{"and": [[[null]]]}]})", Value()},
        {R"({"or": [{"and": [[1, [null]]]}, 3]})", 3},
        {R"({"not_present": [{"and": [[null]]}]})", true},
        {R"({"==": [[[1, [null]]], 1]})", Value()},
        {R"({"value_or_default": [[[1, [null]]], 5]})", 5},
        {R"({"value_or_default": [[[1, [2]]], 5]})", Array{Value(Array{1, Array{2}})}},
        {R"({"if": [[[null]], 1, 2]})", Value()},
        {R"({"value_or_default": [["$one", ["$missing"]], 5]})", 5},
        {R"({"value_or_default": [["$one", ["$s"]], 5]})", Array{1, Array{"text"}}},
        {R"({"value_or_default": ["$arr", 5]})", 5},
    });

    // A node of another kind, which only knows its value, is scanned.
    class EvalOnly final : public detail::Node {
    public:
        // Overrides only eval and returns [1, [null]], so the operator must find the null part by
        // scanning the value it gets back.
        Value eval(const detail::IDataSource&) const override { return Array{1, Array{Value()}}; }
    };
    struct EvalOnlyCase {
        std::string_view op;
        Value second;
        Value expected;
    };
    // The first operand is truthy but partly unresolved. So "and" with true and "or" with 0 give
    // null, while a false second operand or a truthy one such as 3 decides the result.
    const EvalOnlyCase cases[] = {
        {"and", true, Value()}, {"and", false, false},        {"or", 0, Value()},
        {"or", 3, 3},           {"value_or_default", 5, 5},   {"present", 1, false},
    };
    for (const EvalOnlyCase& c : cases) {
        // The row is found by name in the table, and the OpNode is built directly around it,
        // bypassing compile and its argument-count checks.
        const auto row = std::find_if(detail::OP_TABLE.begin(), detail::OP_TABLE.end(),
                                      [&](const detail::OpSpec& spec) { return spec.name == c.op; });
        detail::NodeList children;
        children.push_back(std::make_unique<EvalOnly>());
        children.push_back(std::make_unique<detail::LiteralNode>(c.second));
        const detail::OpNode node(&*row, std::move(children));
        expectSame(node.eval(MapSource{}), c.expected, std::string(c.op).c_str());
    }
}

// Standard algorithms and ranges work over the operands of an eager operator.
TEST(Operators, OperandsAreAForwardRange) {
    static_assert(std::forward_iterator<detail::Operands::iterator>);
    static_assert(std::ranges::forward_range<detail::Operands>);
    const detail::LiteralNode one(Value(1)), two(Value(2.5)), text(Value("x"));
    // The three literal nodes are added with a source, and the buffer's operands() view then
    // yields their values in the order added. ranges::next therefore lands on the second value,
    // 2.5.
    detail::OperandBuffer<2> buffer(3);
    for (const detail::Node* node : {&one, &two, &text}) buffer.add(*node, MapSource{});
    const detail::Operands args = buffer.operands();
    EXPECT_TRUE(std::all_of(args.begin(), args.end(), [](const Value& v) { return v.truthy(); }));
    EXPECT_EQ(std::ranges::count_if(args, [](const Value& v) { return v.kind() == Value::kString; }), 1);
    EXPECT_EQ(std::ranges::distance(args), 3);
    EXPECT_EQ(std::ranges::next(args.begin())->as<double>(), 2.5);
}

// Operands live on the stack up to three and on the heap beyond; constants are read in place.
TEST(Operators, OperandStorageKeepsResults) {
    // These use three to six operands, mixing constants and lookups, so both stack and heap
    // storage are exercised. For example, 1 + 1 + 2 + 1 + 3 + 1 = 9. An evaluated array that is
    // not one element, such as ["$one", 3], makes "<" null, while [2] coerces to 2 so 1 <= 1 <= 2
    // holds.
    runCases({
        {R"({"<": ["$one", 2, ["$one", 3]]})", Value()},
        {R"({"<=": ["$one", "$one", [2]]})", true},
        {R"({"+": ["$one", "$one", "$one", "$one"]})", 4},
        {R"({"+": [1, "$one", 2, "$one", 3, "$one"]})", 9},
        {R"({"+": [1, 2, 3, 4, "$missing"]})", Value()},
        {R"({"+": [1, 2, 3, 4, [null]]})", Value()},
        {R"({"min": [[7], "$one", "3", [0.5], 7, [[2]]]})", 0.5},
        {R"({"==": [[1, [2, "x"]], [1.0, [2, "x"]]]})", true},
        {R"({"==": [["$one", [2]], [1, [2]]]})", true},
        {R"({"==": [["$missing"], [null]]})", Value()},
        {R"({"in": ["ex", ["$s", "te", "ex"]]})", true},
    });
}

// An exception from a lookup releases the operands evaluated before it.
TEST(Operators, ThrowingLookupReleasesOperands) {
    // A lookup of "boom" throws, and any other name returns a 64-character string.
    class ThrowingSource final : public detail::IDataSource {
    public:
        Value lookup(const std::string& name) const override {
            if (name == "boom") throw std::runtime_error("lookup failed");
            return Value(std::string(64, 'x'));
        }
    };
    const ThrowingSource source;
    // The throw comes after three operands in one text and after six in the other, covering both
    // operand storage cases. eval lets the std::runtime_error out.
    for (const char* text : {R"({"+": ["$s", "$s", "$boom"]})", R"({"+": ["$s", "$s", "$s", "$s", "$s", "$boom"]})"}) {
        const auto expr = compile<VariableContext>(json::parse(text));
        EXPECT_THROW(expr.root->eval(source), std::runtime_error) << text;
    }
}

// Which variables each operator reads, and in which order.
TEST(Operators, LookupOrder) {
    // Names are recorded without their sigil. "and" stops at the first falsy operand, and an
    // unresolved one does not stop it. "or" stops at the first truthy one. "if" reads conditions
    // in order and only the branch it picks, and stops at an unresolved condition.
    // value_or_default reads its default only when the first operand is unresolved. present stops
    // at the first unresolved operand, and not_present at the first resolved one. An array reads
    // its elements in order, nested ones included.
    struct LookupCase {
        const char* expression;
        std::vector<std::string> lookups;
    };
    const LookupCase cases[] = {
        {R"({"+": ["$missing", "$a", "$b"]})", {"missing", "a", "b"}},
        {R"({"and": [false, "$a"]})", {}},
        {R"({"and": ["$missing", "$zero", "$b"]})", {"missing", "zero"}},
        {R"({"or": ["$one", "$a"]})", {"one"}},
        {R"({"or": ["$zero", "$missing", "$b"]})", {"zero", "missing", "b"}},
        {R"({"if": ["$zero", "$a", "$one", "$b", "$c"]})", {"zero", "one", "b"}},
        {R"({"if": ["$missing", "$a", "$one", "$b"]})", {"missing"}},
        {R"({"if": ["$zero", "$a", "$c"]})", {"zero", "c"}},
        {R"({"value_or_default": ["$one", "$a"]})", {"one"}},
        {R"({"value_or_default": ["$missing", "$a"]})", {"missing", "a"}},
        {R"({"present": ["$missing", "$a"]})", {"missing"}},
        {R"({"not_present": ["$one", "$a"]})", {"one"}},
        {R"({"not_present": ["$missing", "$a"]})", {"missing", "a"}},
        {R"([["$a"], "$b", {"!": "$c"}])", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        // A fresh source for each case keeps `lookups` empty at the start.
        const MapSource source{{"one", 1}, {"zero", 0}};
        evalText(c.expression, source);
        EXPECT_EQ(source.lookups, c.lookups) << c.expression;
    }
}

TEST(Operators, ArrayNodeKeepsUnresolvedElements) {
    // The missing element becomes null in its own place. The rest of the array, including the
    // nested [2.5], is kept instead of the whole array becoming null.
    const MapSource source{{"one", 1}};
    expectSame(evalText(R"(["$one", "$missing", [2.5]])", source), Value(Array{1, Value(), Array{2.5}}), "array");
}

TEST(Operators, PushChildrenGivesArgumentOrderWhenPopped) {
    // pushChildren pushes the children in reverse, so popping from the back yields "$a" first. The
    // literal 1 in the middle reports no variable, and variable() gives the name without its
    // sigil.
    const auto expr = compile<VariableContext>(json::parse(R"({"+": ["$a", 1, "$b"]})"));
    std::vector<const detail::Node*> stack;
    expr.root->pushChildren(stack);
    ASSERT_EQ(stack.size(), 3u);
    ASSERT_NE(stack.back()->variable(), nullptr);
    EXPECT_EQ(*stack.back()->variable(), "a");
    EXPECT_EQ(*stack.front()->variable(), "b");
    EXPECT_EQ(stack[1]->variable(), nullptr);
}

} // namespace
