#pragma once

// A small graph builder for the work-model tests: tensors through the direct builder (so an empty
// dims list and an absent one stay distinct), attribute tables through the object API.

#include <cstdint>
#include <optional>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "sdk/graph_schema/graph_generated.h"

namespace work_test {

namespace schema = corvex_flatbuffers_sdk::data_objects;

using DimList = std::optional<std::vector<std::int64_t>>;

inline constexpr std::int8_t FLOAT = 1;
inline constexpr std::int8_t UINT8 = 5;  // not a floating type

class TestGraph {
 public:
  TestGraph& tensor(std::int64_t uid, DimList dims, std::int8_t dataType = FLOAT, bool isVirtual = false) {
    const auto dimsOffset = dims ? builder_.CreateVector(*dims) : 0;
    tensors_.push_back(schema::CreateTensorAttributes(builder_, uid, 0, static_cast<schema::DataType>(dataType), 0,
                                                      dimsOffset, isVirtual));
    return *this;
  }

  template <class NativeTable>
  TestGraph& node(const NativeTable& attributes) {
    using Table = typename NativeTable::TableType;
    const auto table = Table::Pack(builder_, &attributes);
    nodes_.push_back(schema::CreateNode(builder_, 0, static_cast<schema::DataType>(0),
                                        schema::NodeAttributesTraits<Table>::enum_value, table.Union()));
    return *this;
  }

  // Finishes the buffer (without a tensor list when no tensor was added) and verifies it.
  const schema::Graph& graph() {
    if (!finished_) {
      const auto tensors = tensors_.empty() ? 0 : builder_.CreateVector(tensors_);
      const auto nodes = nodes_.empty() ? 0 : builder_.CreateVector(nodes_);
      builder_.Finish(schema::CreateGraph(builder_, 0, static_cast<schema::DataType>(0),
                                          static_cast<schema::DataType>(0), static_cast<schema::DataType>(0),
                                          tensors, nodes));
      flatbuffers::Verifier verifier(builder_.GetBufferPointer(), builder_.GetSize());
      EXPECT_TRUE(verifier.VerifyBuffer<schema::Graph>(nullptr));
      finished_ = true;
    }
    return *flatbuffers::GetRoot<schema::Graph>(builder_.GetBufferPointer());
  }

  template <class Table>
  const Table& table(flatbuffers::uoffset_t index = 0) {
    const Table* attributes = graph().nodes()->Get(index)->template attributes_as<Table>();
    EXPECT_NE(attributes, nullptr);
    return *attributes;
  }

 private:
  flatbuffers::FlatBufferBuilder builder_;
  std::vector<flatbuffers::Offset<schema::TensorAttributes>> tensors_;
  std::vector<flatbuffers::Offset<schema::Node>> nodes_;
  bool finished_ = false;
};

}  // namespace work_test
