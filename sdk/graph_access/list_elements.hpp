#pragma once
// Elements of scalar lists of a verified buffer, read without assuming their alignment.
// FlatBuffers' verifier checks a vector's length field for 4-byte alignment only, and checks it
// relative to the buffer's start, so the elements of a verified [long] list may sit at an address
// that is 4 mod 8. Vector::Get and the vector's iterators load them as typed 8-byte values, which is
// undefined there; these copy the bytes out instead (the same single load on x86-64). Every reader
// of a [long] list goes through them.

#include "sdk/graph_schema/graph_generated.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace corvex_flatbuffers_sdk::flatbuffer_utilities {

namespace detail {

template <typename T>
T loadScalar(const std::uint8_t* at) noexcept {
    static_assert(std::is_arithmetic_v<T>);
    T value;
    std::memcpy(&value, at, sizeof value);
    return flatbuffers::EndianScalar(value);
}

}  // namespace detail

// Element i (below list.size()) of a scalar list.
template <typename T>
[[nodiscard]] T listElement(const flatbuffers::Vector<T>& list, flatbuffers::uoffset_t i) noexcept {
    return detail::loadScalar<T>(list.Data() + std::size_t{i} * sizeof(T));
}

// The elements of a scalar list in order, for range-for; an absent (null) list has none.
template <typename T>
class ListElements {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;

        Iterator() noexcept = default;
        explicit Iterator(const std::uint8_t* at) noexcept : at_(at) {}
        T operator*() const noexcept { return detail::loadScalar<T>(at_); }
        Iterator& operator++() noexcept {
            at_ += sizeof(T);
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        const std::uint8_t* at_ = nullptr;
    };

    explicit ListElements(const flatbuffers::Vector<T>* list) noexcept
        : begin_(list != nullptr ? list->Data() : nullptr),
          end_(list != nullptr ? list->Data() + std::size_t{list->size()} * sizeof(T) : nullptr) {}

    Iterator begin() const noexcept { return Iterator(begin_); }
    Iterator end() const noexcept { return Iterator(end_); }

private:
    const std::uint8_t* begin_;
    const std::uint8_t* end_;
};

template <typename T>
[[nodiscard]] ListElements<T> listElements(const flatbuffers::Vector<T>* list) noexcept {
    return ListElements<T>(list);
}

}  // namespace corvex_flatbuffers_sdk::flatbuffer_utilities
