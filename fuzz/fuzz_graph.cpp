// Fuzz target: graph bytes through the graph wrapper and every reader of a verified graph (node
// wrappers, the operand visitor, the content key, logical equality, feature extraction and the
// feature cache). Only the wrappers' own exceptions are expected.

#include "fuzz/fuzz_input.hpp"
#include "sdk/cache_keys/content_key.hpp"
#include "sdk/cache_keys/logical_equality.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_access/node_operands.hpp"
#include "sdk/heuristics/feature_cache.hpp"
#include "sdk/heuristics/problem_features.hpp"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace heuristics = corvex_plugin_sdk::heuristics;
using corvex_fuzz::finding;
using corvex_fuzz::keep;
using corvex_heuristics_test::DEVICE;


struct ReadEverything {
    void tensor(std::string_view name, std::int64_t uid, bool dataDependent) {
        keep(name.size());
        keep(uid);
        keep(dataDependent);
    }
    template <typename T>
    void scalar(std::string_view name, T value) {
        keep(name.size());
        keep(value);
    }
    template <typename T>
    void element(std::string_view name, std::uint64_t index, T value) {
        keep(name.size());
        keep(index);
        keep(value);
    }
};

void readGraph(const std::uint8_t* data, std::size_t size) {
    const fu::GraphWrapper graph(data, size);
    const fu::GraphContentKey key(graph);
    if (!graph.isValid()) {
        if (key.root() != nullptr) finding("a content key holds a graph that does not verify");
        try {
            keep(heuristics::cachedProblemFeatures(graph, DEVICE));
        } catch (const std::invalid_argument&) {
            return;  // "Graph is not valid"
        }
        finding("features of a graph that does not verify");
    }
    if (key.root() == nullptr) finding("no content key for a verified graph");

    const fb::Graph& root = graph.getGraph();
    const fb::cachekey::UidCanon canon(root.tensors());
    fb::cachekey::Hasher hasher;
    fb::cachekey::hashAppend(hasher, &root, canon);
    if (hasher.state != key.hash) finding("the content key differs from the hash of the caller's buffer");
    if (!fb::cachekey::logicallyEqual(&root, key.root(), canon, *key.canon)) {
        finding("a graph is not logically equal to its copy");
    }

    keep(graph.hasOnlySupportedAttributes({}));
    keep(graph.getTensorMap().size());
    keep(graph.bytes());
    try {
        keep(graph.nodeWrappers().size());
    } catch (const std::out_of_range&) {
        if (root.nodes() != nullptr) throw;  // "No nodes in graph" only without a node list
    }
    ReadEverything visitor;
    const std::uint32_t count = graph.nodeCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        const fu::INodeWrapper& node = graph.getNodeWrapper(i);
        if (&node.node() != &graph.getNode(i)) finding("node wrapper and node differ");
        keep(node.isValid());
        keep(node.attributes());
        keep(node.attributesType());
        keep(node.name().size());
        keep(node.computeDataType());
        keep(fb::node_operands::visit(node.node(), visitor));
    }

    const auto features = heuristics::problemFeatures(graph, DEVICE);
    // Logically equal graphs share a cache entry, so their features must be equal too. Dumped,
    // because a NaN feature is not equal to itself as a JSON value.
    if (heuristics::cachedProblemFeatures(graph, DEVICE)->toJson().dump() != features.toJson().dump()) {
        finding("cached features differ from the graph's own");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvex_fuzz::atBothAlignments(data, size, readGraph);
    return 0;
}
