#pragma once
// Process-wide cache of problem-feature contexts: the 16 most recently used, keyed by the logical
// content of the graph and the device values. Features of a missed key are extracted outside the
// lock; when two callers miss on equal keys, the context inserted first is the one both keep.

#include "sdk/cache_keys/content_key.hpp"
#include "sdk/cache_keys/logical_equality.hpp"
#include "sdk/expressions/feature_context.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/heuristics/problem_features.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

namespace corvex_plugin_sdk::heuristics {

namespace detail {

// The hash of a device value's name in the key hash: FNV-1a, so that the constant names are hashed
// once, at compile time, instead of on every lookup.
constexpr std::uint64_t deviceNameHash(std::string_view name) noexcept {
    corvex_flatbuffers_sdk::data_objects::cachekey::Hasher h;
    for (const char c : name) h.feedByte(static_cast<std::uint8_t>(c));
    return h.state;
}

inline constexpr std::array<std::uint64_t, DEVICE_FEATURE_NAMES.size()> DEVICE_NAME_HASHES = [] {
    std::array<std::uint64_t, DEVICE_FEATURE_NAMES.size()> hashes{};
    for (std::size_t i = 0; i < hashes.size(); ++i) hashes[i] = deviceNameHash(DEVICE_FEATURE_NAMES[i]);
    return hashes;
}();

// The key of a lookup before it is stored: the device values as deviceFeatureValues lists them, but
// held without their names (always DEVICE_FEATURE_NAMES), so that a hit allocates nothing for them.
struct ProblemFeatureProbe {
    corvex_flatbuffers_sdk::flatbuffer_utilities::GraphContentKey graph;
    std::array<DeviceFeatureValue, 8> device;
    std::uint64_t hash = 0;

    std::pair<std::string_view, const DeviceFeatureValue&> entry(std::size_t i) const noexcept {
        return {DEVICE_FEATURE_NAMES[i], device[i]};
    }
};

struct ProblemFeatureKey {
    corvex_flatbuffers_sdk::flatbuffer_utilities::GraphContentKey graph;
    DeviceFeatureValues device;
    std::uint64_t hash = 0;

    ProblemFeatureKey(corvex_flatbuffers_sdk::flatbuffer_utilities::GraphContentKey graphKey,
                      DeviceFeatureValues deviceValues)
        : graph(std::move(graphKey)), device(std::move(deviceValues)),
          hash(combinedHash(
              graph.hash, device.size(), [this](std::size_t i) { return deviceNameHash(device[i].first); },
              [this](std::size_t i) -> const auto& { return device[i].second; })) {}

    template <typename Device>
    static ProblemFeatureProbe probe(corvex_flatbuffers_sdk::flatbuffer_utilities::GraphContentKey graphKey,
                                     const Device& device) {
        ProblemFeatureProbe p{std::move(graphKey), detail::deviceValues(device), 0};
        p.hash = combinedHash(p.graph.hash, p.device.size(), [](std::size_t i) { return DEVICE_NAME_HASHES[i]; },
                              [&p](std::size_t i) -> const auto& { return p.device[i]; });
        return p;
    }

    bool operator==(const ProblemFeatureKey& other) const {
        return equals(other.hash, other.device.size(),
                      [&other](std::size_t i) -> const auto& { return other.device[i]; }, other.graph);
    }

    // The same comparison against a key that is not stored yet.
    bool operator==(const ProblemFeatureProbe& other) const {
        return equals(other.hash, other.device.size(), [&other](std::size_t i) { return other.entry(i); },
                      other.graph);
    }

private:
    static std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
        constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;
        return h ^ (v + GOLDEN + (h << 6) + (h >> 2));
    }

    // `nameHash(i)` and `valueAt(i)` yield the hash of the i-th name and the i-th value.
    template <typename NameHash, typename Value>
    static std::uint64_t combinedHash(std::uint64_t h, std::size_t count, NameHash nameHash, Value valueAt) noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            const DeviceFeatureValue& value = valueAt(i);
            h = mix(h, nameHash(i));
            const std::uint64_t bits = value.index() == 1 ? std::bit_cast<std::uint64_t>(std::get<1>(value))
                                                          : static_cast<std::uint64_t>(std::get<0>(value));
            h = mix(h, bits);
        }
        return h;
    }

    template <typename Entry>
    bool equals(std::uint64_t otherHash, std::size_t otherCount, Entry otherEntry,
                const corvex_flatbuffers_sdk::flatbuffer_utilities::GraphContentKey& otherGraph) const {
        if (hash != otherHash || device.size() != otherCount) return false;
        for (std::size_t i = 0; i < device.size(); ++i) {
            const auto& [nameA, valueA] = device[i];
            const auto& [nameB, valueB] = otherEntry(i);
            if (std::string_view(nameA) != std::string_view(nameB) || valueA.index() != valueB.index()) return false;
            // Doubles compare as numbers, so a NaN never matches.
            const bool same = valueB.index() == 1 ? std::get<1>(valueA) == std::get<1>(valueB)
                                                  : std::get<0>(valueA) == std::get<0>(valueB);
            if (!same) return false;
        }
        if (graph.hash != otherGraph.hash) return false;
        const auto* a = graph.root();
        const auto* b = otherGraph.root();
        // Keys without a byte copy are never equal, not even to each other.
        if (a == nullptr || b == nullptr) return false;
        // Each key brings the canon of its own copy: the comparison, made under the cache lock,
        // builds nothing.
        return corvex_flatbuffers_sdk::data_objects::cachekey::logicallyEqual(a, b, *graph.canon, *otherGraph.canon);
    }
};

}  // namespace detail

class ProblemFeatureCache {
public:
    static constexpr std::size_t CAPACITY = 16;

    using Entry = std::pair<detail::ProblemFeatureKey, std::shared_ptr<const qev::FeatureExtractionContext>>;

    std::mutex mutex;
    std::list<Entry> entries;  // most recently used first

    // Moves an entry equal to `key` (a stored key or a probe) to the front and returns its context;
    // null when there is none. The caller holds `mutex`.
    template <typename Key>
    std::shared_ptr<const qev::FeatureExtractionContext> touch(const Key& key) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first == key) {
                entries.splice(entries.begin(), entries, it);
                return it->second;
            }
        }
        return nullptr;
    }
};

inline ProblemFeatureCache& problemFeatureCache() {
    static ProblemFeatureCache s_cache;
    return s_cache;
}

template <typename Device>
std::shared_ptr<const qev::FeatureExtractionContext> cachedProblemFeatures(
    const corvex_flatbuffers_sdk::flatbuffer_utilities::IGraph& graph, const Device& device) {
    namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
    ProblemFeatureCache& cache = problemFeatureCache();
    detail::ProblemFeatureProbe probe = detail::ProblemFeatureKey::probe(fu::GraphContentKey(graph), device);
    // A graph that did not verify is never cached; its extraction reports the error.
    if (probe.graph.root() == nullptr) {
        return std::make_shared<const qev::FeatureExtractionContext>(problemFeatures(graph, device));
    }
    {
        std::lock_guard lock(cache.mutex);
        if (auto hit = cache.touch(probe)) return hit;
    }
    // Only a miss needs the key in its stored form, with the named device values.
    detail::ProblemFeatureKey key(std::move(probe.graph), deviceFeatureValues(device));
    auto computed = std::make_shared<const qev::FeatureExtractionContext>(problemFeatures(graph, device));
    std::lock_guard lock(cache.mutex);
    // Another caller may have inserted an equal key meanwhile: the first insertion wins.
    if (auto earlier = cache.touch(key)) return earlier;
    cache.entries.emplace_front(std::move(key), computed);
    if (cache.entries.size() > ProblemFeatureCache::CAPACITY) cache.entries.pop_back();
    return computed;
}

}  // namespace corvex_plugin_sdk::heuristics
