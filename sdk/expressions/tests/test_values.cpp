/*
 * Unit tests for the jsonexpr Value: its string and number conversions, truthiness, three-way
 * ordering, equality, the unresolved check and printing, then deep copies, assignment from an
 * element of the value itself, destruction and very deep nesting. Destruction and the flat
 * unresolved scan are measured with allocation totals. Deep nesting is measured under a stack
 * probe. hardDoubles and printfF are shared by two tests that hold dump's double text to C-locale
 * "%f". CommaLocale switches the whole process locale for one test, and its destructor sets the C
 * locale back, which the other locale test asserts.
 */
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/expressions/tests/map_source.hpp"
#include "sdk/expressions/values.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/stack_probe.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using corvex_plugin_sdk::ingestor::jsonexpr::Array;
using corvex_plugin_sdk::ingestor::jsonexpr::compile;
using corvex_plugin_sdk::ingestor::jsonexpr::Expression;
using corvex_plugin_sdk::ingestor::jsonexpr::Value;
using corvex_plugin_sdk::qev::VariableContext;
using corvex_test::MapSource;
using nlohmann::json;
namespace jx = corvex_plugin_sdk::ingestor::jsonexpr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^53: fromNumber turns integral doubles up to this magnitude into integers, and above it an
// int64 no longer converts to double exactly.
constexpr std::int64_t kTwo53 = 9007199254740992;
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Same alternative and equal contents (NaN matching NaN), unlike Value::operator==.
void expectSame(const Value& actual, const Value& expected) {
    // ASSERT returns from this function when the kinds differ, so as<double> below is only reached
    // on a double.
    ASSERT_EQ(actual.kind(), expected.kind()) << actual.dump() << " vs " << expected.dump();
    // A NaN never equals itself under Value::operator==, so an expected NaN is matched with isnan
    // instead.
    if (expected.kind() == Value::kDouble && std::isnan(expected.as<double>())) {
        EXPECT_TRUE(std::isnan(actual.as<double>()));
    } else {
        EXPECT_TRUE(actual == expected) << actual.dump() << " vs " << expected.dump();
    }
}

TEST(Values, AlternativeIndexesAreFixed) {
    // kind() is the variant index, so these pin the order of Value::Data to the Kind constants.
    EXPECT_EQ(Value().kind(), 0u);
    EXPECT_EQ(Value(true).kind(), 1u);
    EXPECT_EQ(Value(1).kind(), 2u);
    EXPECT_EQ(Value(1.0).kind(), 3u);
    EXPECT_EQ(Value("s").kind(), 4u);
    EXPECT_EQ(Value(Array{}).kind(), 5u);
}

TEST(Values, StringToNumber) {
    struct Case {
        const char* text;
        double expected;
    };
    // Blanks are trimmed first, so empty or all-blank text gives 0. One leading '+' is dropped,
    // but not before another sign or nothing. Text from_chars stops short of, such as "0x10" after
    // the "0", gives NaN, and so do out-of-range or non-finite results like "1e400" or "inf".
    const Case cases[] = {
        {"  42  ", 42},  {"", 0},        {" \t\n\v\f\r", 0}, {"+7", 7},     {" +7", 7},   {"-1", -1},
        {"1e3", 1000},   {"2.5", 2.5},   {"+", kNaN},        {"++1", kNaN}, {"+-1", kNaN}, {"0x10", kNaN},
        {"1,5", kNaN},   {"12abc", kNaN}, {"1 2", kNaN},     {"inf", kNaN}, {"nan", kNaN}, {"1e400", kNaN},
        {"-", kNaN},     {"- 1", kNaN},  {".5", 0.5},        {"+ 1", kNaN},
    };
    for (const auto& c : cases) {
        const double got = Value::stringToNumber(c.text);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << '"' << c.text << "\" gave " << got;
        } else {
            EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
        }
    }
}

TEST(Values, ToNumber) {
    EXPECT_EQ(Value(Array{}).toNumber(), 0);
    // One-element arrays are unwrapped level by level until the string "3" is reached, which goes
    // through stringToNumber.
    EXPECT_EQ(Value(Array{Value(Array{Value("3")})}).toNumber(), 3);
    // An array of two or more elements has no number.
    EXPECT_TRUE(std::isnan(Value(Array{1, 2}).toNumber()));
    EXPECT_EQ(Value(true).toNumber(), 1);
    EXPECT_EQ(Value(false).toNumber(), 0);
    EXPECT_EQ(Value().toNumber(), 0);
    // The cast of INT64_MAX to double rounds up to 2^63.
    EXPECT_EQ(Value(kInt64Max).toNumber(), 9223372036854775808.0);
    EXPECT_TRUE(std::isinf(Value(kInf).toNumber()));
}

TEST(Values, FromNumber) {
    expectSame(Value::fromNumber(3.0), Value(3));
    // Exactly 2^53 still becomes an integer, since the test is fabs(x) <= 2^53. The next even
    // double, 9007199254740994.0, stays a double.
    expectSame(Value::fromNumber(9007199254740992.0), Value(kTwo53));
    expectSame(Value::fromNumber(-9007199254740992.0), Value(-kTwo53));
    expectSame(Value::fromNumber(9007199254740994.0), Value(9007199254740994.0));
    expectSame(Value::fromNumber(1e300), Value(1e300));
    expectSame(Value::fromNumber(0.5), Value(0.5));
    // trunc(-0.0) equals -0.0, and the int64 cast gives plain 0.
    expectSame(Value::fromNumber(-0.0), Value(0));
    expectSame(Value::fromNumber(kNaN), Value());
    expectSame(Value::fromNumber(kInf), Value());
    expectSame(Value::fromNumber(-kInf), Value());
}

TEST(Values, Truthy) {
    struct Case {
        Value v;
        bool expected;
    };
    // A double is false only when it equals 0.0, so -0.0 is false and NaN true. Strings and arrays
    // are true when non-empty, whatever they hold.
    const Case cases[] = {
        {Value(), false},       {Value(true), true},     {Value(false), false}, {Value(0), false},
        {Value(-3), true},      {Value(0.0), false},     {Value(-0.0), false},  {Value(kNaN), true},
        {Value(0.1), true},     {Value(""), false},      {Value("0"), true},    {Value(Array{}), false},
        {Value(Array{Value()}), true},
    };
    for (const auto& [v, expected] : cases) EXPECT_EQ(v.truthy(), expected) << v.dump();
}

TEST(Values, Compare) {
    struct Case {
        Value a, b;
        int expected;
    };
    // Exactly one string side gives kUnordered. Two strings compare by bytes. Int against double
    // goes through compareIntWithDouble. Anything else is compared as toNumber values, where a
    // non-finite side is unordered. For example, Array{2} against 3 gives 2 < 3, kLess.
    const Case cases[] = {
        {1, 1.0, jx::kEqual},
        {true, 1, jx::kEqual},
        {Value(), 0, jx::kEqual},
        {"a", 1, jx::kUnordered},
        {1, "a", jx::kUnordered},
        {"a", Value(), jx::kUnordered},
        {"ab", "abc", jx::kLess},
        {"b", "abc", jx::kGreater},
        {"x", "x", jx::kEqual},
        {std::string("\xff"), "a", jx::kGreater},  // bytes compare unsigned
        {Array{2}, 3, jx::kLess},
        {Array{1, 2}, 0, jx::kUnordered},
        {kInf, 1.0, jx::kUnordered},
        {kNaN, kNaN, jx::kUnordered},
        {kTwo53 + 1, 9007199254740992.0, jx::kGreater},
        {9007199254740992.0, kTwo53 + 1, jx::kLess},
        {-2.5, -2, jx::kLess},
        {-2, -2.5, jx::kGreater},
        {2.5, 2, jx::kGreater},
        {1, kInf, jx::kUnordered},
        {kInt64Max, 9223372036854775808.0, jx::kLess},
        {kInt64Min, -9223372036854775808.0, jx::kEqual},
        {kInt64Min, -1e19, jx::kGreater},
        {kInt64Max, 1e19, jx::kLess},
        {1e19, kInt64Max, jx::kGreater},
        {kInt64Max, kInt64Min, jx::kGreater},
        {1.5, 2.5, jx::kLess},
        {false, Value(), jx::kEqual},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value::compare(c.a, c.b), c.expected) << c.a.dump() << " vs " << c.b.dump();
    }
}

TEST(Values, Equality) {
    struct Case {
        Value a, b;
        bool expected;
    };
    // Unlike compare, equality crosses kinds only between int and double. So true against 1 and
    // null against 0 are unequal here, though compare orders them kEqual.
    const Case cases[] = {
        {1, 1.0, true},
        {1.0, 1, true},
        {1, 1.5, false},
        {true, 1, false},
        {Value(), Value(), true},
        {Value(), 0, false},
        {"1", 1, false},
        {kNaN, kNaN, false},
        {0.0, -0.0, true},
        {kInt64Min, -9223372036854775808.0, true},
        {kInt64Max, 9223372036854775808.0, false},
        {kTwo53 + 1, 9007199254740992.0, false},
        {Array{1}, Array{1.0}, true},
        {Array{1}, Array{1, 1}, false},
        {Array{Value()}, Array{Value()}, true},
        // Nested: elements after an inner array count, and so do inner sizes.
        {Array{Value(Array{1}), 2}, Array{Value(Array{1.0}), 2}, true},
        {Array{Value(Array{1}), 2}, Array{Value(Array{1}), 3}, false},
        {Array{Value(Array{1}), 2}, Array{Value(Array{1, 1}), 2}, false},
        {Array{Value(Array{1}), 2}, Array{1, 2}, false},
        {Array{Value(Array{Value(Array{})}), Value(Array{})}, Array{Value(Array{Value(Array{})}), Value(Array{})}, true},
        {"a", "a", true},
        {false, false, true},
        {1, kInf, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.expected) << c.a.dump() << " == " << c.b.dump();
    }
}

TEST(Values, ContainsUnresolved) {
    struct Case {
        Value v;
        bool expected;
    };
    // Only a null counts as unresolved, at any depth. The string "null" is just text.
    const Case cases[] = {
        {Value(), true},
        {Array{1, Value()}, true},
        {Array{Value(Array{Value()})}, true},
        {Array{}, false},
        {"null", false},
        {0, false},
        // A null after a nested array, at the outer level and in a later inner one.
        {Array{Value(Array{1}), Value()}, true},
        {Array{Value(Array{Value(Array{1}), 2}), Value(Array{3, Value()})}, true},
        {Array{Value(Array{1}), 2, Value(Array{Value(Array{})}), "x"}, false},
    };
    for (const auto& [v, expected] : cases) EXPECT_EQ(v.containsUnresolved(), expected) << v.dump();

    // Scalars and an empty array only: findNullOrNested reaches the end without stopping, so no
    // list of open arrays is built.
    const Value flat(Array{1, 2.5, "x", true, Array{}});
    // It starts true, so the false expected at the end shows the measured call really ran.
    bool unresolved = true;
    EXPECT_EQ(corvex_test::allocationsOf([&] { unresolved = flat.containsUnresolved(); }).calls, 0u);
    EXPECT_FALSE(unresolved);
}

TEST(Values, Dump) {
    // Integers print plainly, doubles in fixed notation with six decimals, and nested arrays with
    // commas and no spaces.
    EXPECT_EQ(Value(Array{1, 2.5, "x", true, Value(), Array{}}).dump(), R"([1,2.500000,"x",true,null,[]])");
    EXPECT_EQ(Value(3.0).dump(), "3.000000");
    EXPECT_EQ(Value(-7).dump(), "-7");
    EXPECT_EQ(Value(kInt64Min).dump(), "-9223372036854775808");
    EXPECT_EQ(Value(false).dump(), "false");
    // Strings are quoted as they stand; an inner quote is not escaped.
    EXPECT_EQ(Value("a\"b").dump(), "\"a\"b\"");
    // Only "nan" is required in the text; whether a sign comes before it is not checked.
    EXPECT_EQ(Value(kNaN).dump().find("nan") != std::string::npos, true);
    EXPECT_EQ(Value(-kInf).dump(), "-inf");
    // The widest "%f" text: 309 integer digits, a sign, the point and six decimals.
    const std::string widest = Value(-std::numeric_limits<double>::max()).dump();
    EXPECT_EQ(widest.size(), 317u);
    EXPECT_EQ(widest.substr(0, 4), "-179");
    EXPECT_EQ(widest.substr(widest.size() - 7), ".000000");
}

// Doubles whose "%f" text is easy to get wrong: halves at the sixth decimal, the integers around
// 2^53, subnormals, the signed zero, the largest magnitudes and the non-finite values.
std::vector<double> hardDoubles() {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
    std::vector<double> out = {
        0.5,   1.5,   2.5,   -2.5,  0.0000005, 0.0000015, 0.0000025, -0.0000035, 0.1234565, 1e15 + 0.5,
        1e15,  1e16,  1e17,  -1e17, 9007199254740993.0, 0.1, 1e-7, 0.0, -0.0,
        kDenormMin, -kDenormMin, kDenormMin * 12345, std::numeric_limits<double>::min(),
        kMax,  -kMax, std::nextafter(kMax, 0.0), kNaN, -kNaN, kInf, -kInf,
    };
    // The neighbouring doubles on each side of each of these powers of ten are added too.
    for (const double d : {1e15, 1e16, 1e17}) {
        out.push_back(std::nextafter(d, 0.0));
        out.push_back(std::nextafter(d, kInf));
    }
    return out;
}

std::string printfF(double d) {
    // 400 bytes exceeds the widest "%f" text of 317 characters plus its terminator, so nothing is
    // cut off. The zeroed buffer stays a valid string even if snprintf writes nothing.
    std::array<char, 400> buf{};
    std::snprintf(buf.data(), buf.size(), "%f", d);
    return buf.data();
}

TEST(Values, DoublesDumpAsPrintfInTheCLocale) {
    // A null locale argument only queries the locale. printf follows the locale while dump does
    // not, so the comparison only means something in "C".
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    for (const double d : hardDoubles()) EXPECT_EQ(Value(d).dump(), printfF(d)) << printfF(d);
}

// Builds a locale with a decimal comma for the test; restores the C locale afterwards.
class CommaLocale {
public:
    // Any failing step returns early and leaves active_ false, so a system without mkdtemp results
    // or localedef makes the test skip rather than fail.
    CommaLocale() {
        char pattern[] = "/tmp/corvex_locale_XXXXXX";
        // mkdtemp rewrites the X's in pattern in place, creating a fresh directory.
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string command = "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        ::setenv("LOCPATH", dir_.c_str(), 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~CommaLocale() {
        // This runs even when construction stopped early, so later tests always see the C locale
        // and no stray LOCPATH.
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        // dir_ is set only after mkdtemp succeeded, so nothing is removed when no directory was
        // made.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool active() const { return active_; }

private:
    std::string dir_;
    bool active_ = false;
};

TEST(Values, NumberTextIgnoresTheProcessLocale) {
    std::vector<std::string> expected;
    // The expected texts are made before the locale changes, so they carry the point.
    for (const double d : hardDoubles()) expected.push_back(printfF(d));
    const CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no decimal-comma locale could be made (localedef)";
    // This proves the switch took effect: printf now writes a decimal comma, so any dump that
    // followed the locale would fail below.
    ASSERT_EQ(printfF(2.5), "2,500000");
    const std::vector<double> doubles = hardDoubles();
    for (std::size_t i = 0; i < doubles.size(); ++i) EXPECT_EQ(Value(doubles[i]).dump(), expected[i]);
    EXPECT_EQ(Value(Array{2.5, 1}).dump(), "[2.500000,1]");
    EXPECT_EQ(Value::stringToNumber("2.5"), 2.5);
    // from_chars ignores the locale and stops at the comma, so ptr != last gives NaN.
    EXPECT_TRUE(std::isnan(Value::stringToNumber("2,5")));
}

TEST(Values, CopiesAreDeep) {
    // Each level named: a braced list of one Array would be read as a copy of it by some compilers.
    Value original(Array{Value(Array{Value(1)})});
    Value copy = original;
    // If the copy shared the inner array, this change would show in original as well.
    std::get<Array>(copy.data)[0] = Value("changed");
    EXPECT_EQ(original.dump(), "[[1]]");
    EXPECT_EQ(copy.dump(), R"(["changed"])");

    const Value mixed(Array{Value(Array{1, Value(Array{})}), Value(Array{Value(Array{2}), "x"}), 3});
    const Value mixedCopy = mixed;
    EXPECT_EQ(mixedCopy.dump(), R"([[1,[]],[[2],"x"],3])");
    // Equality must hold across the copied nesting, which mixes arrays and scalars at every level.
    EXPECT_TRUE(mixedCopy == mixed);
}

// v = one of v's own elements: the element is read before the array holding it goes.
TEST(Values, AssigningAnOwnElement) {
    const std::string longText(40, 's');  // on the heap, so that reading it after it is freed shows
    const Value elements[] = {Value(), Value(true), Value(7), Value(2.5), Value(longText), Value(Array{}),
                              Value(Array{1, Value(Array{Value(longText)})})};
    for (const Value& element : elements) {
        for (const bool move : {false, true}) {
            // v's own first element is the value assigned to v, and the second element holds a
            // heap string whose block is freed when v's array goes.
            Value v(Array{element, Value(longText)});
            Value& own = std::get<Array>(v.data)[0];
            if (move) {
                v = std::move(own);
            } else {
                // Copy assignment builds a whole Value from own before v's array is touched. The
                // move branch goes through moveIntoArrayHolder, which takes own out first.
                v = own;
            }
            EXPECT_EQ(v.dump(), element.dump()) << (move ? "moved" : "copied");
        }
    }
}

// Destroying gives back every block the value holds, once, and allocates nothing, wherever its
// arrays sit: first, last or between other elements, alone in their array, empty, or in a chain.
TEST(Values, DestroyingGivesBackEveryBlockOnce) {
    const Value text(std::string(40, 'h'));  // on the heap
    const auto array = [](std::vector<Value> elements) { return Value(Array(std::move(elements))); };
    // With first set, each level puts the nested array in slot 0, ahead of text and 1; otherwise
    // it goes last, after text. destroyArray handles these two placements differently.
    const auto chain = [&](Value innermost, std::size_t levels, bool first) {
        for (std::size_t i = 0; i < levels; ++i) {
            innermost = first ? array({std::move(innermost), text, 1}) : array({text, std::move(innermost)});
        }
        return innermost;
    };
    const std::function<Value()> shapes[] = {
        [&] { return array({1, text, array({}), 2.5, text}); },
        [&] { return array({array({text, array({text})}), text, array({text})}); },
        [&] { return array({text, array({1, array({text, 2})}), 3}); },
        [&] { return array({array({array({array({text})})})}); },
        [&] { return array({array({array({}), array({text})}), array({array({array({})})})}); },
        [&] { return chain(text, 50, true); },
        [&] { return chain(array({text}), 50, false); },
        [&] { return array({chain(text, 5, true), chain(text, 5, false), text, chain(array({}), 5, true)}); },
    };
    for (const auto& shape : shapes) {
        // optional lets building and destroying be measured as separate calls.
        std::optional<Value> v;
        const corvex_test::AllocationTotals built = corvex_test::allocationsOf([&] { v.emplace(shape()); });
        const std::string dumped = v->dump();
        const corvex_test::AllocationTotals destroyed = corvex_test::allocationsOf([&] { v.reset(); });
        EXPECT_EQ(destroyed.calls, 0u) << dumped;
        // Blocks still held after building are built.calls minus built.frees; destroying must free
        // exactly that many.
        EXPECT_EQ(destroyed.frees, built.calls - built.frees) << dumped;
    }
}

// Far deeper than an expression may nest: copying, comparing, printing, reading as a number,
// testing for unresolved parts, evaluating and destroying take no stack per level (a frame of a
// few bytes a level would overflow the probe's stack).
TEST(Values, DeepArraysTakeNoStackPerLevel) {
    // At this depth, 64 * 1024 bytes of probe stack leave about 3 bytes a level (65536 / 20000),
    // so any recursion would overflow.
    constexpr std::size_t kDepth = 20000;
    // With `siblings`, each level sits between other elements, some of them arrays.
    const auto deepArray = [](Value innermost, bool siblings = false) {
        for (std::size_t i = 0; i < kDepth; ++i) {
            Array level;
            // The siblings option puts a small array before each nested level and a heap string
            // after it, so the nested array sits between other elements.
            if (siblings) level.push_back(Value(Array{1, Value(Array{})}));
            level.push_back(std::move(innermost));
            if (siblings) level.push_back(Value(std::string(40, 's')));
            innermost = Value(std::move(level));
        }
        return innermost;
    };
    const Value one = deepArray(Value(1));
    const Value two = deepArray(Value(2));
    const Value unresolved = deepArray(Value());
    // These are only destroyed inside the probe, where the allocation totals are taken.
    Value doomed[] = {deepArray(Value(1)), deepArray(Value(1), true)};
    Value copy;
    bool sameAsCopy = false;
    bool sameAsTwo = true;
    std::string text;
    double number = 0;
    bool oneUnresolved = true;
    bool nullUnresolved = false;
    corvex_test::AllocationTotals destroying;

    // The expected result of ["$x"]: a one-element array holding one.
    Array wrapped;
    wrapped.push_back(one);
    struct Case {
        const char* expression;
        Value expected;
        bool matched = false;
    };
    Case cases[] = {
        {R"({"==": ["$x", "$x"]})", true},
        {R"({"!=": ["$x", "$y"]})", true},
        {R"({"<": ["$x", "$y", 3]})", true},
        {R"({"+": ["$x", 1]})", 2},
        {R"({"!!": "$x"})", true},
        {R"({"in": ["$x", ["$y", "$x"]]})", true},
        {R"({"in": ["$x", "$text"]})", true},
        {R"({"if": ["$x", "$x", 0]})", one},
        {R"(["$x"])", Value(std::move(wrapped))},
        {R"({"value_or_default": ["$n", "$x"]})", one},
        {R"({"present": ["$x", "$n"]})", false},
    };
    // "text" holds one's dump in parentheses.
    const MapSource source{{"x", one}, {"y", two}, {"n", unresolved}, {"text", "(" + one.dump() + ")"}};
    std::vector<Expression<VariableContext>> compiled;
    // Parsing and compiling happen before the probe, so only evaluation runs on the probed stack.
    for (const Case& c : cases) compiled.push_back(compile<VariableContext>(json::parse(c.expression)));

    corvex_test::StackProbe probe(64 * 1024);
    probe.used([&] {
        copy = one;
        sameAsCopy = copy == one;
        sameAsTwo = one == two;
        text = one.dump();
        number = one.toNumber();
        oneUnresolved = one.containsUnresolved();
        nullUnresolved = unresolved.containsUnresolved();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Value result = compiled[i].root->eval(source);
            // The kind is checked as well because == counts int 2 and double 2.0 as equal.
            cases[i].matched = result.kind() == cases[i].expected.kind() && result == cases[i].expected;
        }
        destroying = corvex_test::allocationsOf([&] {
            for (Value& v : doomed) {
                // Each deep value is moved into gone and destroyed when gone leaves scope on every
                // pass, inside the measured call.
                const Value gone(std::move(v));
            }
        });
    });
    EXPECT_TRUE(sameAsCopy);
    EXPECT_FALSE(sameAsTwo);
    // 20000 '[' characters, the 1, then 20000 ']' characters.
    EXPECT_EQ(text, std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
    // toNumber unwraps the chain of one-element arrays down to the 1.
    EXPECT_EQ(number, 1);
    EXPECT_FALSE(oneUnresolved);
    EXPECT_TRUE(nullUnresolved);
    for (const Case& c : cases) EXPECT_TRUE(c.matched) << c.expression;
    EXPECT_EQ(destroying.calls, 0u);  // a destructor that allocated could fail
}

} // namespace
