// Compiling and evaluating a model expression, and publishing and dumping a feature context.
#include "bench/alloc_counter.hpp"
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

namespace jx = corvex_plugin_sdk::ingestor::jsonexpr;
namespace qev = corvex_plugin_sdk::qev;
using nlohmann::json;

// A time model of an attention node: guards, arithmetic, comparisons, a layout alias.
json modelExpression() {
    return json::parse(R"({"if": [
        {"and": [{"present": ["$graph.nodes[0].attn_mask.dims[2]"]},
                 {">": ["$graph.nodes[0].q.dims[2]", 128]},
                 {"==": ["$graph.tensors[0].stride_order", "bshd"]}]},
        {"*": [{"/": ["$graph.flops", {"*": ["$device.cu_count", "$device.clock_mhz", 1000000]}]},
               {"value_or_default": ["$graph.nodes[0].attn_scale_value", 1.0]}]},
        {"+": [{"ceil_div": ["$graph.nodes[0].q.dims[2]", 64]},
               {"log2": {"max": ["$graph.nodes[0].k.dims[2]", 1]}},
               {"rsqrt": "$graph.logical_bytes"},
               {"min": [{"pow": [2, {"abs": "$graph.nodes[0].q.dims[3]"}]}, 4096]},
               {"-": ["$graph.nodes[0].q.dims[1]", 1]},
               {"?:": [{"in": ["$graph.nodes[0].q.data_type", [2, 3]]}, 0.5, 1]},
               {"!": {"divisible": ["$graph.nodes[0].q.dims[3]", 8]}}]}
    ]})");
}

// Values and operator objects; an operator's argument array is not a node of its own.
std::size_t countNodes(const json& j) {
    if (j.is_object()) {
        std::size_t n = 1;
        const json& args = j.begin().value();
        if (args.is_array()) {
            for (const json& a : args) n += countNodes(a);
        } else {
            n += countNodes(args);
        }
        return n;
    }
    if (j.is_array()) {
        std::size_t n = 1;
        for (const json& a : j) n += countNodes(a);
        return n;
    }
    return 1;
}

class MapSource final : public jx::detail::IDataSource {
public:
    jx::Value lookup(const std::string& name) const override {
        const auto it = values.find(name);
        return it == values.end() ? jx::Value() : it->second;
    }
    std::unordered_map<std::string, jx::Value> values;
};

void BM_CompileExpression(benchmark::State& state) {
    const json model = modelExpression();
    const auto nodes = static_cast<double>(countNodes(model));
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) {
        auto expression = jx::compile<qev::VariableContext>(model);
        benchmark::DoNotOptimize(expression.root.get());
    }
    allocs.report(state, "allocs_per_call");
    state.counters["nodes"] = nodes;
    state.counters["time_per_node"] =
        benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompileExpression);

void BM_EvaluateExpression(benchmark::State& state) {
    const json model = modelExpression();
    const auto expression = jx::compile<qev::VariableContext>(model);
    MapSource source;
    source.values = {
        {"graph.nodes[0].attn_mask.dims[2]", 128},
        {"graph.nodes[0].q.dims[2]", 256},
        {"graph.nodes[0].q.dims[1]", 16},
        {"graph.nodes[0].q.dims[3]", 7},
        {"graph.nodes[0].k.dims[2]", 256},
        {"graph.nodes[0].q.data_type", 3},
        {"graph.tensors[0].stride_order", jx::Array{3, 1, 2, 0}},
        {"graph.flops", 3.2e12},
        {"device.cu_count", 108},
        {"device.clock_mhz", 1410},
        {"graph.logical_bytes", 6.7e8},
    };
    const auto nodes = static_cast<double>(countNodes(model));
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(expression.root->eval(source));
    allocs.report(state, "allocs_per_call");
    state.counters["time_per_node"] =
        benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EvaluateExpression);

// Device features in a shared parent; a node's worth of graph features bound over it, then dumped.
void BM_BindAndDumpContext(benchmark::State& state) {
    auto device = std::make_shared<qev::FeatureExtractionContext>();
    device->bind("device.cu_count", std::int64_t{108});
    device->bind("device.clock_mhz", std::int64_t{1410});
    device->bind("device.memory_bandwidth", 1.555e12);
    device->bind("device.name", std::string("accelerator"));
    const std::shared_ptr<const qev::FeatureExtractionContext> parent = device;

    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "$graph.nodes[0].q.";
        names.push_back(prefix + "dims[" + std::to_string(i) + "]");
        names.push_back(prefix + "strides[" + std::to_string(i) + "]");
    }
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) {
        qev::FeatureExtractionContext ctx(parent);
        for (std::size_t i = 0; i < names.size(); ++i) ctx.bind(names[i], static_cast<std::int64_t>(i * 64));
        ctx.bind("$graph.nodes[0].q.data_type", std::int64_t{3});
        ctx.bind("$graph.nodes[0].q.virtual", false);
        ctx.bind("$graph.nodes[0].attn_scale_value", 0.125);
        ctx.bind("$graph.flops", 3.2e12);
        benchmark::DoNotOptimize(ctx.toJson());
    }
    allocs.report(state, "allocs_per_call");
    state.counters["bindings"] = static_cast<double>(names.size() + 4 + 4);
}
BENCHMARK(BM_BindAndDumpContext);

} // namespace
