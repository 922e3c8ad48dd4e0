#pragma once
// Read-only views of a verified engine-configuration buffer and of its knob settings.

#include "sdk/graph_access/verify.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvex_flatbuffers_sdk::flatbuffer_utilities {

// The value tables a knob can hold: IntValue, FloatValue, StringValue.
template <typename T>
concept KnobValueTable = data_objects::KnobValueTraits<T>::enum_value != data_objects::KnobValue::NONE;

class IKnobSetting {
public:
    virtual ~IKnobSetting() = default;
    virtual const data_objects::KnobSetting& getKnobSetting() const = 0;
    virtual bool isValid() const = 0;
    virtual std::string knobId() const = 0;
    // The union's type number as the buffer holds it, possibly not a member number.
    virtual data_objects::KnobValue valueType() const = 0;
    virtual std::unique_ptr<data_objects::KnobSettingT> toKnobSettingT() const = 0;
    // The value table, null when absent.
    virtual const void* value() const = 0;

    template <KnobValueTable T>
    const T& valueAs() const {
        if (valueType() != data_objects::KnobValueTraits<T>::enum_value) {
            throw std::invalid_argument("Value is not of the expected type");
        }
        const void* table = value();
        if (table == nullptr) throw std::invalid_argument("Value is null");
        return *static_cast<const T*>(table);
    }

protected:
    // Copied and moved only as part of the class that implements it: an assignment through the
    // interface would compile and copy nothing.
    IKnobSetting() = default;
    IKnobSetting(const IKnobSetting&) = default;
    IKnobSetting(IKnobSetting&&) = default;
    IKnobSetting& operator=(const IKnobSetting&) = default;
    IKnobSetting& operator=(IKnobSetting&&) = default;
};

class IEngineConfig {
public:
    using KnobSettingList = std::vector<std::unique_ptr<IKnobSetting>>;

    virtual ~IEngineConfig() = default;
    virtual const data_objects::EngineConfig& getEngineConfig() const = 0;
    virtual bool isValid() const = 0;
    virtual std::int64_t engineId() const = 0;
    virtual std::uint32_t knobSettingCount() const = 0;
    virtual const KnobSettingList& knobSettingWrappers() const = 0;
    virtual const IKnobSetting& getKnobSettingByName(const std::string& knobId) const = 0;
    virtual bool hasKnobSetting(const std::string& knobId) const = 0;

protected:
    // Copied and moved only as part of the class that implements it: an assignment through the
    // interface would compile and copy nothing.
    IEngineConfig() = default;
    IEngineConfig(const IEngineConfig&) = default;
    IEngineConfig(IEngineConfig&&) = default;
    IEngineConfig& operator=(const IEngineConfig&) = default;
    IEngineConfig& operator=(IEngineConfig&&) = default;
};

class KnobSettingWrapper : public IKnobSetting {
public:
    explicit KnobSettingWrapper(const data_objects::KnobSetting* knob) noexcept : knob_(knob) {}

    const data_objects::KnobSetting& getKnobSetting() const override {
        requireValid();
        return *knob_;
    }

    bool isValid() const override { return knob_ != nullptr; }

    std::string knobId() const override {
        requireValid();
        const flatbuffers::String* id = knob_->knob_id();
        return id != nullptr ? id->str() : std::string();
    }

    data_objects::KnobValue valueType() const override {
        requireValid();
        return knob_->value_type();
    }

    const void* value() const override {
        requireValid();
        return knob_->value();
    }

    // Deep copy by the generated UnPack, which also keeps an unknown type number without an object.
    std::unique_ptr<data_objects::KnobSettingT> toKnobSettingT() const override {
        requireValid();
        std::unique_ptr<data_objects::KnobSettingT> copy(knob_->UnPack());
        // UnPack keeps the type number of a knob without a value; such a knob holds nothing.
        if (knob_->value() == nullptr) copy->value.type = data_objects::KnobValue::NONE;
        return copy;
    }

private:
    void requireValid() const {
        if (!isValid()) throw std::invalid_argument("KnobSetting is not valid");
    }

    const data_objects::KnobSetting* knob_;
};

// View of a caller's engine-configuration buffer, verified once at construction. The buffer must
// outlive the wrapper and everything it hands out.
// Threads: the first knobSettingWrappers(), getKnobSettingByName() or hasKnobSetting() fills the
// knob list and index without a lock; every other call only reads. Once one of them has returned
// (or thrown "not found"), the wrapper may be used from any number of threads at once; before, the
// filling call must not overlap any other call.
// A move hands the filled list and index over: knob wrappers that the moved-from wrapper handed out
// stay valid and now belong to the moved-to wrapper, while the list itself stays the moved-from
// wrapper's. What a moved-to wrapper had handed out itself ends with a move assignment onto it. A
// moved-from wrapper keeps its buffer and answers as a fresh wrapper over it would, filling the
// list and index again when asked.
class EngineConfigWrapper : public IEngineConfig {
public:
    EngineConfigWrapper(const std::uint8_t* data, std::size_t size) noexcept {
        if (verifyEngineConfigBuffer(data, size)) {
            config = flatbuffers::GetRoot<data_objects::EngineConfig>(data);
        }
    }

    EngineConfigWrapper(EngineConfigWrapper&& other) noexcept { takeFrom(other); }

    EngineConfigWrapper& operator=(EngineConfigWrapper&& other) noexcept {
        if (this != &other) takeFrom(other);
        return *this;
    }

    EngineConfigWrapper(const EngineConfigWrapper&) = delete;
    EngineConfigWrapper& operator=(const EngineConfigWrapper&) = delete;

    const data_objects::EngineConfig& getEngineConfig() const override {
        requireValid();
        return *config;
    }

    bool isValid() const override { return config != nullptr; }

    std::int64_t engineId() const override {
        requireValid();
        return config->engine_id();
    }

    std::uint32_t knobSettingCount() const override {
        requireValid();
        const auto* knobs = config->knob_settings();
        return knobs != nullptr ? knobs->size() : 0;
    }

    const KnobSettingList& knobSettingWrappers() const override {
        requireValid();
        populateKnobSettingWrappers();
        return knobSettingList;
    }

    const IKnobSetting& getKnobSettingByName(const std::string& knobId) const override {
        requireValid();
        populateKnobSettingWrappers();
        const auto found = knobIndexByName.find(knobId);
        if (found == knobIndexByName.end()) {
            throw std::out_of_range("KnobSetting with name '" + knobId + "' not found");
        }
        return *knobSettingList[found->second];
    }

    bool hasKnobSetting(const std::string& knobId) const override {
        requireValid();
        populateKnobSettingWrappers();
        return knobIndexByName.contains(knobId);
    }

private:
    void requireValid() const {
        if (!isValid()) throw std::invalid_argument("Engine config is not valid");
    }

    // Takes other's buffer, list and index; other keeps the buffer with neither filled.
    void takeFrom(EngineConfigWrapper& other) noexcept {
        config = other.config;
        knobSettingList = std::move(other.knobSettingList);
        knobIndexByName = std::move(other.knobIndexByName);
        populated = std::exchange(other.populated, false);
        // A moved-from container is valid but not necessarily empty.
        other.knobSettingList.clear();
        other.knobIndexByName.clear();
    }

    void populateKnobSettingWrappers() const {
        if (populated) return;
        // Built aside so that a failed allocation leaves the wrapper as it was.
        KnobSettingList list;
        std::unordered_map<std::string, std::size_t> index;
        if (const auto* knobs = config->knob_settings()) {
            list.reserve(knobs->size());
            for (const data_objects::KnobSetting* knob : *knobs) {
                auto wrapper = std::make_unique<KnobSettingWrapper>(knob);
                // A later knob with the same id takes over the index entry.
                index.insert_or_assign(wrapper->knobId(), list.size());
                list.push_back(std::move(wrapper));
            }
        }
        knobSettingList = std::move(list);
        knobIndexByName = std::move(index);
        populated = true;
    }

    const data_objects::EngineConfig* config = nullptr;
    mutable KnobSettingList knobSettingList;
    mutable std::unordered_map<std::string, std::size_t> knobIndexByName;
    mutable bool populated = false;
};

}  // namespace corvex_flatbuffers_sdk::flatbuffer_utilities
