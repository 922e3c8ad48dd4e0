#pragma once
// Counts heap allocations made through the global operator new of corvex_bench.

#include <benchmark/benchmark.h>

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

private:
    std::uint64_t start_;
};

}  // namespace corvex_bench
