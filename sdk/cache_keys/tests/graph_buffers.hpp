/*
 * Builds graph buffers for tests and reads them back. finish copies a finished FlatBuffer out of
 * its builder, and pack serializes an object-API GraphT through it. rootOf, canonOf and keyOf then
 * read a packed buffer as a root table, its uid canon or a content key. RawBytesGraph passes a raw
 * pointer and size through the IGraph interface with no checks, so key construction can be given
 * buffers that never verify. fnv runs the cache-key hasher over plain bytes, so a test can compare
 * a key with a feed written out by hand.
 */
#pragma once
// Test helpers: packing graphs into buffers, and a graph view that hands out any bytes unverified.

#include "sdk/cache_keys/content_key.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvex_test {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

using Bytes = std::vector<std::uint8_t>;

inline Bytes finish(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::Offset<fb::Graph> root) {
    fbb.Finish(root);
    // The bytes are copied out, so the result stays valid after the builder is destroyed.
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

inline Bytes pack(const fb::GraphT& graph) {
    // 1024 is only the builder's starting capacity; it grows as needed.
    flatbuffers::FlatBufferBuilder fbb(1024);
    return finish(fbb, fb::CreateGraph(fbb, &graph));
}

inline const fb::Graph* rootOf(const Bytes& bytes) { return flatbuffers::GetRoot<fb::Graph>(bytes.data()); }

inline fb::cachekey::UidCanon canonOf(const fb::Graph* graph) { return fb::cachekey::UidCanon(graph->tensors()); }

// Offers arbitrary bytes as a graph; only `bytes()` is meaningful.
class RawBytesGraph : public fu::IGraph {
public:
    RawBytesGraph(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    const fb::Graph& getGraph() const override { throw std::logic_error("unused"); }
    // Always true, so any rejection of these bytes has to come from whoever reads bytes().
    bool isValid() const override { return true; }
    std::uint32_t nodeCount() const override { throw std::logic_error("unused"); }
    bool hasOnlySupportedAttributes(std::set<fb::NodeAttributes>) const override { throw std::logic_error("unused"); }
    const fb::Node& getNode(std::uint32_t) const override { throw std::logic_error("unused"); }
    const fu::INodeWrapper& getNodeWrapper(std::uint32_t) const override { throw std::logic_error("unused"); }
    const NodeWrapperList& nodeWrappers() const override { throw std::logic_error("unused"); }
    const TensorMap& getTensorMap() const override { throw std::logic_error("unused"); }
    std::pair<const std::uint8_t*, std::size_t> bytes() const override { return {data_, size_}; }

private:
    // Not owned: the caller keeps the memory alive while the object is in use.
    const std::uint8_t* data_;
    std::size_t size_;
};

// GraphWrapper is given the vector's memory; whether the key keeps it is checked by the tests, not
// assumed here.
inline fu::GraphContentKey keyOf(const Bytes& bytes) { return fu::GraphContentKey(fu::GraphWrapper(bytes.data(), bytes.size())); }

inline std::uint64_t fnv(const Bytes& feed) {
    fb::cachekey::Hasher h;
    h.feedBytes(feed.data(), feed.size());
    // The running state is returned as the hash, with no finishing step after the last byte.
    return h.state;
}

}  // namespace corvex_test
