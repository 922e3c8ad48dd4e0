// Cost of compiling per byte of input: an "in" list of layout aliases against one long stride-order
// variable, at two sizes, so that growth faster than the input shows as a rising cost per byte.
#include "bench/alloc_counter.hpp"
#include "sdk/expressions/compiler.hpp"
#include "sdk/expressions/feature_context.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

namespace jx = corvex_plugin_sdk::ingestor::jsonexpr;
namespace qev = corvex_plugin_sdk::qev;
using nlohmann::json;

// {"in": ["$<about 7n bytes>.stride_order", ["nchw" x n]]}: input and name both grow with n.
json aliasList(std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back("nchw");
    std::string variable = "$";
    variable.append(7 * n, 't').append(".stride_order");
    json pair = json::array();
    pair.push_back(std::move(variable));
    pair.push_back(std::move(list));
    json in = json::object();
    in["in"] = std::move(pair);
    return in;
}

void BM_CompileLayoutAliasList(benchmark::State& state) {
    const json input = aliasList(static_cast<std::size_t>(state.range(0)));
    const auto inputBytes = static_cast<double>(input.dump().size());
    const std::uint64_t allocationsBefore = corvex_bench::allocationCount();
    for (auto _ : state) {
        auto expression = jx::compile<qev::VariableContext>(input);
        benchmark::DoNotOptimize(expression.root.get());
    }
    const auto allocations = static_cast<double>(corvex_bench::allocationCount() - allocationsBefore);
    state.SetBytesProcessed(static_cast<std::int64_t>(inputBytes) * state.iterations());
    state.counters["input_bytes"] = inputBytes;
    state.counters["allocs_per_input_byte"] = allocations / static_cast<double>(state.iterations()) / inputBytes;
}
BENCHMARK(BM_CompileLayoutAliasList)->Arg(1000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace
