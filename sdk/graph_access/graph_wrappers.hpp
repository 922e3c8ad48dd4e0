#pragma once
// Read-only views of a verified graph buffer and of its nodes.

#include "sdk/graph_access/verify.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvex_flatbuffers_sdk::flatbuffer_utilities {

class INodeWrapper {
public:
    virtual ~INodeWrapper() = default;
    virtual bool isValid() const = 0;
    virtual const data_objects::Node& node() const = 0;
    // The node's attribute table, null when absent.
    virtual const void* attributes() const = 0;
    virtual data_objects::NodeAttributes attributesType() const = 0;
    virtual std::string name() const = 0;
    virtual data_objects::DataType computeDataType() const = 0;

protected:
    // Copied and moved only as part of the class that implements it: an assignment through the
    // interface would compile and copy nothing.
    INodeWrapper() = default;
    INodeWrapper(const INodeWrapper&) = default;
    INodeWrapper(INodeWrapper&&) = default;
    INodeWrapper& operator=(const INodeWrapper&) = default;
    INodeWrapper& operator=(INodeWrapper&&) = default;
};

class IGraph {
public:
    using TensorMap = std::unordered_map<std::int64_t, const data_objects::TensorAttributes*>;
    using NodeWrapperList = std::vector<std::unique_ptr<INodeWrapper>>;

    virtual ~IGraph() = default;
    virtual const data_objects::Graph& getGraph() const = 0;
    virtual bool isValid() const = 0;
    virtual std::uint32_t nodeCount() const = 0;
    virtual bool hasOnlySupportedAttributes(std::set<data_objects::NodeAttributes> supported) const = 0;
    virtual const data_objects::Node& getNode(std::uint32_t index) const = 0;
    virtual const INodeWrapper& getNodeWrapper(std::uint32_t index) const = 0;
    virtual const NodeWrapperList& nodeWrappers() const = 0;
    virtual const TensorMap& getTensorMap() const = 0;
    // The verified buffer, (null, 0) for an invalid graph.
    virtual std::pair<const std::uint8_t*, std::size_t> bytes() const = 0;

protected:
    // Copied and moved only as part of the class that implements it: an assignment through the
    // interface would compile and copy nothing.
    IGraph() = default;
    IGraph(const IGraph&) = default;
    IGraph(IGraph&&) = default;
    IGraph& operator=(const IGraph&) = default;
    IGraph& operator=(IGraph&&) = default;
};

// View of one node of a verified graph; made by GraphWrapper, never over a null node there.
class NodeWrapper : public INodeWrapper {
public:
    explicit NodeWrapper(const data_objects::Node* node) noexcept : node_(node) {}

    bool isValid() const override { return node_ != nullptr; }
    const data_objects::Node& node() const override { return *node_; }
    const void* attributes() const override { return node_->attributes(); }
    data_objects::NodeAttributes attributesType() const override { return node_->attributes_type(); }
    std::string name() const override {
        const flatbuffers::String* text = node().name();
        return text != nullptr ? text->str() : std::string();
    }
    data_objects::DataType computeDataType() const override { return node_->compute_data_type(); }

private:
    const data_objects::Node* node_;
};

// View of a caller's graph buffer, verified once at construction. The buffer must outlive the
// wrapper and everything it hands out.
// Threads: the first getTensorMap() that returns fills the tensor map, and the first
// nodeWrappers() or getNodeWrapper() that returns fills the node wrapper list, without a lock; a
// call that throws writes nothing, and every other call only reads. Once both caches are filled (a
// graph without a nodes list has no node cache: its calls throw), the wrapper may be used from any
// number of threads at once; before, a filling call must not overlap any other call.
// A move hands the filled caches over: node wrappers and tensor map entries that the moved-from
// wrapper handed out stay valid and now belong to the moved-to wrapper, while the list and the map
// themselves stay the moved-from wrapper's. What a moved-to wrapper had handed out itself ends with
// a move assignment onto it. A moved-from wrapper keeps its buffer and answers as a fresh wrapper
// over it would, filling its caches again when asked.
class GraphWrapper : public IGraph {
public:
    GraphWrapper(const std::uint8_t* data, std::size_t size) noexcept {
        if (verifyGraphBuffer(data, size)) {
            graph = flatbuffers::GetRoot<data_objects::Graph>(data);
            data_ = data;
            size_ = size;
        }
    }

    GraphWrapper(GraphWrapper&& other) noexcept { takeFrom(other); }

    GraphWrapper& operator=(GraphWrapper&& other) noexcept {
        if (this != &other) takeFrom(other);
        return *this;
    }

    GraphWrapper(const GraphWrapper&) = delete;
    GraphWrapper& operator=(const GraphWrapper&) = delete;

    const data_objects::Graph& getGraph() const override {
        requireValid();
        return *graph;
    }

    bool isValid() const override { return graph != nullptr; }

    std::uint32_t nodeCount() const override {
        requireValid();
        const auto* nodes = graph->nodes();
        return nodes != nullptr ? nodes->size() : 0;
    }

    bool hasOnlySupportedAttributes(std::set<data_objects::NodeAttributes> supported) const override {
        requireValid();
        const auto* nodes = graph->nodes();
        if (nodes == nullptr) return true;
        for (const data_objects::Node* node : *nodes) {
            if (!supported.contains(node->attributes_type())) return false;
        }
        return true;
    }

    const data_objects::Node& getNode(std::uint32_t index) const override { return nodeAt(index); }

    const INodeWrapper& getNodeWrapper(std::uint32_t index) const override {
        // Checked before filling, so that a call that throws writes nothing.
        (void)nodeAt(index);
        lazyInitNodeWrappers();
        return *nodeWrapperList[index];
    }

    const NodeWrapperList& nodeWrappers() const override {
        requireValid();
        lazyInitNodeWrappers();
        return nodeWrapperList;
    }

    const TensorMap& getTensorMap() const override {
        requireValid();
        if (tensorMapBuilt) return tensorMap;
        // Built aside so that a failed allocation leaves the cache as it was.
        TensorMap built;
        if (const auto* tensors = graph->tensors()) {
            built.reserve(tensors->size());
            // A later tensor with the same uid replaces the earlier one.
            for (const data_objects::TensorAttributes* tensor : *tensors) built[tensor->uid()] = tensor;
        }
        tensorMap = std::move(built);
        tensorMapBuilt = true;
        return tensorMap;
    }

    std::pair<const std::uint8_t*, std::size_t> bytes() const override { return {data_, size_}; }

private:
    void requireValid() const {
        if (!isValid()) throw std::invalid_argument("Graph is not valid");
    }

    const data_objects::Node& nodeAt(std::uint32_t index) const {
        requireValid();
        const auto* nodes = graph->nodes();
        if (nodes == nullptr) throw std::out_of_range("No nodes in graph");
        if (index >= nodes->size()) throw std::out_of_range("Index out of range for graph nodes");
        return *nodes->Get(index);
    }

    // Takes other's buffer and caches; other keeps the buffer with its caches unfilled.
    void takeFrom(GraphWrapper& other) noexcept {
        graph = other.graph;
        data_ = other.data_;
        size_ = other.size_;
        tensorMap = std::move(other.tensorMap);
        nodeWrapperList = std::move(other.nodeWrapperList);
        tensorMapBuilt = std::exchange(other.tensorMapBuilt, false);
        nodeWrappersBuilt = std::exchange(other.nodeWrappersBuilt, false);
        // A moved-from container is valid but not necessarily empty.
        other.tensorMap.clear();
        other.nodeWrapperList.clear();
    }

    void lazyInitNodeWrappers() const {
        if (nodeWrappersBuilt) return;
        const auto* nodes = graph->nodes();
        if (nodes == nullptr) throw std::out_of_range("No nodes in graph");
        // Built aside so that a failed allocation leaves the cache as it was.
        NodeWrapperList built;
        built.reserve(nodes->size());
        for (const data_objects::Node* node : *nodes) built.push_back(std::make_unique<NodeWrapper>(node));
        nodeWrapperList = std::move(built);
        nodeWrappersBuilt = true;
    }

    const data_objects::Graph* graph = nullptr;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    mutable TensorMap tensorMap;
    mutable NodeWrapperList nodeWrapperList;
    // Set once a cache is filled, which an empty list leaves empty.
    mutable bool tensorMapBuilt = false;
    mutable bool nodeWrappersBuilt = false;
};

}  // namespace corvex_flatbuffers_sdk::flatbuffer_utilities
