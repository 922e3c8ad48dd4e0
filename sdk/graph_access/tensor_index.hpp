#pragma once
// Finds a tensor of a verified graph by uid: the first tensor in list order with that uid, a tensor
// without a uid field counting as uid 0. Large lists get an index built once (a table by uid when
// the uids are dense, else a hash table), so that resolving every reference of a graph stays linear
// in its size; short lists are scanned, which is cheaper than building the index.

#include "sdk/graph_schema/graph_generated.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvex_flatbuffers_sdk::flatbuffer_utilities {

class TensorIndex {
public:
    using TensorList = flatbuffers::Vector<flatbuffers::Offset<data_objects::TensorAttributes>>;

    static constexpr flatbuffers::uoffset_t NOT_FOUND = std::numeric_limits<flatbuffers::uoffset_t>::max();
    // Below this many tensors a lookup scans the list: measured faster than building the index.
    static constexpr flatbuffers::uoffset_t SCAN_LIMIT = 24;

    // Over a tensor list, which may be null (no tensors); the list is borrowed.
    explicit TensorIndex(const TensorList* tensors) : tensors_(tensors) {
        if (tensors == nullptr || tensors->size() < SCAN_LIMIT) return;
        const flatbuffers::uoffset_t n = tensors->size();
        std::int64_t low = std::numeric_limits<std::int64_t>::max();
        std::int64_t high = std::numeric_limits<std::int64_t>::min();
        for (const data_objects::TensorAttributes* tensor : *tensors) {
            low = std::min(low, tensor->uid());
            high = std::max(high, tensor->uid());
        }
        // Uids within a range of at most twice the list's length (the usual numbering, in any
        // order) index a table by uid - low: a quarter of the hash table's memory, and tensors that
        // are near in uid stay near in memory.
        const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
        if (span < std::uint64_t{2} * n) {
            low_ = low;
            direct_.assign(span + 1, NOT_FOUND);
            for (flatbuffers::uoffset_t i = 0; i < n; ++i) {
                flatbuffers::uoffset_t& position = direct_[offsetOf(tensors->Get(i)->uid())];
                if (position == NOT_FOUND) position = i;  // an earlier tensor with this uid wins
            }
            return;
        }
        // At most half full, so that a probe run stays short.
        const std::size_t capacity = std::bit_ceil(std::size_t{2} * n);
        shift_ = 64 - std::countr_zero(capacity);
        slots_.assign(capacity, Slot{0, NOT_FOUND});
        for (flatbuffers::uoffset_t i = 0; i < n; ++i) {
            const std::int64_t uid = tensors->Get(i)->uid();
            for (std::size_t s = home(uid);; s = (s + 1) & (capacity - 1)) {
                if (slots_[s].position == NOT_FOUND) {
                    slots_[s] = Slot{uid, i};
                    break;
                }
                if (slots_[s].uid == uid) break;  // an earlier tensor has this uid and wins
            }
        }
    }

    // Over a graph's tensors; implicit so that a function taking an index can be handed a graph.
    TensorIndex(const data_objects::Graph& graph) : TensorIndex(graph.tensors()) {}  // NOLINT

    // Position of the first tensor with the uid, or NOT_FOUND.
    flatbuffers::uoffset_t find(std::int64_t uid) const noexcept {
        if (!direct_.empty()) return offsetOf(uid) < direct_.size() ? direct_[offsetOf(uid)] : NOT_FOUND;
        return slots_.empty() ? scan(uid) : probe(uid);
    }

    // The first tensor with the uid, or null.
    const data_objects::TensorAttributes* tensor(std::int64_t uid) const noexcept {
        const flatbuffers::uoffset_t position = find(uid);
        return position != NOT_FOUND ? tensors_->Get(position) : nullptr;
    }

    const TensorList* tensors() const noexcept { return tensors_; }

private:
    struct Slot {
        std::int64_t uid;
        flatbuffers::uoffset_t position;  // NOT_FOUND: a free slot
    };

    std::uint64_t offsetOf(std::int64_t uid) const noexcept {
        return static_cast<std::uint64_t>(uid) - static_cast<std::uint64_t>(low_);
    }

    flatbuffers::uoffset_t scan(std::int64_t uid) const noexcept {
        const flatbuffers::uoffset_t n = tensors_ != nullptr ? tensors_->size() : 0;
        for (flatbuffers::uoffset_t i = 0; i < n; ++i) {
            if (tensors_->Get(i)->uid() == uid) return i;
        }
        return NOT_FOUND;
    }

    flatbuffers::uoffset_t probe(std::int64_t uid) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = home(uid);; s = (s + 1) & mask) {
            const Slot& slot = slots_[s];
            if (slot.position == NOT_FOUND || slot.uid == uid) return slot.position;
        }
    }

    // Fibonacci hashing: spreads consecutive and strided uids over the table.
    std::size_t home(std::int64_t uid) const noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(uid) * 0x9e3779b97f4a7c15ULL) >> shift_);
    }

    const TensorList* tensors_;
    // At most one of the two is filled; with neither, lookups scan.
    std::vector<flatbuffers::uoffset_t> direct_;  // position by uid - low_
    std::int64_t low_ = 0;
    std::vector<Slot> slots_;
    int shift_ = 64;
};

}  // namespace corvex_flatbuffers_sdk::flatbuffer_utilities
