// One call into each library; exits 1 when a result is not the expected one.
#include "sdk/cache_keys/content_key.hpp"
#include "sdk/expressions/expression_set.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_schema/graph_generated.h"
#include "sdk/heuristics/problem_features.hpp"
#include "tools/common/optional_features.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace fbs = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

struct Device {
    std::int32_t cuCount = 64;
    std::int32_t warpSize = 32;
    std::int64_t totalGlobalMem = 1024;
    std::int32_t memoryBusWidth = 256;
    std::int32_t memoryClockRate = 1000;
    std::int64_t ldsSize = 65536;
};

int failures = 0;

void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "consumer: %s failed\n", what);
    ++failures;
}

}  // namespace

int main() {
    // graph_schema: a graph of one 2x3 float tensor, packed from its object-API form.
    fbs::GraphT graph;
    auto tensor = std::make_unique<fbs::TensorAttributesT>();
    tensor->uid = 1;
    tensor->data_type = fbs::DataType::FLOAT;
    tensor->dims = {2, 3};
    tensor->strides = {3, 1};
    graph.tensors.push_back(std::move(tensor));
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(fbs::Graph::Pack(fbb, &graph));

    const fu::GraphWrapper wrapper(fbb.GetBufferPointer(), fbb.GetSize());  // graph_access
    expect(wrapper.isValid(), "GraphWrapper");

    const fu::GraphContentKey key(wrapper);  // cache_keys
    expect(key.root() != nullptr, "GraphContentKey");

    const auto features = corvex_plugin_sdk::heuristics::problemFeatures(wrapper, Device{});  // heuristics
    expect(features.toJson().value("device.warp_size", 0) == 32, "problemFeatures");

    const corvex_plugin_sdk::qev::ExpressionSet models(std::vector<nlohmann::json>{"$graph.flops"});  // expressions
    expect(models.variables(0) == std::vector<std::string>{"$graph.flops"}, "ExpressionSet");

    const corvex_tools::OptionalFeature* flops = corvex_tools::findOptionalFeature("graph.flops");  // tools
    expect(flops != nullptr && flops->kind == corvex_tools::OptionalFeatureKind::WORK, "findOptionalFeature");

    return failures == 0 ? 0 : 1;
}
