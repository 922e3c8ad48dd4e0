#pragma once

// A graph builder for the work-model tests over the shared heuristics test graphs: tensors without
// strides (an empty dims list and an absent one stay distinct), nodes with compute data type 0.

#include <cstdint>
#include <optional>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "sdk/graph_access/tensor_index.hpp"
#include "sdk/graph_schema/graph_generated.h"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

namespace work_test {

namespace schema = corvex_flatbuffers_sdk::data_objects;
namespace shared = corvex_heuristics_test;

using corvex_flatbuffers_sdk::flatbuffer_utilities::TensorIndex;
using DimList = std::optional<std::vector<std::int64_t>>;

inline constexpr std::int8_t FLOAT = 1;
inline constexpr std::int8_t UINT8 = 5;  // not a floating type

class TestGraph {
 public:
  TestGraph& tensor(std::int64_t uid, DimList dims, std::int8_t dataType = FLOAT, bool isVirtual = false) {
    tensors_.push_back(shared::TensorSpec{uid, std::move(dims), std::nullopt, dataType, isVirtual, std::nullopt});
    return *this;
  }

  template <class NativeTable>
  TestGraph& node(const NativeTable& attributes) {
    nodes_.push_back(shared::nodeOf(attributes, 0));
    return *this;
  }

  // Builds the buffer on first use (without a tensor or node list when none was added) and verifies it.
  const schema::Graph& graph() {
    if (bytes_.empty()) {
      bytes_ = shared::buildGraph(tensors_.empty() ? std::nullopt : std::optional(tensors_),
                                  nodes_.empty() ? std::nullopt : std::optional(nodes_));
      flatbuffers::Verifier verifier(bytes_.data(), bytes_.size());
      EXPECT_TRUE(verifier.VerifyBuffer<schema::Graph>(nullptr));
    }
    return shared::rootOf(bytes_);
  }

  // The index through which the models find the graph's tensors.
  TensorIndex index() { return TensorIndex(graph()); }

  template <class Table>
  const Table& table(flatbuffers::uoffset_t index = 0) {
    const Table* attributes = graph().nodes()->Get(index)->template attributes_as<Table>();
    EXPECT_NE(attributes, nullptr);
    return *attributes;
  }

 private:
  std::vector<shared::TensorSpec> tensors_;
  std::vector<shared::NodeMaker> nodes_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace work_test
