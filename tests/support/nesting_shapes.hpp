#pragma once
// Expressions that nest as deep as an entry point accepts, in every shape that puts a frame of its
// own on each level: a wrapper (an operator on one of its paths, an array) repeated around a leaf
// (a variable, a literal, a layout alias or an alias list). For the stack tests; test-only.

#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex_test {

// Wrappers: X marks where the level below goes.
inline const std::vector<std::string>& nestingWrappers() {
    static const std::vector<std::string> wrappers{
        // Eager operators: the nested argument alone, first, last or among others; the operands
        // inline or, past three, in a heap block.
        R"({"!": X})",
        R"({"!!": [X]})",
        R"({"-": X})",
        R"({"+": [X, 1]})",
        R"({"+": [1, X]})",
        R"({"min": [1, X, 2]})",
        R"({"+": [1, 2, 3, X]})",
        R"({"*": [X, 1, 2, 3, 4]})",
        R"({"in": [1, X]})",
        R"({"==": [X, true]})",
        // Lazy operators on each of their paths.
        R"({"and": [X]})",
        R"({"and": [true, X]})",
        R"({"and": [X, 0]})",
        R"({"or": [X]})",
        R"({"or": [false, X]})",
        R"({"or": [X, 1]})",
        R"({"if": [X, 1, 2]})",
        R"({"if": [true, X]})",
        R"({"if": [false, 0, X]})",
        R"({"?:": [{"not_present": "$missing"}, X, 0]})",
        R"({"value_or_default": [X, 0]})",
        R"({"value_or_default": ["$missing", X]})",
        R"({"present": X})",
        R"({"present": [1, X]})",
        R"({"not_present": X})",
        // What the analysis tells apart besides: a proof in force, a compared presence test.
        R"({"and": [{"present": "$y"}, X]})",
        R"({"==": [{"!": X}, false]})",
        // Arrays: of constants they are folded into one value, arrays of arrays included.
        R"([X])",
        R"([1, X, 2])",
        R"([X, [1, 2]])",
    };
    return wrappers;
}

inline const std::vector<std::string>& nestingLeaves() {
    static const std::vector<std::string> leaves{
        R"("$x")",
        R"(1)",
        R"({"==": ["$t.stride_order", "nchw"]})",
        R"({"!=": ["nhwc", "$t.stride_order"]})",
        R"({"in": ["$t.stride_order", ["nchw", "nhwc", [0, 1, 2, 3]]]})",
        R"({"and": [{"==": ["$t.rank", 4]}, {"==": ["$t.stride_order", "nchw"]}]})",
    };
    return leaves;
}

// Operators that read a whole operand, however deep: equality, membership (in an array, and in a
// text, which takes the operand's text), numbers. Every X stands for the same array nested as deep
// as the compiler takes it.
inline const std::vector<std::string>& deepOperandReaders() {
    static const std::vector<std::string> readers{
        R"({"==": [X, X]})",
        R"({"!=": [X, X]})",
        R"({"in": [X, [X]]})",
        R"({"in": [X, "text"]})",
        R"({"<": [X, X, X]})",
        R"({"+": [X, 1]})",
        R"({"and": [X, X]})",
        R"({"value_or_default": [X, 0]})",
    };
    return readers;
}

// `levels` nestings of wrapper around leaf.
inline nlohmann::json nested(std::string_view wrapper, std::size_t levels, std::string_view leaf) {
    const std::size_t at = wrapper.find('X');
    std::string text(leaf);
    for (std::size_t i = 0; i < levels; ++i) {
        text = std::string(wrapper.substr(0, at)) + text + std::string(wrapper.substr(at + 1));
    }
    return nlohmann::json::parse(text);
}

// The most levels, up to `most`, that `accepts` takes; it must take every smaller number too.
inline std::size_t deepestAccepted(const std::function<bool(std::size_t)>& accepts, std::size_t most = 300) {
    std::size_t low = 0;  // taken
    std::size_t high = most + 1;  // not taken
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (accepts(middle) ? low : high) = middle;
    }
    return low;
}

// Whether f runs through; an error that is not about nesting too deep is thrown on.
inline bool takesNesting(const std::function<void()>& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        const std::string_view what = e.what();
        if (what.find("nests deeper") == std::string_view::npos && what.find("exceeds the depth") == std::string_view::npos) {
            throw;
        }
        return false;
    }
}

inline bool compiles(const nlohmann::json& expression) {
    return takesNesting([&] {
        (void)corvex_plugin_sdk::ingestor::jsonexpr::compile<corvex_plugin_sdk::qev::VariableContext>(expression);
    });
}

struct DeepestExpression {
    std::string shape;  // wrapper, levels and leaf
    nlohmann::json expression;
};

// Every wrapper around every leaf, and every reader of arrays of constants or of a variable, as
// deep as the compiler takes it.
inline std::vector<DeepestExpression> deepestCompiledExpressions() {
    std::vector<DeepestExpression> out;
    for (const std::string& wrapper : nestingWrappers()) {
        for (const std::string& leaf : nestingLeaves()) {
            const std::size_t levels =
                deepestAccepted([&](std::size_t n) { return compiles(nested(wrapper, n, leaf)); });
            out.push_back({wrapper + " x" + std::to_string(levels) + " around " + leaf, nested(wrapper, levels, leaf)});
        }
    }
    for (const std::string& reader : deepOperandReaders()) {
        for (const char* leaf : {"1", R"("$x")"}) {
            const auto read = [&](std::size_t arrays) {
                const std::string operand = nested("[X]", arrays, leaf).dump();
                std::string text;
                for (const char c : reader) text += c == 'X' ? operand : std::string(1, c);
                return nlohmann::json::parse(text);
            };
            const std::size_t arrays = deepestAccepted([&](std::size_t n) { return compiles(read(n)); });
            out.push_back({reader + " of [X] x" + std::to_string(arrays) + " around " + leaf, read(arrays)});
        }
    }
    return out;
}

}  // namespace corvex_test
