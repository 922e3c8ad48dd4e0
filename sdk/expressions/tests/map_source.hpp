#pragma once
// A small map-backed data source for evaluating compiled trees in tests; it records every lookup.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/expressions/operators.hpp"

namespace corvex_test {

class MapSource final : public corvex_plugin_sdk::ingestor::jsonexpr::detail::IDataSource {
public:
    using Value = corvex_plugin_sdk::ingestor::jsonexpr::Value;

    MapSource() = default;
    MapSource(std::initializer_list<std::pair<const std::string, Value>> init) : values_(init) {}

    Value lookup(const std::string& name) const override {
        lookups.push_back(name);
        const auto it = values_.find(name);
        return it == values_.end() ? Value() : it->second;
    }

    mutable std::vector<std::string> lookups;

private:
    std::unordered_map<std::string, Value> values_;
};

} // namespace corvex_test
