#pragma once
// The one way a graph or engine-configuration buffer is accepted: FlatBuffers' verifier with its
// default options, over exactly the given bytes, root without file identifier, at an address that
// is a multiple of 4.

#include "sdk/graph_schema/graph_generated.h"

#include <cstddef>
#include <cstdint>

namespace corvex_flatbuffers_sdk::flatbuffer_utilities {

// The verifier only asserts its size limit (it aborts, or with NDEBUG accepts the span unchecked),
// so sizes at or above it are rejected here, before a verifier exists.
inline constexpr std::size_t VERIFIER_SIZE_LIMIT = FLATBUFFERS_MAX_BUFFER_SIZE;

// FlatBuffers reads offsets and scalars with typed loads, and its verifier checks their alignment
// relative to the buffer's first byte only: a buffer that starts elsewhere than at a multiple of 4
// would verify and then be read misaligned, so it is refused before anything reads it.
inline constexpr std::size_t BUFFER_ALIGNMENT = alignof(flatbuffers::uoffset_t);

template <typename Root>
[[nodiscard]] inline bool verifyBuffer(const std::uint8_t* data, std::size_t size) noexcept {
    if (data == nullptr || reinterpret_cast<std::uintptr_t>(data) % BUFFER_ALIGNMENT != 0) return false;
    if (size >= VERIFIER_SIZE_LIMIT) return false;
    flatbuffers::Verifier verifier(data, size, flatbuffers::Verifier::Options{});
    return verifier.VerifyBuffer<Root>(nullptr);
}

[[nodiscard]] inline bool verifyGraphBuffer(const std::uint8_t* data, std::size_t size) noexcept {
    return verifyBuffer<data_objects::Graph>(data, size);
}

[[nodiscard]] inline bool verifyEngineConfigBuffer(const std::uint8_t* data, std::size_t size) noexcept {
    return verifyBuffer<data_objects::EngineConfig>(data, size);
}

}  // namespace corvex_flatbuffers_sdk::flatbuffer_utilities
