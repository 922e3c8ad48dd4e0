#pragma once
// The catalogue of features that a valid problem may leave unpublished, and the lookup of a
// feature path in it.

#include "tools/common/node_operands.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex_tools {

// Work measures that the work models leave unbound when they cannot compute them.
inline constexpr std::array<std::string_view, 5> WORK_FEATURE_PATTERNS{
    "graph.flops",
    "graph.flops_by_type.*",
    "graph.logical_bytes",
    "graph.arithmetic_intensity",
    "graph.nodes[*].flops",
};

enum class OptionalFeatureKind : std::int32_t {
    ATTRIBUTE = 0,
    TENSOR = 1,
    TENSORS = 2,
    ELEMENTS = 3,
    WORK = 4,
    CONSTRAINT = 5,
};

// One catalogue entry. In a pattern, "[*]" stands for a decimal index and a trailing ".*" for a
// dot followed by at least one more character.
struct OptionalFeature {
    std::string pattern;
    OptionalFeatureKind kind;
    std::vector<std::string> nodeTypes;  // where this operand is optional in this form; empty otherwise
};

namespace detail {

// The start of every operand pattern; a lookup matches it once.
inline constexpr std::string_view NODE_PATTERN_PREFIX = "graph.nodes[*].";

inline std::vector<OptionalFeature> buildOptionalFeatures() {
    std::vector<OptionalFeature> features;
    for (const node_operands::OperandEntry& row : node_operands::OPERANDS) {
        if (!row.optional) continue;
        OptionalFeatureKind kind = OptionalFeatureKind::ATTRIBUTE;
        std::string_view suffix;
        switch (row.kind) {
            case OperandKind::ATTRIBUTE: break;
            case OperandKind::TENSOR: kind = OptionalFeatureKind::TENSOR; suffix = ".*"; break;
            case OperandKind::TENSOR_LIST: kind = OptionalFeatureKind::TENSORS; suffix = "[*].*"; break;
            case OperandKind::ELEMENT_LIST: kind = OptionalFeatureKind::ELEMENTS; suffix = "[*]"; break;
        }
        std::string pattern(NODE_PATTERN_PREFIX);
        pattern += row.operand;
        pattern += suffix;
        OptionalFeature* entry = nullptr;
        for (OptionalFeature& existing : features) {
            if (existing.pattern == pattern) {
                entry = &existing;
                break;
            }
        }
        if (entry == nullptr) entry = &features.emplace_back(OptionalFeature{std::move(pattern), kind, {}});
        entry->nodeTypes.emplace_back(row.nodeType);
    }
    for (std::string_view work : WORK_FEATURE_PATTERNS) {
        features.push_back(OptionalFeature{std::string(work), OptionalFeatureKind::WORK, {}});
    }
    features.push_back(OptionalFeature{"constraint.workspace_limit", OptionalFeatureKind::CONSTRAINT, {}});
    features.push_back(OptionalFeature{"constraint.knobs.*", OptionalFeatureKind::CONSTRAINT, {}});
    return features;
}

// Whole-path match of one catalogue pattern; see OptionalFeature for the two wildcards. Matching
// never backtracks, so a pattern and a path may be matched piecewise from the front.
constexpr bool matchesPattern(std::string_view pattern, std::string_view path) noexcept {
    std::size_t i = 0;
    std::size_t p = 0;
    while (i < pattern.size()) {
        const std::size_t left = pattern.size() - i;
        if (pattern[i] == '[' && left >= 3 && pattern[i + 1] == '*' && pattern[i + 2] == ']') {
            if (p >= path.size() || path[p] != '[') return false;
            const std::size_t digits = ++p;
            while (p < path.size() && path[p] >= '0' && path[p] <= '9') ++p;
            if (p == digits || p >= path.size() || path[p] != ']') return false;
            ++p;
            i += 3;
        } else if (left == 2 && pattern[i] == '.' && pattern[i + 1] == '*') {
            return p < path.size() && path[p] == '.' && path.size() - p >= 2;
        } else {
            if (p >= path.size() || pattern[i] != path[p]) return false;
            ++i;
            ++p;
        }
    }
    return p == path.size();
}

// The entries made from operand rows come first, one per distinct (operand, kind) among the
// optional rows; all of their patterns begin with the shared node prefix.
constexpr std::size_t countOperandEntries(OperandKind kind) {
    constexpr auto& table = node_operands::OPERANDS;
    std::size_t entries = 0;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        if (!table[i].optional || table[i].kind != kind) continue;
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) {
            seen = table[j].optional && table[j].operand == table[i].operand && table[j].kind == kind;
        }
        entries += seen ? 0 : 1;
    }
    return entries;
}

static_assert(countOperandEntries(OperandKind::ATTRIBUTE) == 17);
static_assert(countOperandEntries(OperandKind::TENSOR) == 49);
static_assert(countOperandEntries(OperandKind::TENSOR_LIST) == 3);
static_assert(countOperandEntries(OperandKind::ELEMENT_LIST) == 6);

inline constexpr std::size_t OPERAND_ENTRY_COUNT =
    countOperandEntries(OperandKind::ATTRIBUTE) + countOperandEntries(OperandKind::TENSOR) +
    countOperandEntries(OperandKind::TENSOR_LIST) + countOperandEntries(OperandKind::ELEMENT_LIST);

// What is left of the path after the shared node prefix, or nothing when the prefix fails.
constexpr std::optional<std::string_view> afterNodePrefix(std::string_view path) noexcept {
    constexpr std::string_view head = "graph.nodes[";
    if (!path.starts_with(head)) return std::nullopt;
    std::size_t p = head.size();
    while (p < path.size() && path[p] >= '0' && path[p] <= '9') ++p;
    if (p == head.size() || path.substr(p, 2) != "].") return std::nullopt;
    return path.substr(p + 2);
}

}  // namespace detail

// Built on first use and kept unchanged until the program exits.
inline const std::vector<OptionalFeature>& optionalFeatures() {
    static const std::vector<OptionalFeature> s_features = detail::buildOptionalFeatures();
    return s_features;
}

// The first catalogue entry matching the whole path, which may carry one leading "$"; null when the
// path names no optional feature. Allocates nothing once the catalogue exists.
inline const OptionalFeature* findOptionalFeature(std::string_view path) {
    if (!path.empty() && path.front() == '$') path.remove_prefix(1);
    const std::vector<OptionalFeature>& features = optionalFeatures();
    const std::optional<std::string_view> nodeRest = detail::afterNodePrefix(path);
    if (nodeRest) {
        for (std::size_t i = 0; i < detail::OPERAND_ENTRY_COUNT; ++i) {
            const std::string_view pattern = features[i].pattern;
            if (detail::matchesPattern(pattern.substr(detail::NODE_PATTERN_PREFIX.size()), *nodeRest)) {
                return &features[i];
            }
        }
    }
    for (std::size_t i = detail::OPERAND_ENTRY_COUNT; i < features.size(); ++i) {
        if (detail::matchesPattern(features[i].pattern, path)) return &features[i];
    }
    return nullptr;
}

}  // namespace corvex_tools
