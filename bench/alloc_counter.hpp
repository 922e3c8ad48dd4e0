#pragma once
// Counts heap allocations made through the global operator new of corvex_bench.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace corvex_bench {

std::uint64_t allocationCount() noexcept;

// Reports the allocations made since construction as a per-iteration counter.
class AllocationCounter {
public:
    AllocationCounter() noexcept : start_(allocationCount()) {}

    void report(benchmark::State& state, const char* name = "allocs_per_iter") const {
        const double made = static_cast<double>(allocationCount() - start_);
        state.counters[name] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
    }

    // Time and allocations per byte of an input of `bytes` bytes, so that a cost growing faster
    // than the input shows as a rising figure across a benchmark's arguments.
    void reportPerInputByte(benchmark::State& state, std::size_t bytes) const {
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
        report(state, "allocs_per_call");
        state.counters["allocs_per_input_byte"] = benchmark::Counter(
            state.counters["allocs_per_call"].value / static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
        state.counters["input_bytes"] = static_cast<double>(bytes);
    }

private:
    std::uint64_t start_;
};

}  // namespace corvex_bench
