// Compiling and evaluating cost no more than linear time and memory in the input, whatever its
// shape: each test counts the work (bytes allocated, byte comparisons) at two sizes. The deepest
// nesting that compiles fits a bounded stack.
#include "tests/support/allocation_counter.hpp"

#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/expressions/operators.hpp"
#include "sdk/expressions/tests/map_source.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvex_plugin_sdk::ingestor::jsonexpr::Array;
using corvex_plugin_sdk::ingestor::jsonexpr::compile;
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
    const auto longTensor = [](std::size_t n) { return "$" + std::string(7 * n, 't'); };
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
            json model = json::array({"$x"});
            for (int i = 1; i < 2000; ++i) model.push_back(i);
            const std::size_t at = wrapper.find('X');
            for (int d = 0; d < depth; ++d) {
                model = json::parse(wrapper.substr(0, at) + model.dump() + wrapper.substr(at + 1));
            }
            const auto expression = compile<VariableContext>(model);
            return static_cast<double>(
                corvex_test::allocationsOf([&] { (void)expression.root->eval(source); }).bytes);
        };
        // The input grows by a few bytes per level, the array stays: the cost must not grow by much.
        expectLinear(evaluatedBytes(10), 1, evaluatedBytes(80), 1, wrapper);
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

// Runs f on a thread whose stack is `size` bytes above a guard page and returns how many bytes of
// that stack were written: the stack is painted first and read back from its far end.
class StackProbe {
public:
    explicit StackProbe(std::size_t size) : size_(size), page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        base_ = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) throw std::runtime_error("no memory for the probe's stack");
        mprotect(base_, page_, PROT_NONE);  // an overflow faults instead of writing elsewhere
    }
    StackProbe(const StackProbe&) = delete;
    StackProbe& operator=(const StackProbe&) = delete;
    ~StackProbe() { munmap(base_, size_ + page_); }

    std::size_t used(const std::function<void()>& f) {
        unsigned char* stack = static_cast<unsigned char*>(base_) + page_;
        std::memset(stack, kPaint, size_);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, size_);
        pthread_t thread;
        const int created = pthread_create(&thread, &attr, &run, const_cast<std::function<void()>*>(&f));
        pthread_attr_destroy(&attr);
        if (created != 0) throw std::runtime_error("no probe thread");
        pthread_join(thread, nullptr);
        return size_ - untouched(stack, size_);
    }

private:
    static constexpr unsigned char kPaint = 0xA5;

    static void* run(void* f) {
        (*static_cast<std::function<void()>*>(f))();
        return nullptr;
    }

    // Reads memory that the thread's frames may have left marked as their own.
    __attribute__((no_sanitize("address"))) static std::size_t untouched(const unsigned char* stack, std::size_t size) {
        std::size_t n = 0;
        while (n < size && stack[n] == kPaint) ++n;
        return n;
    }

    std::size_t size_;
    std::size_t page_;
    void* base_;
};

// `levels` nestings of `wrapper` (X marks where the inner level goes) around the variable $x.
json nested(std::string_view wrapper, std::size_t levels) {
    const std::size_t at = wrapper.find('X');
    std::string text = "\"$x\"";
    for (std::size_t i = 0; i < levels; ++i) {
        text = std::string(wrapper.substr(0, at)) + text + std::string(wrapper.substr(at + 1));
    }
    return json::parse(text);
}

// The deepest nesting that compiles, in each shape that puts a frame of its own on every level:
// eager operators with the nested argument first, last or among others, inline or in a heap block,
// the lazy operators on each of their paths, and arrays. Both compiling and evaluating fit in a
// stack far smaller than a thread's usual one.
TEST(EvaluationCost, DepthLimitFitsABoundedStack) {
    const char* const shapes[] = {
        R"({"!": X})",
        R"({"+": [X, 1]})",
        R"({"+": [1, 2, X]})",
        R"({"+": [1, 2, 3, X]})",
        R"({"+": [1, 2, 3, 4, X]})",
        R"({"in": [1, X]})",
        R"({"and": [X]})",
        R"({"or": [false, X]})",
        R"({"if": [true, X]})",
        R"({"if": [X, 1, 2]})",
        R"({"?:": [false, 0, X]})",
        R"({"value_or_default": [X, 0]})",
        R"({"value_or_default": ["$missing", X]})",
        R"({"present": X})",
        R"({"not_present": X})",
        R"([X])",
        R"([1, X, 2])",
    };
    constexpr std::size_t kStack = 1u << 20;
    StackProbe probe(kStack);
    const MapSource source{{"x", 7}};
    const std::size_t baseline = probe.used([] {});
    std::size_t deepestCompile = 0;
    std::size_t deepestEval = 0;
    for (const char* shape : shapes) {
        const json model = nested(shape, 256);
        std::size_t compiled = probe.used([&] { (void)compile<VariableContext>(model); }) - baseline;
        const auto expression = compile<VariableContext>(model);
        std::size_t evaluated = probe.used([&] { (void)expression.root->eval(source); }) - baseline;
        RecordProperty(std::string("compile ") + shape, static_cast<int>(compiled));
        RecordProperty(std::string("evaluate ") + shape, static_cast<int>(evaluated));
        deepestCompile = std::max(deepestCompile, compiled);
        deepestEval = std::max(deepestEval, evaluated);
    }
    RecordProperty("deepest compile", static_cast<int>(deepestCompile));
    RecordProperty("deepest evaluate", static_cast<int>(deepestEval));
    EXPECT_THROW((void)compile<VariableContext>(nested(R"({"!": X})", 257)), std::exception);
}

} // namespace
