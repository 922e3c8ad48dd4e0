// Destroying a value and testing it for unresolved parts, over the array shapes that constant
// arrays and data sources produce: flat, wide, nested constants and a deep chain.
#include "bench/alloc_counter.hpp"
#include "sdk/expressions/values.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace {

namespace jx = corvex_plugin_sdk::ingestor::jsonexpr;

enum class Shape { Flat, Wide, ConstNest, Deep };

// A built value with its element count, which reportElements multiplies by the iterations to give
// the items rate.
struct Built {
    jx::Value value;
    std::size_t elements;  // scalars and arrays, the root included
};

// Each case returns the number of arrays and scalars it made; for Wide that is the root, 10,000
// inner arrays and 100 strings in each: 1 + 10,000 × 101 = 1,010,001.
Built build(Shape shape) {
    switch (shape) {
    case Shape::Flat: {  // one array of 1,000,000 integers
        jx::Array a;
        a.reserve(1'000'000);
        for (std::int64_t i = 0; i < 1'000'000; ++i) a.emplace_back(i);
        return {jx::Value(std::move(a)), 1'000'001};
    }
    case Shape::Wide: {  // 10,000 arrays of 100 short strings
        jx::Array outer;
        outer.reserve(10'000);
        for (int i = 0; i < 10'000; ++i) {
            jx::Array inner;
            inner.reserve(100);
            for (int j = 0; j < 100; ++j) inner.emplace_back(std::string("s") + std::to_string(j % 10));
            outer.emplace_back(std::move(inner));
        }
        return {jx::Value(std::move(outer)), 1 + 10'000 * 101};
    }
    case Shape::ConstNest: {  // 50 levels, each 255 integers and then the next level
        jx::Value v{jx::Array{}};
        for (int level = 0; level < 50; ++level) {
            jx::Array a;
            // Room for 255 integers and the level below, so the push_back does not reallocate.
            a.reserve(256);
            for (std::int64_t i = 0; i < 255; ++i) a.emplace_back(i);
            a.push_back(std::move(v));
            v = jx::Value(std::move(a));
        }
        // The innermost empty array counts as 1, and each of the 50 levels adds itself and 255
        // integers: 1 + 50 × 256 = 12,801.
        return {std::move(v), 1 + 50 * 256};
    }
    case Shape::Deep: {  // 10,000 one-element arrays around an integer
        jx::Value v(7);
        for (int level = 0; level < 10'000; ++level) {
            jx::Array a;  // not a braced list, which would copy the levels below
            a.push_back(std::move(v));
            v = jx::Value(std::move(a));
        }
        // 10,000 arrays and the integer at the bottom.
        return {std::move(v), 10'001};
    }
    }
    // Reached only for a value outside the four shapes; a default value counts as one element.
    return {jx::Value(), 1};
}

// Items per second then counts elements walked or destroyed, not calls.
void reportElements(benchmark::State& state, std::size_t elements) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(elements));
}

void BM_DestroyValue(benchmark::State& state, Shape shape) {
    std::size_t elements = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Built on the heap with timing paused, so the timed part of each iteration is only the
        // delete and the value's destruction.
        auto* built = new Built(build(shape));
        elements = built->elements;
        state.ResumeTiming();
        delete built;
    }
    // Every iteration builds the same shape, so the last count stands for all of them; with no
    // iterations it stays 0.
    reportElements(state, elements);
}
BENCHMARK_CAPTURE(BM_DestroyValue, flat, Shape::Flat)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DestroyValue, wide, Shape::Wide)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DestroyValue, constnest, Shape::ConstNest)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DestroyValue, deep, Shape::Deep)->Unit(benchmark::kMicrosecond);

void BM_ContainsUnresolved(benchmark::State& state, Shape shape) {
    // Built once, outside the timed loop; each iteration only walks the same value.
    const Built built = build(shape);
    corvex_bench::AllocationCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(built.value.containsUnresolved());
    allocs.report(state, "allocs_per_call");
    reportElements(state, built.elements);
}
BENCHMARK_CAPTURE(BM_ContainsUnresolved, flat, Shape::Flat)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ContainsUnresolved, wide, Shape::Wide)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ContainsUnresolved, constnest, Shape::ConstNest)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ContainsUnresolved, deep, Shape::Deep)->Unit(benchmark::kMicrosecond);

}  // namespace
