#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvex_fuzz {

// A result that the library must never give: libFuzzer and the replayer both report the abort.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// Keeps a read that nothing else uses from being optimised away.
template <typename T>
void keep(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

// Runs `read` over the input as handed over (libFuzzer and the replayer allocate it, so it is
// 16-byte aligned) and over a copy that starts at 4 mod 8. The verifier checks alignment relative
// to the buffer's start, so a buffer that verifies at a 4-byte-aligned address may hold 8-byte list
// elements at addresses that are 4 mod 8. (A start that is not 4-byte aligned is refused before
// anything reads it.) Both copies end where their allocation ends, so a read past the input is
// still caught.
template <typename Read>
void atBothAlignments(const std::uint8_t* data, std::size_t size, Read read) {
    read(data, size);
    const auto shifted = std::make_unique<std::uint8_t[]>(size + 4);
    if (size != 0) std::memcpy(shifted.get() + 4, data, size);
    read(shifted.get() + 4, size);
}

}  // namespace corvex_fuzz
