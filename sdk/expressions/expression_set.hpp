/*
 * Validates, rewrites and compiles a list of descriptor expressions into one shared, read-only
 * result. The constructor takes each expression in turn: checkBounds runs first, then lower turns
 * the rank and shape forms into reference strings. The lowered tree is then compiled, and its
 * variables are collected with a "$" in front. Any failure surfaces as JsonLogicError, and the
 * finished Compiled is published through a shared pointer to const that copies of the set share.
 */
#pragma once
// A bounded list of descriptor expressions compiled together, each with the variables it reads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/exceptions.hpp"
#include "sdk/expressions/feature_context.hpp"

namespace corvex_plugin_sdk::qev {

class ExpressionSet {
public:
    // Checked before any expression is looked at, so an oversized list builds nothing.
    static constexpr std::size_t kMaxExpressions = 16384;
    static constexpr std::size_t kMaxValues = 65536;
    static constexpr std::size_t kMaxObjectDepth = 64;
    static constexpr std::size_t kMaxNestingDepth = 256;
    static constexpr std::size_t kMaxStringBytes = 65536;
    // Inclusive: a dimension index of 1024 is accepted and 1025 is not.
    static constexpr std::size_t kMaxShapeIndex = 1024;

    struct Entry {
        ingestor::jsonexpr::Expression<VariableContext> expression;
        std::vector<std::string> variables;  // with "$", walk order, repeats kept
        // Empty unless the whole lowered expression is a variable reference, in which case it
        // holds that string.
        std::string directReference;
        bool usesKernel = false;
    };

    struct Compiled {
        std::vector<Entry> entries;
        // The union over all entries, "$" included, so a name read by several expressions appears
        // once.
        std::unordered_set<std::string> allVariables;
    };

    explicit ExpressionSet(const std::vector<nlohmann::json>& expressions) {
        if (expressions.size() > kMaxExpressions) throw JsonLogicError("Too many descriptor expressions");
        // Built in a local and published only at the end; a throw partway drops the partial
        // result.
        auto built = std::make_shared<Compiled>();
        built->entries.reserve(expressions.size());
        // Shared across the loop, so kMaxValues bounds the whole list: two expressions of 40000
        // values each fail on the second.
        std::size_t counter = 0;
        for (const nlohmann::json& expression : expressions) {
            if (expression.is_null()) throw JsonLogicError("Unsupported descriptor expression type");
            checkBounds(expression, 0, 0, counter);
            // Lowering runs after the bounds check, so the bounds apply to the input as written.
            const nlohmann::json lowered = lower(expression);

            Entry entry;
            // Tested on the lowered form, so a rank or shape expression that became a string is
            // tested too.
            if (ingestor::jsonexpr::detail::isVariableReference(lowered)) {
                entry.directReference = lowered.get_ref<const std::string&>();
            }
            try {
                entry.expression = ingestor::jsonexpr::compile<VariableContext>(lowered);
            } catch (const std::exception& e) {
                throw JsonLogicError(std::string("Invalid descriptor expression: ") + e.what());
            }
            // The compiled expression reports names without the sigil; both lists get it added
            // here.
            for (const std::string& name : entry.expression.variables()) {
                std::string sigilled;
                sigilled.reserve(name.size() + 1);
                sigilled += '$';
                sigilled += name;
                built->allVariables.insert(sigilled);
                entry.variables.push_back(std::move(sigilled));
            }
            entry.usesKernel = ingestor::jsonexpr::referencesVariableRoot(entry.expression, "kernel");
            built->entries.push_back(std::move(entry));
        }
        compiled_ = std::move(built);
    }

    // Copies share the compiled data; a moved-from set keeps it too, so it is never null.
    ExpressionSet(const ExpressionSet&) = default;
    ExpressionSet& operator=(const ExpressionSet&) = default;

    // at() throws std::out_of_range for an index past the last entry.
    const std::vector<std::string>& variables(std::size_t index) const { return compiled_->entries.at(index).variables; }

    const std::shared_ptr<const Compiled>& compiled() const noexcept { return compiled_; }

    // One value budget for the whole list; object depth counts operator objects, nesting depth
    // counts objects and arrays (an operator's argument array adds no level of its own).
    static void checkBounds(const nlohmann::json& j, std::size_t objectDepth, std::size_t nestingDepth,
                            std::size_t& counter) {
        // Every visited value counts, nested ones included.
        ++counter;
        // Depths are checked on entry, so an object depth of 65 is rejected at the value that
        // reaches it.
        if (counter > kMaxValues || objectDepth > kMaxObjectDepth || nestingDepth > kMaxNestingDepth) {
            throw JsonLogicError("Descriptor expression exceeds the depth or input-size bound");
        }
        if (j.is_string()) {
            if (j.get_ref<const std::string&>().size() > kMaxStringBytes) {
                throw JsonLogicError("Expression string exceeds size bound");
            }
        } else if (j.is_array()) {
            // A plain array adds a nesting level but no object depth.
            for (const nlohmann::json& element : j) checkBounds(element, objectDepth, nestingDepth + 1, counter);
        } else if (j.is_object()) {
            for (const auto& member : j.items()) {
                const nlohmann::json& value = member.value();
                if (value.is_array()) {
                    // An operator's argument array costs one value but no depth: {"+":[1,2]}
                    // counts 4 values, and the numbers sit at object depth 1 and nesting depth 1.
                    if (++counter > kMaxValues) {
                        throw JsonLogicError("Descriptor expression exceeds the depth or input-size bound");
                    }
                    for (const nlohmann::json& element : value) {
                        checkBounds(element, objectDepth + 1, nestingDepth + 1, counter);
                    }
                } else {
                    checkBounds(value, objectDepth + 1, nestingDepth + 1, counter);
                }
            }
        }
    }

    // Rewrites {"rank": t} and {"shape": [t, i]} wherever they appear; everything else is copied.
    static nlohmann::json lower(const nlohmann::json& j) {
        using ingestor::jsonexpr::detail::isVariableReference;
        // Only single-member objects can be rewritten; an object with "rank" beside another key is
        // copied member by member instead.
        if (j.is_object() && j.size() == 1) {
            const auto member = j.begin();
            const nlohmann::json& value = member.value();
            if (member.key() == "rank") {
                const nlohmann::json* argument = &value;
                // rank takes a bare reference or a one-element array around it.
                if (value.is_array()) {
                    if (value.size() != 1) throw JsonLogicError("Invalid argument count for rank");
                    argument = &value[0];
                }
                if (!isVariableReference(*argument)) throw JsonLogicError("rank requires a tensor reference");
                // A reference r becomes the string r + ".rank".
                return nlohmann::json(argument->get_ref<const std::string&>() + ".rank");
            }
            if (member.key() == "shape") {
                if (!value.is_array() || value.size() != 2) throw JsonLogicError("Invalid argument count for shape");
                if (!isVariableReference(value[0])) throw JsonLogicError("shape requires a tensor reference");
                std::size_t index = 0;
                if (!shapeIndex(value[1], index)) {
                    throw JsonLogicError("shape requires a constant nonnegative dimension index");
                }
                // {"shape":[r, 2]} becomes the string r + ".dims[2]".
                return nlohmann::json(value[0].get_ref<const std::string&>() + ".dims[" + std::to_string(index) + "]");
            }
        }
        if (j.is_object()) {
            nlohmann::json out = nlohmann::json::object();
            // Members that are not rewritten are still lowered recursively, so the forms are found
            // at any depth.
            for (auto member = j.begin(); member != j.end(); ++member) out.emplace(member.key(), lower(member.value()));
            return out;
        }
        if (j.is_array()) {
            nlohmann::json out = nlohmann::json::array();
            for (const nlohmann::json& element : j) out.push_back(lower(element));
            return out;
        }
        return j;
    }

private:
    static bool shapeIndex(const nlohmann::json& j, std::size_t& out) {
        // Only JSON integers qualify: 2.0 or "2" is rejected, as is a negative value.
        if (j.type() == nlohmann::json::value_t::number_integer) {
            const auto i = j.get<std::int64_t>();
            if (i < 0 || i > static_cast<std::int64_t>(kMaxShapeIndex)) return false;
            out = static_cast<std::size_t>(i);
            return true;
        }
        if (j.type() == nlohmann::json::value_t::number_unsigned) {
            const auto u = j.get<std::uint64_t>();
            if (u > kMaxShapeIndex) return false;
            out = static_cast<std::size_t>(u);
            return true;
        }
        return false;
    }

    // Starts as an empty Compiled, and only copy operations are declared, so a move copies and
    // compiled() is never null.
    std::shared_ptr<const Compiled> compiled_ = std::make_shared<const Compiled>();
};

} // namespace corvex_plugin_sdk::qev
