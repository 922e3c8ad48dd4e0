#pragma once
// Constraint features of an engine configuration: its workspace limit and its knob settings,
// bound into a context layered over the shared problem features.

#include "sdk/expressions/exceptions.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/graph_access/engine_config_wrappers.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex_plugin_sdk::heuristics {

namespace detail {

inline constexpr std::string_view WORKSPACE_LIMIT_KNOB = "global.workspace_size_limit";
inline constexpr std::string_view BENCHMARKING_KNOB = "global.benchmarking";
inline constexpr std::int32_t CONSTRAINT_ERROR_STATUS = 2;

}  // namespace detail

// The configuration's workspace limit, or none when it states none.
inline std::optional<std::int64_t> workspaceLimit(
    const corvex_flatbuffers_sdk::flatbuffer_utilities::IEngineConfig& config) {
    namespace fbs = corvex_flatbuffers_sdk::data_objects;
    const std::string id(detail::WORKSPACE_LIMIT_KNOB);
    if (!config.isValid() || !config.hasKnobSetting(id)) return std::nullopt;
    const auto& knob = config.getKnobSettingByName(id);
    const auto fail = [] {
        return CorvexPluginException(detail::CONSTRAINT_ERROR_STATUS, "Workspace limit must be a nonnegative integer");
    };
    if (knob.valueType() != fbs::KnobValue::IntValue) throw fail();
    const std::int64_t limit = knob.valueAs<fbs::IntValue>().value();
    if (limit < 0) throw fail();
    return limit;
}

// Binds "constraint.workspace_limit" and one "constraint.knobs.<id>" per knob other than the
// workspace limit and the benchmarking switch. `context` is the caller's layered context; its
// parent is never written.
inline void bindConstraintFeatures(qev::FeatureExtractionContext& context,
                                   const corvex_flatbuffers_sdk::flatbuffer_utilities::IEngineConfig& config) {
    namespace fbs = corvex_flatbuffers_sdk::data_objects;
    if (const auto limit = workspaceLimit(config)) {
        context.bind("constraint.workspace_limit", qev::BindingValue(std::in_place_index<1>, *limit));
    }
    if (!config.isValid()) return;
    for (const auto& knob : config.knobSettingWrappers()) {
        const std::string id = knob->knobId();
        if (id == detail::WORKSPACE_LIMIT_KNOB || id == detail::BENCHMARKING_KNOB) continue;
        std::string name = "constraint.knobs." + id;
        switch (knob->valueType()) {
        case fbs::KnobValue::IntValue:
            context.bind(std::move(name),
                         qev::BindingValue(std::in_place_index<1>, knob->valueAs<fbs::IntValue>().value()));
            break;
        case fbs::KnobValue::FloatValue:
            context.bind(std::move(name),
                         qev::BindingValue(std::in_place_index<0>, knob->valueAs<fbs::FloatValue>().value()));
            break;
        case fbs::KnobValue::StringValue:
            // A string table without its string publishes nothing.
            if (const flatbuffers::String* text = knob->valueAs<fbs::StringValue>().value()) {
                context.bind(std::move(name), qev::BindingValue(std::in_place_index<2>, text->str()));
            }
            break;
        default:
            throw CorvexPluginException(detail::CONSTRAINT_ERROR_STATUS, "Prediction constraint has no typed value");
        }
    }
}

}  // namespace corvex_plugin_sdk::heuristics
