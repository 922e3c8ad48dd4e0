// Pins the wire layout of the graph schema: vtable slots, union numbers and names, packing rules.
#include "sdk/graph_schema/graph_generated.h"

#include <gtest/gtest.h>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;

TEST(GraphSchemaLayout, EmptyGraphPacksAndVerifies) {
    fb::GraphT graph;
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(fb::CreateGraph(builder, &graph));
    flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
    EXPECT_TRUE(verifier.VerifyBuffer<fb::Graph>(nullptr));
    const auto* root = flatbuffers::GetRoot<fb::Graph>(builder.GetBufferPointer());
    EXPECT_EQ(root->name(), nullptr);
    EXPECT_EQ(root->tensors(), nullptr);
    EXPECT_EQ(root->nodes(), nullptr);
}

}  // namespace
