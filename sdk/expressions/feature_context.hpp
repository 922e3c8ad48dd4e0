#pragma once
// Scoped feature bindings: a context holds its own bindings and shows those of its enclosing
// scope (shared, const) through, the nearest binding of a name winning.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "sdk/expressions/exceptions.hpp"

namespace corvex_plugin_sdk::qev {

// Consumers dispatch on the alternative's index: 0 double, 1 int64, 2 string, 3 bool.
using BindingValue = std::variant<double, std::int64_t, std::string, bool>;

class VariableContext {
public:
    using Bindings = std::unordered_map<std::string, BindingValue>;

    VariableContext() = default;
    explicit VariableContext(std::shared_ptr<const VariableContext> parent) : parent_(std::move(parent)) {}

    // Drops exactly one leading "$".
    static std::string unsigil(std::string_view name) {
        if (!name.empty() && name.front() == '$') name.remove_prefix(1);
        return std::string(name);
    }

    // Inserts or overwrites in this context only; a parent's binding of the same name is shadowed.
    void bind(std::string name, BindingValue value) { insert(name, value); }

    // Visits every visible name once with its nearest value: this context first, then up the chain.
    template <class Fn>
    void forEachBinding(Fn&& fn) const {
        for (const VariableContext* scope = this; scope != nullptr; scope = scope->parent_.get()) {
            for (const auto& [name, value] : scope->bindings_) {
                if (!shadowedBelow(scope, name)) fn(name, value);
            }
        }
    }

    const Bindings& bindings() const noexcept { return bindings_; }
    // Room for this many bindings in this context, so that filling it does not rehash on the way.
    void reserve(std::size_t count) { bindings_.reserve(count); }
    const std::shared_ptr<const VariableContext>& parent() const noexcept { return parent_; }

protected:
    // Moves the name and value in. Taking them by reference keeps g++ 12 from flagging the SSO
    // buffer of a string moved twice as possibly uninitialized.
    void insert(std::string& name, BindingValue& value) {
        if (!name.empty() && name.front() == '$') name.erase(0, 1);  // as unsigil, without a copy
        auto [it, inserted] = bindings_.try_emplace(std::move(name), std::move(value));
        if (!inserted) it->second = std::move(value);
    }

private:
    // True when a context between this one (inclusive) and `scope` (exclusive) binds `name`.
    bool shadowedBelow(const VariableContext* scope, const std::string& name) const {
        for (const VariableContext* nearer = this; nearer != scope; nearer = nearer->parent_.get()) {
            if (nearer->bindings_.find(name) != nearer->bindings_.end()) return true;
        }
        return false;
    }

    Bindings bindings_;
    std::shared_ptr<const VariableContext> parent_;
};

// The context problem features are published into.
class FeatureExtractionContext : public VariableContext {
public:
    FeatureExtractionContext() = default;
    explicit FeatureExtractionContext(std::shared_ptr<const VariableContext> parent)
        : VariableContext(std::move(parent)) {}

    void bind(std::string name, BindingValue value) {
        if (name.empty() || name == "$") throw JsonLogicError("Empty published symbol name");
        insert(name, value);
    }

    // Object members are key-ordered, so the result does not depend on hash order.
    nlohmann::json toJson() const {
        nlohmann::json out = nlohmann::json::object();
        forEachBinding([&out](const std::string& name, const BindingValue& value) {
            std::visit([&](const auto& v) { out.emplace(name, v); }, value);
        });
        return out;
    }
};

} // namespace corvex_plugin_sdk::qev
