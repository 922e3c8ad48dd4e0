#pragma once
// Counts the heap allocations of a test program, so that a test can bound how an operation's
// memory grows with its input. Replaces the global operator new and delete: include it in exactly
// one source file of a program.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace corvex_test {

struct AllocationTotals {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    std::uint64_t frees = 0;  // blocks given back
};

namespace detail {
inline std::atomic<std::uint64_t> allocationCalls{0};
inline std::atomic<std::uint64_t> allocatedBytes{0};
inline std::atomic<std::uint64_t> freedBlocks{0};

inline void* countedAllocate(std::size_t size) {
    allocationCalls.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

inline void countedFree(void* p) noexcept {
    if (p != nullptr) freedBlocks.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
}  // namespace detail

inline AllocationTotals allocationTotals() noexcept {
    return {detail::allocationCalls.load(std::memory_order_relaxed), detail::allocatedBytes.load(std::memory_order_relaxed),
            detail::freedBlocks.load(std::memory_order_relaxed)};
}

// The allocations made while f runs.
template <class F>
AllocationTotals allocationsOf(F&& f) {
    const AllocationTotals before = allocationTotals();
    f();
    const AllocationTotals after = allocationTotals();
    return {after.calls - before.calls, after.bytes - before.bytes, after.frees - before.frees};
}

}  // namespace corvex_test

void* operator new(std::size_t size) { return corvex_test::detail::countedAllocate(size); }
void* operator new[](std::size_t size) { return corvex_test::detail::countedAllocate(size); }
void operator delete(void* p) noexcept { corvex_test::detail::countedFree(p); }
void operator delete[](void* p) noexcept { corvex_test::detail::countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { corvex_test::detail::countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { corvex_test::detail::countedFree(p); }
