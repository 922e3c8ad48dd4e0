#pragma once
// Problem features of one graph on one device: device properties, tensors, nodes with their
// operands, and the work measures, bound into a new feature context in a fixed order.

#include "sdk/heuristics/node_features.hpp"  // first: it includes the feature context

#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_schema/graph_generated.h"
#include "sdk/heuristics/attention_work.hpp"
#include "sdk/heuristics/work_models.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvex_plugin_sdk::heuristics {

// A device value: alternative 0 an integer, 1 a double.
using DeviceFeatureValue = std::variant<std::int64_t, double>;
using DeviceFeatureValues = std::vector<std::pair<std::string, DeviceFeatureValue>>;

namespace detail {

inline constexpr std::array<std::string_view, 8> DEVICE_FEATURE_NAMES = {
    "cu_count",          "multi_processor_count", "warp_size", "total_global_mem",
    "memory_bus_width",  "memory_clock_rate",     "lds_size",  "peak_memory_bandwidth"};

// A member type whose every value the feature's signed Width holds: an integer type (not bool and
// not a character type) that is signed and no wider, or unsigned and narrower. Anything else would
// be cut or reinterpreted, and g++ only warns about that narrowing (nothing at all in a system
// header), so it is rejected outright.
template <typename Member, typename Width>
concept FitsDeviceFeature =
    std::integral<Member> && !std::same_as<Member, bool> && !std::same_as<Member, char> &&
    !std::same_as<Member, wchar_t> && !std::same_as<Member, char8_t> && !std::same_as<Member, char16_t> &&
    !std::same_as<Member, char32_t> && std::in_range<Width>(std::numeric_limits<Member>::min()) &&
    std::in_range<Width>(std::numeric_limits<Member>::max());

// The six device members, each with the width of its feature.
template <typename Device>
concept CuCountFits = FitsDeviceFeature<std::remove_cvref_t<decltype(Device::cuCount)>, std::int32_t>;
template <typename Device>
concept WarpSizeFits = FitsDeviceFeature<std::remove_cvref_t<decltype(Device::warpSize)>, std::int32_t>;
template <typename Device>
concept TotalGlobalMemFits = FitsDeviceFeature<std::remove_cvref_t<decltype(Device::totalGlobalMem)>, std::int64_t>;
template <typename Device>
concept MemoryBusWidthFits = FitsDeviceFeature<std::remove_cvref_t<decltype(Device::memoryBusWidth)>, std::int32_t>;
template <typename Device>
concept MemoryClockRateFits =
    FitsDeviceFeature<std::remove_cvref_t<decltype(Device::memoryClockRate)>, std::int32_t>;
template <typename Device>
concept LdsSizeFits = FitsDeviceFeature<std::remove_cvref_t<decltype(Device::ldsSize)>, std::int64_t>;

template <typename Device>
concept DeviceProperties = CuCountFits<Device> && WarpSizeFits<Device> && TotalGlobalMemFits<Device> &&
                           MemoryBusWidthFits<Device> && MemoryClockRateFits<Device> && LdsSizeFits<Device>;

// The device values in the order of DEVICE_FEATURE_NAMES. Device is any type with the members
// cuCount, warpSize, memoryBusWidth and memoryClockRate (signed 32-bit) and totalGlobalMem and
// ldsSize (signed 64-bit), or of integer types that these hold without loss; any other member
// type stops the build with a message that names the member, whatever the compiler and however
// the header is included.
template <typename Device>
std::array<DeviceFeatureValue, 8> deviceValues(const Device& device) noexcept {
    static_assert(CuCountFits<Device>,
                  "device member cuCount must be an integer type that int32_t holds without loss");
    static_assert(WarpSizeFits<Device>,
                  "device member warpSize must be an integer type that int32_t holds without loss");
    static_assert(TotalGlobalMemFits<Device>,
                  "device member totalGlobalMem must be an integer type that int64_t holds without loss");
    static_assert(MemoryBusWidthFits<Device>,
                  "device member memoryBusWidth must be an integer type that int32_t holds without loss");
    static_assert(MemoryClockRateFits<Device>,
                  "device member memoryClockRate must be an integer type that int32_t holds without loss");
    static_assert(LdsSizeFits<Device>,
                  "device member ldsSize must be an integer type that int64_t holds without loss");
    const std::int32_t cuCount{device.cuCount};
    const std::int32_t warpSize{device.warpSize};
    const std::int64_t totalGlobalMem{device.totalGlobalMem};
    const std::int32_t memoryBusWidth{device.memoryBusWidth};
    const std::int32_t memoryClockRate{device.memoryClockRate};
    const std::int64_t ldsSize{device.ldsSize};

    double peak = 0.0;
    if (memoryClockRate >= 1 && memoryBusWidth >= 1) {
        // Unsigned 32 bits hold twice any positive 32-bit rate exactly.
        const std::uint32_t doubledClock = 2u * static_cast<std::uint32_t>(memoryClockRate);
        peak = (static_cast<double>(memoryBusWidth) * 0.125) * (static_cast<double>(doubledClock) * 1000.0);
    }
    const auto integer = [](std::int64_t v) { return DeviceFeatureValue(std::in_place_index<0>, v); };
    return {integer(cuCount),        integer(cuCount),         integer(warpSize), integer(totalGlobalMem),
            integer(memoryBusWidth), integer(memoryClockRate), integer(ldsSize),
            DeviceFeatureValue(std::in_place_index<1>, peak)};
}

}  // namespace detail

// The eight device features as (name, value) pairs in publication order.
template <typename Device>
DeviceFeatureValues deviceFeatureValues(const Device& device) {
    const std::array<DeviceFeatureValue, 8> values = detail::deviceValues(device);
    DeviceFeatureValues list;
    list.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) list.emplace_back(detail::DEVICE_FEATURE_NAMES[k], values[k]);
    return list;
}

namespace detail {

// Highest NodeAttributes type number with a table.
inline constexpr std::uint8_t LAST_NODE_TYPE = static_cast<std::uint8_t>(fbs::NodeAttributes::MAX);

template <typename Table>
const Table& tableAs(const void* attributes) noexcept {
    return *static_cast<const Table*>(attributes);
}

// Work of one node by the model of its type; no value for types without a model, unknown types
// and a missing attribute table.
inline std::optional<double> logicalFlops(const TensorIndex& tensors, const fbs::Node& node) noexcept {
    const void* attributes = node.attributes();
    if (attributes == nullptr) return std::nullopt;
    switch (static_cast<std::uint8_t>(node.attributes_type())) {
    case 1: return nodeFlops(tensors, tableAs<fbs::BatchnormInferenceAttributes>(attributes));
    case 2: return nodeFlops(tensors, tableAs<fbs::PointwiseAttributes>(attributes));
    case 3: return nodeFlops(tensors, tableAs<fbs::BatchnormBackwardAttributes>(attributes));
    case 4: return nodeFlops(tensors, tableAs<fbs::BatchnormAttributes>(attributes));
    case 5: return nodeFlops(tensors, tableAs<fbs::ConvolutionFwdAttributes>(attributes));
    case 6: return nodeFlops(tensors, tableAs<fbs::ConvolutionBwdAttributes>(attributes));
    case 7: return nodeFlops(tensors, tableAs<fbs::ConvolutionWrwAttributes>(attributes));
    case 8: return nodeFlops(tensors, tableAs<fbs::BatchnormInferenceAttributesVarianceExt>(attributes));
    case 9: return nodeFlops(tensors, tableAs<fbs::MatmulAttributes>(attributes));
    case 10: return nodeFlops(tensors, tableAs<fbs::RMSNormAttributes>(attributes));
    case 11: return nodeFlops(tensors, tableAs<fbs::LayernormAttributes>(attributes));
    case 12: return flopsOf(tensors, &tableAs<fbs::SdpaAttributes>(attributes));
    case 13: return nodeFlops(tensors, tableAs<fbs::BlockScaleDequantizeAttributes>(attributes));
    case 14: return nodeFlops(tensors, tableAs<fbs::BlockScaleQuantizeAttributes>(attributes));
    case 15: return flopsOf(tensors, &tableAs<fbs::SdpaBackwardAttributes>(attributes));
    case 17: return nodeFlops(tensors, tableAs<fbs::RMSNormBackwardAttributes>(attributes));
    case 18: return nodeFlops(tensors, tableAs<fbs::ReductionAttributes>(attributes));
    case 19: return flopsOf(tensors, &tableAs<fbs::ResampleFwdAttributes>(attributes));
    case 20: return nodeFlops(tensors, tableAs<fbs::LayernormBackwardAttributes>(attributes));
    case 21: return flopsOf(tensors, &tableAs<fbs::ResampleBwdAttributes>(attributes));
    case 22: return nodeFlops(tensors, tableAs<fbs::MoeGroupedMatmulAttributes>(attributes));
    case 23: return nodeFlops(tensors, tableAs<fbs::MoeGroupedMatmulBwdAttributes>(attributes));
    case 24: return deltaRuleFlops(tensors, tableAs<fbs::GdnAttributes>(attributes));
    case 25: return deltaRuleFlops(tensors, tableAs<fbs::KdaAttributes>(attributes));
    default: return std::nullopt;  // NONE, CustomOpAttributes and unknown numbers
    }
}

// At least the number of features problemFeatures publishes for the graph, counted without
// binding: the map is sized once instead of rehashing as it fills. Small graphs fill it faster
// without counting first (measured on the attention graph, 8 tensors). The same number as
// TensorIndex::SCAN_LIMIT, but measured apart from it: neither follows the other.
inline constexpr std::size_t COUNT_FIRST_MIN_TENSORS = 24;

inline std::size_t featureBound(const TensorIndex& tensors,
                                const flatbuffers::Vector<flatbuffers::Offset<fbs::Node>>* nodes) {
    // device values, node and tensor counts, graph flops, bytes and intensity, flops by type
    std::size_t bound = DEVICE_FEATURE_NAMES.size() + 2 + 3 + LAST_NODE_TYPE;
    if (const auto* list = tensors.tensors()) {
        for (const fbs::TensorAttributes* tensor : *list) {
            // data_type and rank, then the dims and strides
            bound += 2 + NodeFeatureCounter::listSize(tensor->dims()) + NodeFeatureCounter::listSize(tensor->strides());
        }
    }
    if (nodes != nullptr) {
        for (const fbs::Node* node : *nodes) bound += nodeFeatureBound(tensors, *node);
    }
    return bound;
}

}  // namespace detail

template <typename Device>
qev::FeatureExtractionContext problemFeatures(const corvex_flatbuffers_sdk::flatbuffer_utilities::IGraph& graphView,
                                              const Device& device) {
    using detail::Decimal;
    using detail::doubleValue;
    using detail::featureName;
    using detail::integerValue;
    namespace fbs = corvex_flatbuffers_sdk::data_objects;

    qev::FeatureExtractionContext context;
    // The pairs of deviceFeatureValues, without building its list.
    const std::array<DeviceFeatureValue, 8> deviceValues = detail::deviceValues(device);
    for (std::size_t k = 0; k < deviceValues.size(); ++k) {
        const DeviceFeatureValue& value = deviceValues[k];
        context.bind(featureName({"device.", detail::DEVICE_FEATURE_NAMES[k]}),
                     value.index() == 0 ? integerValue(std::get<0>(value)) : doubleValue(std::get<1>(value)));
    }

    const fbs::Graph& graph = graphView.getGraph();
    const auto* tensors = graph.tensors();
    const auto* nodes = graph.nodes();
    // Every operand and work model finds its tensors through this one index.
    const detail::TensorIndex tensorIndex(tensors);
    context.bind("graph.node_count", integerValue(nodes != nullptr ? nodes->size() : 0));
    context.bind("graph.tensor_count", integerValue(tensors != nullptr ? tensors->size() : 0));

    if (tensors != nullptr && tensors->size() >= detail::COUNT_FIRST_MIN_TENSORS) {
        context.reserve(detail::featureBound(tensorIndex, nodes));
    }

    if (tensors != nullptr) {
        for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) {
            const fbs::TensorAttributes& tensor = *tensors->Get(i);
            const Decimal index(i);
            context.bind(featureName({"graph.tensors[", index, "].data_type"}),
                         integerValue(static_cast<std::int8_t>(tensor.data_type())));
            if (const auto* dims = tensor.dims()) {
                context.bind(featureName({"graph.tensors[", index, "].rank"}), integerValue(dims->size()));
                detail::bindListElements(context, dims, "graph.tensors[", index, "].dims[");
            }
            detail::bindListElements(context, tensor.strides(), "graph.tensors[", index, "].strides[");
        }
    }

    constexpr std::size_t TYPE_SLOTS = detail::LAST_NODE_TYPE + 1;
    double total = 0.0;
    std::array<double, TYPE_SLOTS> sumByType{};
    std::array<bool, TYPE_SLOTS> typeLacksFlops{};
    bool allKnown = nodes != nullptr && nodes->size() > 0;

    if (nodes != nullptr) {
        std::string prefix;
        for (flatbuffers::uoffset_t i = 0; i < nodes->size(); ++i) {
            const fbs::Node& node = *nodes->Get(i);
            const std::uint8_t type = static_cast<std::uint8_t>(node.attributes_type());
            prefix = featureName({"graph.nodes[", Decimal(i), "]"});
            context.bind(featureName({prefix, ".type"}), integerValue(type));
            context.bind(featureName({prefix, ".compute_data_type"}),
                         integerValue(static_cast<std::int8_t>(node.compute_data_type())));
            detail::bindNodeFeatures(context, tensorIndex, node, prefix);

            const std::optional<double> flops = detail::logicalFlops(tensorIndex, node);
            if (flops && std::isfinite(*flops) && *flops > 0.0) {
                context.bind(featureName({prefix, ".flops"}), doubleValue(*flops));
                total += *flops;
                if (type < TYPE_SLOTS) sumByType[type] += *flops;
            } else {
                if (type < TYPE_SLOTS) typeLacksFlops[type] = true;
                allKnown = false;
            }
        }
    }

    const bool graphFlopsBound = allKnown && std::isfinite(total) && total > 0.0;
    if (graphFlopsBound) context.bind("graph.flops", doubleValue(total));

    const char* const* typeNames = fbs::EnumNamesNodeAttributes();
    for (std::size_t type = 1; type < TYPE_SLOTS; ++type) {
        if (!typeLacksFlops[type] && std::isfinite(sumByType[type])) {
            context.bind(featureName({"graph.flops_by_type.", typeNames[type]}), doubleValue(sumByType[type]));
        }
    }

    const std::optional<double> bytes = detail::logicalBytes(graph);
    if (bytes && std::isfinite(*bytes)) {
        context.bind("graph.logical_bytes", doubleValue(*bytes));
        if (*bytes > 0.0 && graphFlopsBound) context.bind("graph.arithmetic_intensity", doubleValue(total / *bytes));
    }
    return context;
}

}  // namespace corvex_plugin_sdk::heuristics
