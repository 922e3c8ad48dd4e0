#pragma once
// Finds a tensor of a verified graph by uid: the first tensor in list order with that uid, a tensor
// without a uid field counting as uid 0. Large lists get an index built once (a table by uid when
// the uids are dense, else a list sorted by uid), so that resolving every reference of a graph
// costs about linear time in its size; short lists are scanned, cheaper than building the index.

#include "sdk/graph_schema/graph_generated.h"

#include <algorithm>
#include <compare>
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
        scanned_ = false;
        const flatbuffers::uoffset_t n = tensors->size();
        std::int64_t low = std::numeric_limits<std::int64_t>::max();
        std::int64_t high = std::numeric_limits<std::int64_t>::min();
        for (const data_objects::TensorAttributes* tensor : *tensors) {
            low = std::min(low, tensor->uid());
            high = std::max(high, tensor->uid());
        }
        // Uids within a range of at most twice the list's length (the usual numbering, in any
        // order) index a table by uid - low: one load a lookup.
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
        // Other uids (sparse, or chosen to collide under any fixed hash) go into a list sorted by
        // uid, searched by bisection: a bound that no choice of uids can spoil.
        sorted_.reserve(n);
        for (flatbuffers::uoffset_t i = 0; i < n; ++i) sorted_.push_back(Entry{tensors->Get(i)->uid(), i});
        std::sort(sorted_.begin(), sorted_.end());
        // Of equal uids the earliest tensor, now first, wins.
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end(),
                                  [](const Entry& a, const Entry& b) { return a.uid == b.uid; }),
                      sorted_.end());
    }

    // Over a graph's tensors. Explicit: building an index walks a long list and allocates, so a
    // caller builds one per graph and passes it on.
    explicit TensorIndex(const data_objects::Graph& graph) : TensorIndex(graph.tensors()) {}

    // Position of the first tensor with the uid, or NOT_FOUND.
    flatbuffers::uoffset_t find(std::int64_t uid) const noexcept {
        if (scanned_) return scan(uid);
        if (!direct_.empty()) return offsetOf(uid) < direct_.size() ? direct_[offsetOf(uid)] : NOT_FOUND;
        return search(uid);
    }

    // The first tensor with the uid, or null.
    const data_objects::TensorAttributes* tensor(std::int64_t uid) const noexcept {
        const flatbuffers::uoffset_t position = find(uid);
        return position != NOT_FOUND ? tensors_->Get(position) : nullptr;
    }

    const TensorList* tensors() const noexcept { return tensors_; }

private:
    struct Entry {
        std::int64_t uid;
        flatbuffers::uoffset_t position;
        friend auto operator<=>(const Entry&, const Entry&) = default;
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

    flatbuffers::uoffset_t search(std::int64_t uid) const noexcept {
        const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), uid,
                                         [](const Entry& e, std::int64_t u) { return e.uid < u; });
        return at != sorted_.end() && at->uid == uid ? at->position : NOT_FOUND;
    }

    const TensorList* tensors_;
    bool scanned_ = true;  // a short or absent list: lookups scan it
    // When not scanned, exactly one of the two is filled.
    std::vector<flatbuffers::uoffset_t> direct_;  // position by uid - low_
    std::int64_t low_ = 0;
    std::vector<Entry> sorted_;  // by uid, then position; one entry per uid
};

}  // namespace corvex_flatbuffers_sdk::flatbuffer_utilities
