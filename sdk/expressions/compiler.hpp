/*
 * Turns a JSON expression into an owned tree of operator, array, variable and literal nodes.
 * compile gathers rank pins from "==" tests under "and" and asks hasLayoutAlias whether any layout
 * alias is compared with a stride-order variable. If one is, expandLayoutAliases builds a copy in
 * which each alias becomes its integer array, checked against the tensor's pin, and that copy is
 * compiled; otherwise the input is compiled as is. All passes start at depth 0 and count levels
 * alike, so checkExpressionDepth stops them at the same nesting. The move-only Expression lists
 * its variable names through VarRange, which referencesVariableRoot scans.
 */
#pragma once
// Compiles JSON expressions into operator trees: rank pins and layout aliases are rewritten first,
// then every node is built, with arity checks and a nesting limit.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/expressions/exceptions.hpp"
#include "sdk/expressions/operators.hpp"
#include "sdk/expressions/values.hpp"

namespace corvex_plugin_sdk::ingestor::jsonexpr {

// Depth starts at 0 at the root and may equal this value, so an input can be 257 levels deep
// before an error.
inline constexpr std::size_t kMaxExpressionDepth = 256;

inline void checkExpressionDepth(std::size_t depth) {
    if (depth > kMaxExpressionDepth) {
        throw JsonExpressionCompileError("expression nests deeper than the limit of " +
                                         std::to_string(kMaxExpressionDepth));
    }
}

namespace detail {

// Variable names of a tree in pre-order, left to right, repeats included; walks without recursion.
class VarRange {
public:
    // Keeps an explicit stack of nodes still to visit; current_ points at the name being yielded,
    // or is null once the walk is over.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;

        iterator() = default;
        // A null root leaves the stack empty, so the iterator equals end() at once; this is how an
        // empty Expression yields no variables.
        explicit iterator(const Node* root) {
            if (root != nullptr) {
                pending_.push_back(root);
                advance();
            }
        }

        reference operator*() const { return *current_; }
        pointer operator->() const { return current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        // Copying duplicates the whole pending stack, so a post-increment costs as much as the
        // stack holds.
        iterator operator++(int) {
            iterator before = *this;
            advance();
            return before;
        }
        // Every position names a distinct node, so the name's address identifies it.
        bool operator==(const iterator& other) const { return current_ == other.current_; }

    private:
        // Pops nodes until one reports a variable. Its children are pushed before the check, so
        // the next call resumes below it. Running out leaves current_ null, which makes the
        // iterator compare equal to end().
        void advance() {
            current_ = nullptr;
            while (!pending_.empty()) {
                const Node* node = pending_.back();
                pending_.pop_back();
                node->pushChildren(pending_);
                if (const std::string* name = node->variable()) {
                    current_ = name;
                    return;
                }
            }
        }

        std::vector<const Node*> pending_;
        const std::string* current_ = nullptr;
    };

    explicit VarRange(const Node* root) : root_(root) {}
    iterator begin() const { return iterator(root_); }
    iterator end() const { return iterator(); }

private:
    const Node* root_;
};

} // namespace detail

// Owns a compiled tree; Context names what it is meant to be read against.
template <class Context>
class Expression {
public:
    Expression() = default;
    explicit Expression(detail::NodePtr tree) : root(std::move(tree)) {}
    Expression(Expression&&) noexcept = default;
    Expression& operator=(Expression&&) noexcept = default;
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // The range and its iterators hold raw pointers into root, so they must not outlive this
    // Expression or a move out of it.
    detail::VarRange variables() const { return detail::VarRange(root.get()); }

    // Null for a default-constructed Expression.
    detail::NodePtr root;
};

namespace detail {

using json = nlohmann::json;
using RankPins = std::map<std::string, std::int64_t, std::less<>>;

// strideOrder has room for the largest rank in the table; only the first rank entries are emitted,
// the rest are padding.
struct LayoutAlias {
    std::string_view name;
    std::array<std::size_t, 5> strideOrder;
    std::size_t rank;
};

// Rows are searched in this order and listed in this order in error messages.
inline constexpr std::array<LayoutAlias, 10> LAYOUT_ALIAS_TABLE{{
    {"nchw", {3, 2, 1, 0, 0}, 4},
    {"nhwc", {3, 0, 2, 1, 0}, 4},
    {"ncdhw", {4, 3, 2, 1, 0}, 5},
    {"ndhwc", {4, 0, 3, 2, 1}, 5},
    {"bhsd", {3, 2, 1, 0, 0}, 4},
    {"bshd", {3, 1, 2, 0, 0}, 4},
    {"mk", {1, 0, 0, 0, 0}, 2},
    {"km", {0, 1, 0, 0, 0}, 2},
    {"bmk", {2, 1, 0, 0, 0}, 3},
    {"bkm", {2, 0, 1, 0, 0}, 3},
}};

inline bool isVariableReferenceText(std::string_view s) noexcept {
    // A doubled sigil, as in "$$x", escapes a literal string, and a lone "$" is no reference
    // either.
    return s.size() >= 2 && s[0] == '$' && s[1] != '$';
}

inline bool isVariableReference(const json& j) {
    return j.is_string() && isVariableReferenceText(j.get_ref<const std::string&>());
}

inline bool isStrideOrderVariable(const json& j) {
    if (!isVariableReference(j)) return false;
    const std::string& s = j.get_ref<const std::string&>();
    // The suffix is 13 characters and the sigil one more, so the length test demands a non-empty
    // tensor part: "$.stride_order" (14) fails, "$w.stride_order" (15) passes.
    return s.size() > 14 && s.ends_with(".stride_order");
}

inline bool isRankVariable(const json& j) {
    if (!isVariableReference(j)) return false;
    const std::string& s = j.get_ref<const std::string&>();
    // Same rule for the 5-character suffix: "$.rank" (6) fails, "$t.rank" (7) passes.
    return s.size() > 6 && s.ends_with(".rank");
}

// A string that names no variable can stand for a layout alias.
inline bool isAliasCandidate(const json& j) {
    if (!j.is_string()) return false;
    const std::string& s = j.get_ref<const std::string&>();
    // An escaped "$$..." string starts with '$', so it is no candidate and stays a literal.
    return s.empty() || s[0] != '$';
}

// An integer as a rank pin understands it; floats only when exactly integral within 2^53.
inline bool acceptedInteger(const json& j, std::int64_t& out) {
    switch (j.type()) {
    case json::value_t::number_integer:
        out = j.get<std::int64_t>();
        return true;
    case json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        // Values above INT64_MAX are refused rather than wrapped.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    case json::value_t::number_float: {
        const double d = j.get<double>();
        // 4.0 gives 4, while 4.5, NaN or infinity are refused; the 2^53 bound keeps the cast in
        // range.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kTwoPow53) return false;
        out = static_cast<std::int64_t>(d);
        return true;
    }
    default:
        // Booleans, strings and null never make a pin.
        return false;
    }
}

// The tensor part of a variable, as a view into it.
inline std::string_view tensorKeyView(std::string_view variable) noexcept {
    // Drops the first character and everything from the last dot: "$a.b.rank" gives "a.b" and
    // "$w.stride_order" gives "w", so a tensor's rank and stride-order variables meet on one key.
    std::string_view rest = variable.empty() ? variable : variable.substr(1);
    const auto dot = rest.rfind('.');
    if (dot != std::string_view::npos) rest = rest.substr(0, dot);
    return rest;
}

inline std::string tensorKey(std::string_view variable) { return std::string(tensorKeyView(variable)); }

// Pins come only from "==" objects reached from the root through "and" objects; the first pin
// recorded for a tensor wins.
inline void collectRankPins(const json& j, RankPins& pins, std::size_t depth) {
    checkExpressionDepth(depth);
    // Anything but a single-key object ends the walk, so "==" tests under "or", "!" or a multi-key
    // object pin nothing.
    if (!j.is_object() || j.size() != 1) return;
    const auto member = j.begin();
    const json& value = member.value();
    if (member.key() == "==") {
        if (!value.is_array() || value.size() != 2) return;
        std::int64_t n = 0;
        if (isRankVariable(value[0]) && acceptedInteger(value[1], n)) {
            // emplace leaves an existing entry untouched, which is what makes the first pin win.
            pins.emplace(tensorKey(value[0].get_ref<const std::string&>()), n);
        }
        // Both orders count: [4, "$t.rank"] also pins t to 4. Two rank variables compared with
        // each other pin nothing, since neither side is a number.
        if (isRankVariable(value[1]) && acceptedInteger(value[0], n)) {
            pins.emplace(tensorKey(value[1].get_ref<const std::string&>()), n);
        }
    } else if (member.key() == "and") {
        if (value.is_array()) {
            // Each element of an "and" array sits one level deeper, as compileObject counts its
            // arguments.
            for (const json& element : value) collectRankPins(element, pins, depth + 1);
        } else {
            collectRankPins(value, pins, depth + 1);
        }
    }
}

inline const LayoutAlias* lookupLayoutAlias(std::string_view name) noexcept {
    // No table name is longer than five characters, so longer strings fail without a scan.
    if (name.size() > 5) return nullptr;
    for (const LayoutAlias& row : LAYOUT_ALIAS_TABLE) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

inline std::string knownLayoutAliases() {
    std::string out;
    for (const LayoutAlias& row : LAYOUT_ALIAS_TABLE) {
        if (!out.empty()) out += ", ";
        out += row.name;
    }
    return out;
}

// The rank the expression pins the variable's tensor to, or null. The map compares views, so the
// lookup copies nothing.
inline const std::int64_t* pinnedRank(std::string_view variable, const RankPins& pins) {
    const auto pin = pins.find(tensorKeyView(variable));
    return pin != pins.end() ? &pin->second : nullptr;
}

// With the variable's pin looked up already: every alias of an "in" list shares one lookup, which
// reads the whole variable name.
inline json resolveLayoutAlias(const json& alias, const std::string& variable, const std::int64_t* pin) {
    const std::string& name = alias.get_ref<const std::string&>();
    const LayoutAlias* row = lookupLayoutAlias(name);
    if (row == nullptr) {
        throw JsonExpressionCompileError("unknown layout alias '" + name + "' compared against " + variable +
                                         "; expected an integer array or one of: " + knownLayoutAliases());
    }
    // Only a pinned tensor is checked; without a pin any alias is accepted. For example, "ncdhw"
    // against a tensor pinned to 4 throws, because that row's rank is 5.
    if (pin != nullptr && *pin != static_cast<std::int64_t>(row->rank)) {
        throw JsonExpressionCompileError("layout alias '" + name + "' is rank " + std::to_string(row->rank) +
                                         ", but the expression pins " + variable + " to rank " +
                                         std::to_string(*pin));
    }
    json out = json::array();
    // Emits the first rank entries as integers: "mk" yields [1, 0] and "bmk" yields [2, 1, 0].
    for (std::size_t i = 0; i < row->rank; ++i) out.push_back(static_cast<std::int64_t>(row->strideOrder[i]));
    return out;
}

inline json resolveLayoutAlias(const json& alias, const std::string& variable, const RankPins& pins) {
    // Used for the sides of "==" and "!=", where each alias does its own lookup.
    return resolveLayoutAlias(alias, variable, pinnedRank(variable, pins));
}

// The two places where an alias is recognised: either side of a two-element "==" or "!=", and the
// list of an "in" whose needle is a stride-order variable.
inline bool isComparisonPair(std::string_view key, const json& value) {
    return (key == "==" || key == "!=") && value.is_array() && value.size() == 2;
}

inline bool isStrideOrderMembership(std::string_view key, const json& value) {
    return key == "in" && value.is_array() && value.size() == 2 && isStrideOrderVariable(value[0]) &&
           value[1].is_array();
}

// self must not start with '$' and other must be a stride-order variable, as in
// ["$w.stride_order", "nhwc"]. Two variables never match, because neither is a candidate.
inline bool isComparedAlias(const json& self, const json& other) {
    return isStrideOrderVariable(other) && isAliasCandidate(self);
}

inline json expandLayoutAliases(const json& j, const RankPins& pins, std::size_t depth);

// An operator's argument array adds no level of its own.
inline json expandOperatorValue(const json& value, const RankPins& pins, std::size_t depth) {
    // A single non-array argument goes one level deeper, the same as an element of an argument
    // array.
    if (!value.is_array()) return expandLayoutAliases(value, pins, depth + 1);
    json out = json::array();
    for (const json& element : value) out.push_back(expandLayoutAliases(element, pins, depth + 1));
    return out;
}

inline json expandLayoutAliases(const json& j, const RankPins& pins, std::size_t depth) {
    checkExpressionDepth(depth);
    // A bare array is a literal list whose elements each add one level, as compileNode counts
    // them.
    if (j.is_array()) {
        json out = json::array();
        for (const json& element : j) out.push_back(expandLayoutAliases(element, pins, depth + 1));
        return out;
    }
    // Scalars, strings included, come back unchanged; an alias is rewritten only where the object
    // branches below recognise it.
    if (!j.is_object()) return j;

    json out = json::object();
    // Every key is processed, even in a multi-key object; compileObject rejects such objects
    // later.
    for (auto member = j.begin(); member != j.end(); ++member) {
        const std::string& key = member.key();
        const json& value = member.value();
        if (isComparisonPair(key, value)) {
            json pair = json::array();
            for (std::size_t side = 0; side < 2; ++side) {
                const json& self = value[side];
                const json& other = value[1 - side];
                // The resolved side becomes an integer array and is not walked further; the other
                // side is expanded normally.
                if (isComparedAlias(self, other)) {
                    pair.push_back(resolveLayoutAlias(self, other.get_ref<const std::string&>(), pins));
                } else {
                    pair.push_back(expandLayoutAliases(self, pins, depth + 1));
                }
            }
            out.emplace(key, std::move(pair));
        } else if (isStrideOrderMembership(key, value)) {
            // The needle is a plain variable string and is copied as is; one pin lookup serves
            // every list element.
            const std::string& variable = value[0].get_ref<const std::string&>();
            const std::int64_t* pin = pinnedRank(variable, pins);
            json list = json::array();
            for (const json& element : value[1]) {
                if (isAliasCandidate(element)) {
                    list.push_back(resolveLayoutAlias(element, variable, pin));
                } else {
                    // List items sit two levels down: the list is one level as an argument, and
                    // its items are one more, as compileNode sees the list as an ArrayNode.
                    list.push_back(expandLayoutAliases(element, pins, depth + 2));
                }
            }
            json pair = json::array();
            pair.push_back(value[0]);
            pair.push_back(std::move(list));
            out.emplace(key, std::move(pair));
        } else {
            out.emplace(key, expandOperatorValue(value, pins, depth));
        }
    }
    return out;
}

// Whether expandLayoutAliases would resolve an alias in j. It walks in the same order with the same
// depth checks, so compiling the input itself when there is none changes no result and no error.
inline bool hasLayoutAlias(const json& j, std::size_t depth) {
    checkExpressionDepth(depth);
    // Every element of an array shares one depth, as in expandLayoutAliases for bare arrays and
    // argument lists.
    const auto anyIn = [](const json& list, std::size_t elementDepth) {
        for (const json& element : list) {
            if (hasLayoutAlias(element, elementDepth)) return true;
        }
        return false;
    };
    if (j.is_array()) return anyIn(j, depth + 1);
    if (!j.is_object()) return false;
    for (auto member = j.begin(); member != j.end(); ++member) {
        const std::string& key = member.key();
        const json& value = member.value();
        if (isComparisonPair(key, value)) {
            for (std::size_t side = 0; side < 2; ++side) {
                // For each side, the alias test comes first, so a match returns before that side
                // is walked.
                if (isComparedAlias(value[side], value[1 - side]) || hasLayoutAlias(value[side], depth + 1)) return true;
            }
        } else if (isStrideOrderMembership(key, value)) {
            for (const json& element : value[1]) {
                if (isAliasCandidate(element) || hasLayoutAlias(element, depth + 2)) return true;
            }
        } else if (value.is_array() ? anyIn(value, depth + 1) : hasLayoutAlias(value, depth + 1)) {
            return true;
        }
    }
    return false;
}

// Strings, arrays and objects are handled by compileNode; null and any other kind become a default
// Value.
inline Value jsonScalarToValue(const json& j) {
    switch (j.type()) {
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        // acceptedInteger only declines such a value, but as a literal it is a compile error.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            throw JsonExpressionCompileError("unsigned integer literal exceeds int64_t range");
        }
        return Value(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    default: return Value();
    }
}

inline void checkArity(const OpSpec& spec, std::size_t count, std::string_view key) {
    // Both bounds are inclusive.
    if (count < spec.minArgs || count > spec.maxArgs) {
        throw JsonExpressionCompileError("operator '" + std::string(key) +
                                         "' got wrong argument count: " + std::to_string(count));
    }
}

inline const OpSpec* findOperator(std::string_view key) noexcept {
    // Linear scan; the first row with a matching name wins.
    for (const OpSpec& spec : OP_TABLE) {
        if (spec.name == key) return &spec;
    }
    return nullptr;
}

inline NodePtr compileNode(const json& j, std::size_t depth);

inline NodePtr compileObject(const json& j, std::size_t depth) {
    // Empty and multi-key objects are both rejected here.
    if (j.size() != 1) throw JsonExpressionCompileError("expression object must have exactly one operator key");
    const auto member = j.begin();
    const std::string& key = member.key();
    // 'var' is rejected before the table lookup, so it gets this hint instead of the generic
    // unknown-operator error.
    if (key == "var") {
        throw JsonExpressionCompileError(
            "the 'var' operator is not supported; write a variable as a sigil-prefixed string "
            "(\"$path\"), and use 'value_or_default' for a fallback");
    }
    const OpSpec* spec = findOperator(key);
    if (spec == nullptr) throw JsonExpressionCompileError("unrecognized operation: " + key);

    const json& value = member.value();
    NodeList children;
    // An array value is always spread into arguments, so an operator taking a single array must
    // have it wrapped, as in {"op": [[1, 2]]}; any other value is one argument.
    if (value.is_array()) {
        children.reserve(value.size());
        for (const json& element : value) children.push_back(compileNode(element, depth + 1));
    } else {
        children.push_back(compileNode(value, depth + 1));
    }
    // Arity is checked after the children compile, so an error inside an argument is reported
    // before a wrong count.
    checkArity(*spec, children.size(), key);
    return std::make_unique<OpNode>(spec, std::move(children));
}

inline NodePtr compileNode(const json& j, std::size_t depth) {
    checkExpressionDepth(depth);
    switch (j.type()) {
    case json::value_t::string: {
        const std::string& s = j.get_ref<const std::string&>();
        // Three cases by prefix: "abc" stays a literal, "$$abc" becomes the literal "$abc", and
        // "$abc" becomes a variable named "abc" without the sigil.
        if (s.empty() || s[0] != '$') return std::make_unique<LiteralNode>(Value(s));
        if (s.size() == 1) throw JsonExpressionCompileError("a bare variable is unsupported");
        if (s[1] == '$') return std::make_unique<LiteralNode>(Value(std::string_view(s).substr(1)));
        return std::make_unique<VarNode>(s.substr(1));
    }
    case json::value_t::array: {
        NodeList children;
        children.reserve(j.size());
        for (const json& element : j) children.push_back(compileNode(element, depth + 1));
        return std::make_unique<ArrayNode>(std::move(children));
    }
    // compileObject does no depth check of its own; the one above covers it.
    case json::value_t::object: return compileObject(j, depth);
    default: return std::make_unique<LiteralNode>(jsonScalarToValue(j));
    }
}

} // namespace detail

template <class Context>
Expression<Context> compile(const nlohmann::json& input) {
    // Pins are gathered from the raw input first, because expansion needs them while it rewrites
    // aliases anywhere in the tree.
    detail::RankPins pins;
    detail::collectRankPins(input, pins, 0);
    // Without an alias the rewrite would be an exact copy of the input.
    if (!detail::hasLayoutAlias(input, 0)) return Expression<Context>(detail::compileNode(input, 0));
    // An unknown alias or a rank mismatch throws here, before any node is built.
    const nlohmann::json expanded = detail::expandLayoutAliases(input, pins, 0);
    return Expression<Context>(detail::compileNode(expanded, 0));
}

// Whether some variable's first segment (before the first "." or "[") is exactly `root`.
template <class Context>
bool referencesVariableRoot(const Expression<Context>& expression, std::string_view root) {
    for (const std::string& name : expression.variables()) {
        // With neither '.' nor '[', npos makes substr take the whole name. With root "input", both
        // "input[0].shape" and "input" match, but "inputs.x" does not.
        const auto cut = name.find_first_of(".[");
        if (std::string_view(name).substr(0, cut) == root) return true;
    }
    return false;
}

} // namespace corvex_plugin_sdk::ingestor::jsonexpr
