// Catalogue lookup and the unguarded-reference analysis.
#include "bench/alloc_counter.hpp"
#include "tools/common/optional_features.hpp"
#include "tools/common/unguarded_references.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

using json = nlohmann::json;

// Hits of every kind and misses that fail early, late and on an index.
constexpr std::array<std::string_view, 12> LOOKUP_PATHS{
    "$graph.nodes[0].attn_scale_value",     "graph.nodes[12].attn_mask.strides[3]",
    "graph.nodes[0].dilation[1]",           "graph.nodes[0].input[2].dims[0]",
    "$graph.flops_by_type.SdpaAttributes",  "$constraint.knobs.some_knob",
    "graph.nodes[0].q.dims[0]",             "graph.nodes[0].data_dependent",
    "device.cu_count",                      "graph.nodes[x].attn_scale_value",
    "$graph.nodes[3].gate_lower_bound",     "graph.nodes[3].overwrite_initial_state",
};

void BM_FindOptionalFeature(benchmark::State& state) {
    benchmark::DoNotOptimize(corvex_tools::findOptionalFeature(""));  // builds the catalogue
    std::size_t next = 0;
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvex_tools::findOptionalFeature(LOOKUP_PATHS[next]));
        next = next + 1 == LOOKUP_PATHS.size() ? 0 : next + 1;
    }
    allocations.report(state, "allocs_per_call");
}
BENCHMARK(BM_FindOptionalFeature);

json op(const std::string& key, std::initializer_list<json> args) {
    json object = json::object();
    object[key] = json::array();
    for (const json& arg : args) object[key].push_back(arg);
    return object;
}

// A model of 50 expressions over two attention nodes and a normalisation node, in the mix that
// real models have: guarded and bare reads, defaults, conditions, shorthands and work features.
std::vector<json> attentionModel() {
    std::vector<json> model;
    for (int node = 0; node < 5; ++node) {
        const std::string prefix = "$graph.nodes[" + std::to_string(node) + "].";
        const std::string scale = prefix + "attn_scale_value";
        const std::string mask = prefix + "attn_mask";
        model.push_back(op("*", {prefix + "q.dims[0]", prefix + "q.dims[1]", prefix + "k.dims[2]"}));
        model.push_back(op("value_or_default", {scale, 1.0}));
        model.push_back(op("if", {op("present", {mask + ".dims[2]"}), op("*", {mask + ".dims[2]", mask + ".rank"}), 0}));
        model.push_back(op("and", {op("present", {scale}), op(">", {scale, 0.5})}));
        model.push_back(op("+", {op("shape", {prefix + "q", 2}), op("rank", {prefix + "v"})}));
        model.push_back(op("if", {op("!", {op("not_present", {prefix + "seed.rank"})}), prefix + "seed.dims[0]", -1}));
        model.push_back(op("log2", {op("value_or_default", {prefix + "flops", 1.0})}));
        model.push_back(op("?:", {op("==", {op("present", {prefix + "stats.rank"}), true}), prefix + "stats.numel", 0}));
        model.push_back(op("max", {prefix + "left_bound", prefix + "right_bound"}));
        model.push_back(op("/", {"$graph.flops", "$graph.logical_bytes"}));
    }
    return model;
}

void BM_UnguardedOptionalReferences(benchmark::State& state) {
    const std::vector<json> model = attentionModel();
    benchmark::DoNotOptimize(corvex_tools::findOptionalFeature(""));
    std::size_t reported = 0;
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        const auto references = corvex_tools::unguardedOptionalReferences(model, "time");
        reported = references.size();
        benchmark::DoNotOptimize(references.data());
    }
    allocations.report(state, "allocs_per_call");
    state.counters["expressions"] = static_cast<double>(model.size());
    state.counters["reported"] = static_cast<double>(reported);
}
BENCHMARK(BM_UnguardedOptionalReferences);

// Guards nested d deep, each level proving one more reference for the next:
// {"and": [{"present": [P_0]}, {"and": [{"present": [P_1]}, ... {">": [P_d-1, 0]}]}]}. With shapes,
// each P_i is a "shape" shorthand of one long tensor reference and a different index.
json nestedGuards(std::size_t depth, bool shapes) {
    const std::string tensor = "$graph.nodes[0]." + std::string(2000, 't');
    auto proven = [&](std::size_t i) -> json {
        if (shapes) return op("shape", {tensor, i});
        return "$graph.nodes[" + std::to_string(i) + "].attn_scale_value";
    };
    json expression = op(">", {proven(depth - 1), 0});
    for (std::size_t i = depth; i-- > 0;) expression = op("and", {op("present", {proven(i)}), std::move(expression)});
    return expression;
}

// Cost per input byte: bytes_per_second and allocs_per_input_byte stay flat as the depth grows
// when the analysis is linear in its input.
void runNested(benchmark::State& state, bool shapes) {
    std::vector<json> model;
    model.push_back(nestedGuards(static_cast<std::size_t>(state.range(0)), shapes));
    const std::size_t inputBytes = model.front().dump().size();
    benchmark::DoNotOptimize(corvex_tools::findOptionalFeature(""));
    corvex_bench::AllocationCounter allocations;
    for (auto _ : state) {
        const auto references = corvex_tools::unguardedOptionalReferences(model, "time");
        benchmark::DoNotOptimize(references.data());
    }
    allocations.reportPerInputByte(state, inputBytes);
}

void BM_UnguardedNested(benchmark::State& state) { runNested(state, false); }
BENCHMARK(BM_UnguardedNested)->Arg(32)->Arg(128)->Arg(250)->Arg(255);

void BM_UnguardedNestedShape(benchmark::State& state) { runNested(state, true); }
BENCHMARK(BM_UnguardedNestedShape)->Arg(32)->Arg(128)->Arg(250)->Arg(255);

}  // namespace
