// Fuzz target: engine-configuration bytes through its wrapper, every knob accessor, the knob
// copies, the workspace limit and the constraint features. Expected exceptions: the wrappers'
// std::invalid_argument and std::out_of_range, and CorvexPluginException.

#include "fuzz/fuzz_input.hpp"
#include "sdk/expressions/exceptions.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/graph_access/engine_config_wrappers.hpp"
#include "sdk/heuristics/constraint_features.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace heuristics = corvex_plugin_sdk::heuristics;
namespace qev = corvex_plugin_sdk::qev;
using corvex_fuzz::finding;
using corvex_fuzz::keep;

template <typename Table>
void readValueAs(const fu::IKnobSetting& knob) {
    try {
        keep(knob.valueAs<Table>().value());
    } catch (const std::invalid_argument&) {
        // "Value is not of the expected type", "Value is null"
    }
}

// The constraint features in a context layered over a parent, as a caller binds them.
qev::FeatureExtractionContext constraintFeatures(const fu::IEngineConfig& config) {
    qev::FeatureExtractionContext context(std::make_shared<const qev::FeatureExtractionContext>());
    try {
        keep(heuristics::workspaceLimit(config));
        heuristics::bindConstraintFeatures(context, config);
    } catch (const corvex_plugin_sdk::CorvexPluginException&) {
    } catch (const std::invalid_argument&) {
        // "Value is null" from a knob whose type is set without a value
    }
    return context;
}

void readEngineConfig(const std::uint8_t* data, std::size_t size) {
    const fu::EngineConfigWrapper config(data, size);
    if (!config.isValid()) {
        if (!constraintFeatures(config).toJson().empty()) finding("constraints of a configuration that does not verify");
        try {
            keep(config.knobSettingCount());
        } catch (const std::invalid_argument&) {
            return;  // "Engine config is not valid"
        }
        finding("an invalid configuration answered");
    }

    keep(&config.getEngineConfig());
    keep(config.engineId());
    if (config.knobSettingCount() != config.knobSettingWrappers().size()) finding("knob count and knob list differ");
    for (const auto& knob : config.knobSettingWrappers()) {
        const std::string id = knob->knobId();
        if (!config.hasKnobSetting(id)) finding("a listed knob is not found by its id");
        keep(&config.getKnobSettingByName(id));
        keep(&knob->getKnobSetting());
        keep(knob->isValid());
        keep(knob->valueType());
        keep(knob->value());
        const auto copy = knob->toKnobSettingT();
        keep(copy->knob_id.size());
        keep(copy->value.type);
        readValueAs<fb::IntValue>(*knob);
        readValueAs<fb::FloatValue>(*knob);
        readValueAs<fb::StringValue>(*knob);
    }
    keep(constraintFeatures(config).toJson().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvex_fuzz::atBothAlignments(data, size, readEngineConfig);
    return 0;
}
