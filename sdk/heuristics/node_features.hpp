#pragma once
// Publishes one node's operands and attributes as problem features under the node's prefix.

#include "sdk/expressions/feature_context.hpp"
#include "sdk/graph_access/list_elements.hpp"
#include "sdk/graph_access/node_operands.hpp"
#include "sdk/graph_schema/graph_generated.h"
#include "sdk/heuristics/work_models.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvex_plugin_sdk::heuristics::detail {

namespace fbs = corvex_flatbuffers_sdk::data_objects;
using corvex_flatbuffers_sdk::flatbuffer_utilities::listElement;
using corvex_flatbuffers_sdk::flatbuffer_utilities::listElements;

// Decimal digits of an index or count, formatted on the stack.
class Decimal {
public:
    template <typename T>
    explicit Decimal(T value) noexcept {
        static_assert(std::is_integral_v<T>);
        size_ = static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr - digits_);
    }
    operator std::string_view() const noexcept { return {digits_, size_}; }

private:
    char digits_[24];
    std::size_t size_ = 0;
};

// One feature name from its pieces with a single allocation: every name is a fresh string that
// the context takes over.
inline std::string featureName(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string name;
    name.reserve(size);
    for (std::string_view piece : pieces) name.append(piece);
    return name;
}

inline qev::BindingValue integerValue(std::int64_t value) noexcept {
    return qev::BindingValue(std::in_place_index<1>, value);
}
inline qev::BindingValue doubleValue(double value) noexcept {
    return qev::BindingValue(std::in_place_index<0>, value);
}
inline qev::BindingValue boolValue(bool value) noexcept { return qev::BindingValue(std::in_place_index<3>, value); }

// Product of the dims, or no value when a dim is negative or the product leaves the int64 range.
inline std::optional<std::int64_t> elementCount(const flatbuffers::Vector<std::int64_t>& dims) noexcept {
    std::int64_t count = 1;
    for (const std::int64_t dim : listElements(&dims)) {
        if (dim < 0) return std::nullopt;
        if (dim > 0 && count > std::numeric_limits<std::int64_t>::max() / dim) return std::nullopt;
        count *= dim;
    }
    return count;
}

// Binds "<head>j]" to element j of an integer list, for every element; head ends in "[".
template <typename... Head>
void bindListElements(qev::FeatureExtractionContext& context, const flatbuffers::Vector<std::int64_t>* list,
                      const Head&... head) {
    if (list == nullptr) return;
    for (flatbuffers::uoffset_t j = 0; j < list->size(); ++j) {
        context.bind(featureName({head..., Decimal(j), "]"}), integerValue(listElement(*list, j)));
    }
}

// Visitor of node_operands::visit that binds each operand it is handed as features of one node.
struct NodeFeatureBinder {
    qev::FeatureExtractionContext* context;
    const TensorIndex* tensors;
    const std::string* prefix;
    bool dataDependent = false;

    std::string feature(std::string_view name) const { return featureName({*prefix, ".", name}); }

    void tensor(std::string_view name, std::int64_t uid, bool operandDataDependent) {
        // A data-dependent operand counts even when its tensor is missing.
        dataDependent = dataDependent || operandDataDependent;
        const fbs::TensorAttributes* found = findTensor(*tensors, uid);
        if (found == nullptr) return;
        if (found->ragged_uid().has_value()) dataDependent = true;

        const std::string_view p = *prefix;
        context->bind(featureName({p, ".", name, ".data_type"}),
                      integerValue(static_cast<std::int8_t>(found->data_type())));
        context->bind(featureName({p, ".", name, ".virtual"}), boolValue(found->virtual_()));
        if (const auto* dims = found->dims()) {
            context->bind(featureName({p, ".", name, ".rank"}), integerValue(static_cast<std::int64_t>(dims->size())));
            if (const auto numel = elementCount(*dims)) {
                context->bind(featureName({p, ".", name, ".numel"}), integerValue(*numel));
            }
            bindListElements(*context, dims, p, ".", name, ".dims[");
        }
        bindListElements(*context, found->strides(), p, ".", name, ".strides[");
    }

    template <typename T>
    void scalar(std::string_view name, T value) {
        if constexpr (std::is_same_v<T, bool>) {
            context->bind(feature(name), boolValue(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            context->bind(feature(name), doubleValue(static_cast<double>(value)));
        } else {
            static_assert(std::is_integral_v<T>);
            context->bind(feature(name), integerValue(static_cast<std::int64_t>(value)));
        }
    }

    template <typename T>
    void element(std::string_view name, std::uint64_t index, T value) {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        context->bind(featureName({*prefix, ".", name, "[", Decimal(index), "]"}),
                      integerValue(static_cast<std::int64_t>(value)));
    }
};

// Counts, binding nothing, at least the features that bindNodeFeatures and extraction publish for
// one node, so that extraction can size its map once.
struct NodeFeatureCounter {
    const TensorIndex* tensors;
    std::size_t count = 0;

    void tensor(std::string_view, std::int64_t uid, bool) {
        const fbs::TensorAttributes* found = findTensor(*tensors, uid);
        if (found == nullptr) return;
        // data_type, virtual, rank and numel, then the dims and strides
        count += 4 + listSize(found->dims()) + listSize(found->strides());
    }
    template <typename T>
    void scalar(std::string_view, T) {
        ++count;
    }
    template <typename T>
    void element(std::string_view, std::uint64_t, T) {
        ++count;
    }

    static std::size_t listSize(const flatbuffers::Vector<std::int64_t>* list) noexcept {
        return list != nullptr ? list->size() : 0;
    }
};

// type, compute_data_type, data_dependent, flops and the two attention flags
inline constexpr std::size_t NODE_OWN_FEATURES = 6;

inline std::size_t nodeFeatureBound(const TensorIndex& tensors, const fbs::Node& node) {
    NodeFeatureCounter counter{&tensors};
    fbs::node_operands::visit(node, counter);
    return NODE_OWN_FEATURES + counter.count;
}

inline void bindNodeFeatures(qev::FeatureExtractionContext& context, const TensorIndex& tensors, const fbs::Node& node,
                             const std::string& prefix) {
    NodeFeatureBinder binder{&context, &tensors, &prefix, false};
    if (!fbs::node_operands::visit(node, binder)) return;

    context.bind(featureName({prefix, ".data_dependent"}), boolValue(binder.dataDependent));
    if (const auto* sdpa = node.attributes_as_SdpaAttributes()) {
        context.bind(featureName({prefix, ".has_attention_mask"}), boolValue(sdpa->attn_mask().has_value()));
        context.bind(featureName({prefix, ".has_variable_lengths"}),
                     boolValue(sdpa->seq_len_q().has_value() || sdpa->seq_len_kv().has_value()));
    }
}

}  // namespace corvex_plugin_sdk::heuristics::detail
