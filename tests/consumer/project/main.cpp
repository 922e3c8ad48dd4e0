// A user of every library: builds a matrix product graph and an engine configuration, walks the
// graph, keys and compares it, extracts its features, and compiles, evaluates and checks a model
// over them. Exits 1 when a result is not the expected one.
#include "sdk/cache_keys/content_key.hpp"
#include "sdk/cache_keys/logical_equality.hpp"
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/expression_set.hpp"
#include "sdk/graph_access/engine_config_wrappers.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_access/node_operands.hpp"
#include "sdk/graph_schema/graph_generated.h"
#include "sdk/heuristics/constraint_features.hpp"
#include "sdk/heuristics/feature_cache.hpp"
#include "sdk/heuristics/problem_features.hpp"
#include "tools/common/optional_features.hpp"
#include "tools/common/unguarded_references.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace fbs = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace heuristics = corvex_plugin_sdk::heuristics;
namespace jsonexpr = corvex_plugin_sdk::ingestor::jsonexpr;
namespace qev = corvex_plugin_sdk::qev;
using nlohmann::json;

// The same device goes to both cached extractions below, so any difference in their results could
// only come from the graphs.
struct Device {
    std::int32_t cuCount = 64;
    std::int32_t warpSize = 32;
    std::int64_t totalGlobalMem = 1024;
    std::int32_t memoryBusWidth = 256;
    std::int32_t memoryClockRate = 1000;
    std::int64_t ldsSize = 65536;
};

// Counts failed checks; main's exit status depends only on whether it stays zero.
int failures = 0;

// Reports and continues instead of stopping, so one run lists every failing check.
void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "consumer: %s failed\n", what);
    ++failures;
}

// Every tensor is FLOAT because the matmul flops model gives no value for a tensor whose data type
// is not floating.
std::unique_ptr<fbs::TensorAttributesT> tensor(std::int64_t uid, std::vector<std::int64_t> dims) {
    auto t = std::make_unique<fbs::TensorAttributesT>();
    t->uid = uid;
    // The name follows the uid, so the renumbered graph differs in names as well as in uids.
    t->name = "t" + std::to_string(uid);
    t->data_type = fbs::DataType::FLOAT;
    t->dims = std::move(dims);
    return t;
}

// c[2x4] = a[2x3] * b[3x4]; the tensor uids start at `firstUid`.
std::vector<std::uint8_t> matmulGraph(std::int64_t firstUid) {
    // Built through the object API and packed once, so the attribute union and the tensor list
    // need no manual offset bookkeeping.
    fbs::GraphT graph;
    graph.tensors.push_back(tensor(firstUid, {2, 3}));
    graph.tensors.push_back(tensor(firstUid + 1, {3, 4}));
    graph.tensors.push_back(tensor(firstUid + 2, {2, 4}));
    fbs::MatmulAttributesT product;
    product.a = firstUid;
    product.b = firstUid + 1;
    product.c = firstUid + 2;
    auto node = std::make_unique<fbs::NodeT>();
    node->attributes.Set(std::move(product));
    graph.nodes.push_back(std::move(node));
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(fbs::Graph::Pack(fbb, &graph));
    // Copies the finished bytes out, since the builder that owns them is destroyed on return.
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

std::vector<std::uint8_t> engineConfig() {
    flatbuffers::FlatBufferBuilder fbb;
    // The tile value 8 is the divisor of the model checked in main, and the workspace knob is
    // expected back as constraint.workspace_limit.
    const std::vector<flatbuffers::Offset<fbs::KnobSetting>> knobs = {
        fbs::CreateKnobSetting(fbb, fbb.CreateString("global.workspace_size_limit"), fbs::KnobValue::IntValue,
                               fbs::CreateIntValue(fbb, 4096).Union()),
        fbs::CreateKnobSetting(fbb, fbb.CreateString("tile"), fbs::KnobValue::IntValue,
                               fbs::CreateIntValue(fbb, 8).Union()),
    };
    fbb.Finish(fbs::CreateEngineConfig(fbb, 7, fbb.CreateVector(knobs)));
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// Collects the tensor operands of a node, as the operand visitor hands them over.
struct OperandNames {
    // Only tensor operands are kept; the visitor must still offer scalar and element callbacks,
    // which do nothing here.
    std::vector<std::string> tensors;
    // Receives the operand's role name, so main expects a, b and c rather than the tensor names
    // t10 to t12.
    void tensor(std::string_view name, std::int64_t, bool) { tensors.emplace_back(name); }
    template <typename T>
    void scalar(std::string_view, T) {}
    void element(std::string_view, std::uint64_t, std::int64_t) {}
};

// Reads an expression's variables from a feature context and the contexts it is layered over.
class FeatureSource final : public jsonexpr::detail::IDataSource {
public:
    explicit FeatureSource(const qev::VariableContext& features) : features_(features) {}

    jsonexpr::Value lookup(const std::string& name) const override {
        // Searches the innermost context first, so a binding there hides the same name in any
        // context it is layered over.
        for (const qev::VariableContext* scope = &features_; scope != nullptr; scope = scope->parent().get()) {
            const auto found = scope->bindings().find(name);
            if (found != scope->bindings().end()) {
                // The binding is a variant; each alternative is turned into a Value of the same
                // kind.
                return std::visit([](const auto& value) { return jsonexpr::Value(value); }, found->second);
            }
        }
        // An unbound name yields a default Value instead of throwing, so the expression itself
        // decides what to do with it.
        return jsonexpr::Value();  // unbound
    }

private:
    // Held by reference: the context must outlive this source, as constrained does in main.
    const qev::VariableContext& features_;
};

}  // namespace

int main() {
    const std::vector<std::uint8_t> bytes = matmulGraph(10);
    const fu::GraphWrapper graph(bytes.data(), bytes.size());
    expect(graph.isValid() && graph.nodeCount() == 1, "GraphWrapper");
    expect(graph.getNodeWrapper(0).attributesType() == fbs::NodeAttributes::MatmulAttributes, "NodeWrapper");

    OperandNames operands;
    const bool visited = fbs::node_operands::visit(graph.getNode(0), operands);
    expect(visited && operands.tensors == std::vector<std::string>{"a", "b", "c"}, "node_operands::visit");

    // The same graph with other uids and names: the same key, and logically equal.
    const std::vector<std::uint8_t> renumberedBytes = matmulGraph(20);
    const fu::GraphWrapper renumbered(renumberedBytes.data(), renumberedBytes.size());
    const fu::GraphContentKey key(graph);
    const fu::GraphContentKey renumberedKey(renumbered);
    expect(key.root() != nullptr && key.hash == renumberedKey.hash, "GraphContentKey");
    expect(fbs::cachekey::logicallyEqual(key.root(), renumberedKey.root(), *key.canon, *renumberedKey.canon),
           "logicallyEqual");

    const Device device;
    const qev::FeatureExtractionContext features = heuristics::problemFeatures(graph, device);
    // k is 3 and c has 2 x 4 = 8 elements, so the matmul model gives 3 * 2 * 8 = 48.
    expect(features.toJson().value("graph.nodes[0].flops", 0.0) == 48.0, "problemFeatures");
    const auto cached = heuristics::cachedProblemFeatures(graph, device);
    // The two graphs share a content key, so they should get equal cached features.
    expect(cached == heuristics::cachedProblemFeatures(renumbered, device), "cachedProblemFeatures");

    const std::vector<std::uint8_t> configBytes = engineConfig();
    const fu::EngineConfigWrapper config(configBytes.data(), configBytes.size());
    expect(config.isValid() && config.knobSettingCount() == 2, "EngineConfigWrapper");
    // Starts from a copy of the cached features, so the constraint bindings are added on top of
    // the graph features.
    qev::FeatureExtractionContext constrained(cached);
    heuristics::bindConstraintFeatures(constrained, config);
    expect(constrained.toJson().value("constraint.workspace_limit", 0) == 4096, "bindConstraintFeatures");

    // Flops per tile step, read through the layered context.
    const json model = json::parse(R"({"/": ["$graph.flops", "$constraint.knobs.tile"]})");
    const auto compiled = jsonexpr::compile<qev::VariableContext>(model);
    // graph.flops is 48 and the tile knob is 8, so the division should give 6.0.
    expect(compiled.root->eval(FeatureSource(constrained)) == jsonexpr::Value(6.0), "jsonexpr::compile");

    const qev::ExpressionSet models(std::vector<json>{model});
    // Variables are expected in the order they appear in the expression.
    expect(models.variables(0) == std::vector<std::string>{"$graph.flops", "$constraint.knobs.tile"},
           "ExpressionSet");

    // Neither feature is proven present before the model reads it.
    std::vector<std::string> unguarded;
    for (const auto& reference : corvex_tools::unguardedOptionalReferences({model}, "time")) {
        unguarded.push_back(reference.reference);
    }
    // This expected order differs from the order returned by variables(0), so the check also fixes
    // the order of the unguarded list.
    expect(unguarded == std::vector<std::string>{"$constraint.knobs.tile", "$graph.flops"},
           "unguardedOptionalReferences");
    const corvex_tools::OptionalFeature* flops = corvex_tools::findOptionalFeature("graph.flops");
    expect(flops != nullptr && flops->kind == corvex_tools::OptionalFeatureKind::WORK, "findOptionalFeature");

    // Any failed expect makes the process exit with 1.
    return failures == 0 ? 0 : 1;
}
