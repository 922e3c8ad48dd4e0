#pragma once
// The catalogue of features that a valid problem may leave unpublished, and the lookup of a
// feature path in it.

#include "tools/common/node_operands.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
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
        std::string pattern = "graph.nodes[*].";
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

// Whole-path match of one catalogue pattern; see OptionalFeature for the two wildcards.
constexpr bool matchesPattern(std::string_view pattern, std::string_view path) noexcept {
    std::size_t i = 0;
    std::size_t p = 0;
    while (i < pattern.size()) {
        const std::size_t left = pattern.size() - i;
        if (left >= 3 && pattern.compare(i, 3, "[*]") == 0) {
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
    for (const OptionalFeature& feature : optionalFeatures()) {
        if (detail::matchesPattern(feature.pattern, path)) return &feature;
    }
    return nullptr;
}

}  // namespace corvex_tools
