#pragma once
// Finds the references to optional features that a heuristic model reads without first proving
// them present, working on the raw JSON of its expressions.
//
// Nesting: the walk recurses once per level of the part of an expression that it reads (array
// elements and operator arguments count one level each, an operator's argument array none). A part
// that nests deeper than MAX_ANALYSIS_DEPTH levels makes unguardedOptionalReferences throw
// std::invalid_argument("expression nests deeper than the limit of 256") instead of exhausting the
// stack. The levels are counted as the expression compiler counts them, so that a part the walk
// reads is accepted here exactly when the compiler accepts it: a layout alias that the compiler
// expands (a string without "$" on either side of a two-element "==" or "!=" whose other side is a
// stride-order variable, or in the list of an "in" whose needle is one) counts as the array it
// stands for, its elements one level deeper than the alias. Parts that are not read (the arguments
// of "present" and "not_present", the first argument of "value_or_default", objects of other than
// one member) are never descended into, whatever their depth; the compiler checks those too.

#include "tools/common/node_operands.hpp"
#include "tools/common/optional_features.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvex_tools {

inline constexpr unsigned MAX_ANALYSIS_DEPTH = 256;

struct UnguardedReference {
    std::string reference;           // as written, with its "$"
    const OptionalFeature* feature;  // the catalogue entry it matched; never null
};

namespace detail {

using Json = nlohmann::json;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Texts that the analysis makes up (lowered shorthands) live here for one call, each distinct text
// once, so that every reference can be handled as a view.
using TextArena = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The references proven present in the scope being walked, with their tensor prefixes. Scopes nest
// with the walk, so a scope ends by rolling back what it added instead of copying the set.
class ProofSet {
public:
    std::size_t mark() const noexcept { return added_.size(); }
    void rollback(std::size_t mark) {
        while (added_.size() > mark) {
            proven_.erase(added_.back());
            added_.pop_back();
        }
    }
    void insert(std::string_view text) {
        if (proven_.insert(text).second) added_.push_back(text);
    }
    bool contains(std::string_view text) const { return proven_.contains(text); }
    // What was added since mark, oldest first.
    std::span<const std::string_view> addedSince(std::size_t mark) const noexcept {
        return std::span<const std::string_view>(added_).subspan(mark);
    }

private:
    std::unordered_set<std::string_view> proven_;
    std::vector<std::string_view> added_;
};

constexpr std::string_view NODES_PREFIX = "$graph.nodes[";

constexpr bool isReference(std::string_view text) noexcept { return text.size() >= 2 && text[0] == '$'; }

constexpr bool isTensorReference(std::string_view text) noexcept { return isReference(text) && text[1] != '$'; }

// A node operand reference cut just after its third ".", the "." kept; empty when there is none.
constexpr std::string_view tensorPrefix(std::string_view reference) noexcept {
    if (!reference.starts_with(NODES_PREFIX)) return {};
    std::size_t dots = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (reference[i] == '.' && ++dots == 3) return reference.substr(0, i + 1);
    }
    return {};
}

inline void addProven(ProofSet& proofs, std::string_view reference) {
    proofs.insert(reference);
    const std::string_view prefix = tensorPrefix(reference);
    if (!prefix.empty()) proofs.insert(prefix);
}

// A proven field of a tensor operand guards the fields that every present tensor publishes.
inline bool isGuarded(std::string_view reference, const ProofSet& proofs) {
    if (proofs.contains(reference)) return true;
    const std::string_view prefix = tensorPrefix(reference);
    if (prefix.empty() || !proofs.contains(prefix)) return false;
    const std::string_view field = reference.substr(prefix.size());
    return field == "rank" || field == "virtual" || field == "data_type";
}

inline const Json::object_t::value_type* singleMember(const Json& e) noexcept {
    if (!e.is_object()) return nullptr;
    const auto& members = e.get_ref<const Json::object_t&>();
    return members.size() == 1 ? &*members.begin() : nullptr;
}

inline std::span<const Json> operatorArguments(const Json& value) {
    if (!value.is_array()) return {&value, 1};
    const auto& elements = value.get_ref<const Json::array_t&>();
    return {elements.data(), elements.size()};
}

inline std::optional<std::string_view> tensorReferenceOf(const Json& e) {
    if (!e.is_string()) return std::nullopt;
    const std::string& text = e.get_ref<const std::string&>();
    if (!isTensorReference(text)) return std::nullopt;
    return std::string_view(text);
}

// The "shape" and "rank" shorthands, lowered leniently into lowered: anything malformed stays as it
// is (false).
inline bool lowerShorthand(const Json& e, std::string& lowered) {
    const auto* member = singleMember(e);
    if (member == nullptr) return false;
    const std::string_view key = member->first;
    const Json& value = member->second;
    if (key == "shape") {
        if (!value.is_array() || value.size() != 2) return false;
        const auto tensor = tensorReferenceOf(value[0]);
        const Json& index = value[1];
        std::uint64_t dim = 0;
        if (index.is_number_unsigned()) {
            dim = index.get<std::uint64_t>();
        } else if (index.is_number_integer() && index.get<std::int64_t>() >= 0) {
            dim = static_cast<std::uint64_t>(index.get<std::int64_t>());
        } else {
            return false;
        }
        if (!tensor || dim > 1024) return false;
        lowered.assign(*tensor);
        lowered += ".dims[";
        lowered += std::to_string(dim);
        lowered += ']';
        return true;
    }
    if (key == "rank") {
        auto tensor = tensorReferenceOf(value);
        if (!tensor && value.is_array() && value.size() == 1) tensor = tensorReferenceOf(value[0]);
        if (!tensor) return false;
        lowered.assign(*tensor);
        lowered += ".rank";
        return true;
    }
    return false;
}

inline bool yieldsBoolean(const Json& e) noexcept {
    const auto* member = singleMember(e);
    if (member == nullptr) return false;
    const std::string_view key = member->first;
    return key == "!" || key == "!!" || key == "present" || key == "not_present";
}

inline void checkDepth(unsigned depth) {
    if (depth > MAX_ANALYSIS_DEPTH) {
        throw std::invalid_argument("expression nests deeper than the limit of " + std::to_string(MAX_ANALYSIS_DEPTH));
    }
}

// The compiler's recognition of layout aliases, which it expands into arrays of their stride order.
inline bool isStrideOrderVariable(const Json& e) {
    const auto reference = tensorReferenceOf(e);
    return reference && reference->size() > 14 && reference->ends_with(".stride_order");
}

inline bool isAliasCandidate(const Json& e) {
    return e.is_string() && !e.get_ref<const std::string&>().starts_with('$');
}

// Checks the depth of the arrays that the compiler makes of the aliases among the arguments of an
// operator at depth - 1: an alias on either side of a comparison is an array at depth, one in the
// list of an "in" an array at depth + 1, and their elements are one level deeper still.
inline void checkAliasDepth(std::string_view key, std::span<const Json> args, unsigned depth) {
    if (args.size() != 2) return;
    if (key == "==" || key == "!=") {
        for (std::size_t side = 0; side < 2; ++side) {
            if (isAliasCandidate(args[side]) && isStrideOrderVariable(args[1 - side])) checkDepth(depth + 1);
        }
    } else if (key == "in" && isStrideOrderVariable(args[0]) && args[1].is_array()) {
        const auto& list = args[1].get_ref<const Json::array_t&>();
        if (std::any_of(list.begin(), list.end(), [](const Json& element) { return isAliasCandidate(element); })) {
            checkDepth(depth + 2);
        }
    }
}

// What a walked expression left in force beyond the proofs it was walked with: the references it
// proves present when it evaluates to true, or to false, or nothing. No expression proves something
// both ways ("and" and "present" only when true, "or" and "not_present" only when false, the
// negations and boolean comparisons pass their operand's on, anything else proves nothing).
enum class Proves : std::uint8_t { NOTHING, WHEN_TRUE, WHEN_FALSE };

constexpr Proves negation(Proves proves) noexcept {
    switch (proves) {
        case Proves::WHEN_TRUE: return Proves::WHEN_FALSE;
        case Proves::WHEN_FALSE: return Proves::WHEN_TRUE;
        case Proves::NOTHING: break;
    }
    return Proves::NOTHING;
}

// The operators that the walk tells apart.
enum class Operator : std::uint8_t {
    PRESENT, NOT_PRESENT, VALUE_OR_DEFAULT, CONDITIONAL, AND, OR, NOT, NOT_NOT, EQUAL, NOT_EQUAL, OTHER
};

inline Operator operatorNamed(std::string_view key) noexcept {
    if (key == "present") return Operator::PRESENT;
    if (key == "not_present") return Operator::NOT_PRESENT;
    if (key == "value_or_default") return Operator::VALUE_OR_DEFAULT;
    if (key == "if" || key == "?:") return Operator::CONDITIONAL;
    if (key == "and") return Operator::AND;
    if (key == "or") return Operator::OR;
    if (key == "!") return Operator::NOT;
    if (key == "!!") return Operator::NOT_NOT;
    if (key == "==") return Operator::EQUAL;
    if (key == "!=") return Operator::NOT_EQUAL;
    return Operator::OTHER;
}

// The walk, which collects every reference that the expressions read without a proof in force.
// Each part is walked once, and what it proves stays in force when it returns: the operator around
// it keeps that for its later operands or rolls it back. So a condition is never walked again for
// its proofs, and proofs are not copied from level to level: the cost is linear in the input.
class UnguardedReadWalk {
public:
    void walkExpression(const Json& e) {
        walk(e, 0);
        proofs_.rollback(0);
    }
    // Views into the expressions and into this walk's arena, in the order read, repeats included;
    // valid while the walk and the expressions are.
    std::vector<std::string_view> takeReads() noexcept { return std::move(reads_); }

private:
    // The reference that e reads as a whole: a reference string, or a shorthand lowered to one.
    std::optional<std::string_view> referenceOf(const Json& e) {
        if (e.is_string()) {
            const std::string& text = e.get_ref<const std::string&>();
            if (isReference(text)) return std::string_view(text);
            return std::nullopt;
        }
        if (!lowerShorthand(e, lowered_)) return std::nullopt;
        auto stored = arena_.find(std::string_view(lowered_));
        if (stored == arena_.end()) stored = arena_.emplace(lowered_).first;
        return std::string_view(*stored);
    }

    // Whether e reads a reference as a whole; the read is kept when no proof guards it.
    bool readsReference(const Json& e) {
        const auto reference = referenceOf(e);
        if (!reference) return false;
        if (!isGuarded(*reference, proofs_)) reads_.push_back(*reference);
        return true;
    }

    // What a presence test proves: its reference arguments ("not_present" only of one argument).
    Proves provePresence(std::span<const Json> args, Operator presence) {
        if (presence == Operator::NOT_PRESENT && args.size() != 1) return Proves::NOTHING;
        for (const Json& arg : args) {
            if (const auto reference = referenceOf(arg)) addProven(proofs_, *reference);
        }
        return presence == Operator::PRESENT ? Proves::WHEN_TRUE : Proves::WHEN_FALSE;
    }

    // Sets aside what was proven since mark, the set as it was at mark; restore brings it back.
    std::size_t setAside(std::size_t mark) {
        const std::size_t held = held_.size();
        const auto proven = proofs_.addedSince(mark);
        held_.insert(held_.end(), proven.begin(), proven.end());
        proofs_.rollback(mark);
        return held;
    }
    void restore(std::size_t held) {
        for (std::size_t h = held; h < held_.size(); ++h) proofs_.insert(held_[h]);
        held_.resize(held);
    }

    // The operand that a comparison of a presence test (or its negation) with a boolean tests, or
    // null; negated when the comparison is true where the operand is false.
    static const Json* comparedTest(std::span<const Json> args, Operator comparison, bool& negated) {
        if (args.size() != 2) return nullptr;
        const bool constantFirst = args[0].is_boolean();
        const Json& constant = constantFirst ? args[0] : args[1];
        const Json& tested = constantFirst ? args[1] : args[0];
        if (!constant.is_boolean() || !yieldsBoolean(tested)) return nullptr;
        negated = (comparison == Operator::EQUAL) != constant.get<bool>();
        return &tested;
    }

    // Recursive, one frame per level of nesting, which may reach the depth limit: what is not
    // recursion is left to the helpers above.
    Proves walk(const Json& e, unsigned depth) {
        checkDepth(depth);
        if (readsReference(e)) return Proves::NOTHING;
        const std::size_t scope = proofs_.mark();
        if (e.is_array()) {
            for (const Json& element : e.get_ref<const Json::array_t&>()) {
                walk(element, depth + 1);
                proofs_.rollback(scope);
            }
            return Proves::NOTHING;
        }
        const auto* member = singleMember(e);
        if (member == nullptr) return Proves::NOTHING;
        const std::span<const Json> args = operatorArguments(member->second);
        const Operator op = operatorNamed(member->first);
        const unsigned inner = depth + 1;
        switch (op) {
            case Operator::PRESENT:
            case Operator::NOT_PRESENT: return provePresence(args, op);  // reads nothing
            case Operator::VALUE_OR_DEFAULT:
                for (std::size_t i = 1; i < args.size(); ++i) {
                    walk(args[i], inner);
                    proofs_.rollback(scope);
                }
                return Proves::NOTHING;
            case Operator::CONDITIONAL: {
                // Each arm sees what its condition proves when true, every later part what each
                // earlier condition proves when false.
                std::size_t i = 0;
                for (; i + 1 < args.size(); i += 2) {
                    const std::size_t condition = proofs_.mark();
                    if (walk(args[i], inner) != Proves::WHEN_FALSE) {
                        walk(args[i + 1], inner);
                        proofs_.rollback(condition);  // what proves when true proves nothing when false
                    } else {
                        const std::size_t held = setAside(condition);
                        walk(args[i + 1], inner);
                        proofs_.rollback(condition);
                        restore(held);
                    }
                }
                if (i < args.size()) walk(args[i], inner);
                proofs_.rollback(scope);
                return Proves::NOTHING;
            }
            case Operator::AND:
            case Operator::OR: {
                // Each operand sees the proofs of those before it: what it proves when the
                // operator goes on evaluating stays, and the operator as a whole proves their union.
                const Proves kept = op == Operator::AND ? Proves::WHEN_TRUE : Proves::WHEN_FALSE;
                for (const Json& arg : args) {
                    const std::size_t before = proofs_.mark();
                    if (walk(arg, inner) != kept) proofs_.rollback(before);
                }
                return kept;
            }
            case Operator::NOT:
            case Operator::NOT_NOT:
                if (args.size() != 1) break;
                return op == Operator::NOT ? negation(walk(args[0], inner)) : walk(args[0], inner);
            case Operator::EQUAL:
            case Operator::NOT_EQUAL: {
                bool negated = false;
                const Json* tested = comparedTest(args, op, negated);
                if (tested == nullptr) break;
                // The constant, a boolean, reads and proves nothing.
                const Proves proves = walk(*tested, inner);
                return negated ? negation(proves) : proves;
            }
            case Operator::OTHER: break;
        }
        checkAliasDepth(member->first, args, inner);
        for (const Json& arg : args) {
            walk(arg, inner);
            proofs_.rollback(scope);
        }
        return Proves::NOTHING;
    }

    ProofSet proofs_;
    TextArena arena_;
    std::string lowered_;                 // scratch for lowering a shorthand
    std::vector<std::string_view> held_;  // proofs set aside while an arm is walked
    std::vector<std::string_view> reads_;
};

// (index text, operand) of a node operand reference such as "$graph.nodes[0].attn_mask.dims[2]".
using NodeOperand = std::pair<std::string_view, std::string_view>;

constexpr std::optional<NodeOperand> nodeOperandOf(std::string_view reference) noexcept {
    if (!reference.starts_with(NODES_PREFIX)) return std::nullopt;
    const std::size_t close = reference.find(']', NODES_PREFIX.size());
    if (close == std::string_view::npos || close + 1 >= reference.size() || reference[close + 1] != '.') {
        return std::nullopt;
    }
    const std::string_view index = reference.substr(NODES_PREFIX.size(), close - NODES_PREFIX.size());
    const std::string_view rest = reference.substr(close + 2);
    return std::pair{index, rest.substr(0, rest.find_first_of(".["))};
}

// Node types are handled as bits, one per group of the operand table.
using NodeTypeSet = std::uint32_t;

struct NodeTypeIndex {
    std::array<std::string_view, countGroups()> names{};
    std::array<std::uint8_t, std::size(node_operands::OPERANDS)> groupOfRow{};
};

constexpr NodeTypeIndex makeNodeTypeIndex() {
    NodeTypeIndex index;
    std::size_t group = 0;
    for (std::size_t row = 0; row < std::size(node_operands::OPERANDS); ++row) {
        if (row > 0 && node_operands::OPERANDS[row].nodeType != node_operands::OPERANDS[row - 1].nodeType) ++group;
        index.names[group] = node_operands::OPERANDS[row].nodeType;
        index.groupOfRow[row] = static_cast<std::uint8_t>(group);
    }
    return index;
}

inline constexpr NodeTypeIndex NODE_TYPE_INDEX = makeNodeTypeIndex();

constexpr NodeTypeSet ALL_NODE_TYPES = (NodeTypeSet{1} << NODE_TYPE_INDEX.names.size()) - 1;

struct OperandNodeTypes {
    std::string_view operand;
    NodeTypeSet nodeTypes;  // the types that have the operand, in any kind
};

constexpr std::size_t countDistinctOperands() {
    constexpr auto& table = node_operands::OPERANDS;
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = table[j].operand == table[i].operand;
        distinct += seen ? 0 : 1;
    }
    return distinct;
}

// Every operand name of the table with its node types, sorted by name for binary search.
inline constexpr auto OPERAND_NODE_TYPES = [] {
    std::array<OperandNodeTypes, countDistinctOperands()> byName{};
    std::size_t filled = 0;
    for (std::size_t row = 0; row < std::size(node_operands::OPERANDS); ++row) {
        const std::string_view operand = node_operands::OPERANDS[row].operand;
        std::size_t at = 0;
        while (at < filled && byName[at].operand != operand) ++at;
        if (at == filled) byName[filled++].operand = operand;
        byName[at].nodeTypes |= NodeTypeSet{1} << NODE_TYPE_INDEX.groupOfRow[row];
    }
    std::sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.operand < b.operand; });
    return byName;
}();

// The node types that have the operand, in any kind; none when no row names it.
constexpr NodeTypeSet nodeTypesWithOperand(std::string_view operand) noexcept {
    const auto found =
        std::lower_bound(OPERAND_NODE_TYPES.begin(), OPERAND_NODE_TYPES.end(), operand,
                         [](const OperandNodeTypes& entry, std::string_view key) { return entry.operand < key; });
    return found != OPERAND_NODE_TYPES.end() && found->operand == operand ? found->nodeTypes : 0;
}

inline NodeTypeSet nodeTypesNamed(const std::vector<std::string>& names) noexcept {
    NodeTypeSet types = 0;
    for (const std::string& name : names) {
        for (std::size_t group = 0; group < NODE_TYPE_INDEX.names.size(); ++group) {
            if (NODE_TYPE_INDEX.names[group] == name) types |= NodeTypeSet{1} << group;
        }
    }
    return types;
}

// Keeps the candidates that have the operand; a name that no node type has narrows nothing.
constexpr NodeTypeSet narrowNodeTypes(NodeTypeSet candidates, std::string_view operand) noexcept {
    const NodeTypeSet having = nodeTypesWithOperand(operand);
    return having == 0 ? candidates : (candidates & having);
}

// The catalogued reads of an analysis, given every read of the walk (repeats included): sorted and
// each once, less those exempt or dropped.
inline std::vector<UnguardedReference> reportedReferences(std::vector<std::string_view> reads,
                                                          std::string_view metric) {
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());

    // Operands by node, and the node types each node can still be.
    std::vector<NodeOperand> operandsByNode;
    operandsByNode.reserve(reads.size());
    for (std::string_view reference : reads) {
        if (const auto node = nodeOperandOf(reference)) operandsByNode.push_back(*node);
    }
    std::sort(operandsByNode.begin(), operandsByNode.end());
    std::vector<std::pair<std::string_view, NodeTypeSet>> candidatesByNode;
    for (const auto& [index, operand] : operandsByNode) {
        if (candidatesByNode.empty() || candidatesByNode.back().first != index) {
            candidatesByNode.emplace_back(index, ALL_NODE_TYPES);
        }
        candidatesByNode.back().second = narrowNodeTypes(candidatesByNode.back().second, operand);
    }
    auto candidatesOf = [&](std::string_view index) {
        const auto found = std::lower_bound(candidatesByNode.begin(), candidatesByNode.end(), index,
                                            [](const auto& entry, std::string_view key) { return entry.first < key; });
        return found->second;  // every node index of a read is present
    };

    std::vector<UnguardedReference> result;
    result.reserve(reads.size());
    for (std::string_view reference : reads) {
        const OptionalFeature* feature = findOptionalFeature(reference);
        if (feature == nullptr) continue;
        if (feature->kind == OptionalFeatureKind::WORK) {
            if (metric == "tflops") continue;
        } else if (const auto node = nodeOperandOf(reference)) {
            const NodeTypeSet candidates = candidatesOf(node->first);
            if (candidates != 0 && (candidates & nodeTypesNamed(feature->nodeTypes)) == 0) continue;
        }
        result.push_back(UnguardedReference{std::string(reference), feature});
    }
    return result;
}

}  // namespace detail

// The catalogued optional features that the expressions read without a guard, sorted by reference
// and each once. Work features are exempt when the metric is "tflops". A node operand reference is
// dropped when the operands that its node's unguarded reads name leave at least one node type and
// none of them is one where the matched entry is optional.
inline std::vector<UnguardedReference> unguardedOptionalReferences(const std::vector<nlohmann::json>& expressions,
                                                                   std::string_view metric) {
    detail::UnguardedReadWalk walk;
    for (const nlohmann::json& expression : expressions) walk.walkExpression(expression);
    return detail::reportedReferences(walk.takeReads(), metric);
}

}  // namespace corvex_tools
