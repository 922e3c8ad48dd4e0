#pragma once

// Attention work model: the flops of forward and backward attention are proportional to the
// number of (query, key) pairs that the mask leaves visible, a band around a diagonal.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "sdk/heuristics/work_models.hpp"

namespace corvex_plugin_sdk::heuristics::detail {

// Number of keys each query row can attend to, and whether keys and values come from a page cache.
struct KeyExtent {
  std::int64_t keys;
  bool kPaged;
  bool vPaged;
};

// Exact arithmetic for the band: sums of three 64-bit values and counts up to 2^126 fit.
__extension__ typedef __int128 WideInt;

// Visible (query, key) pairs. Row r sees the keys from max(0, r + offset - left + 1) (0 without a
// left bound) to min(sk - 1, r + offset + right) (sk - 1 without a right bound). Summed in closed
// form: the bounds switch between their clamped and their sliding form at most once each, so the
// rows split into at most three runs on which the per-row count is linear (slope -1, 0 or +1), and
// each run is an arithmetic series. No value when a row's r + offset, r + offset - left + 1 or
// r + offset + right leaves the 64-bit range, or when the total does not fit in 64 bits.
inline std::optional<std::int64_t> bandPairs(std::int64_t sq, std::int64_t sk, std::int64_t offset,
                                             std::optional<std::int64_t> left,
                                             std::optional<std::int64_t> right) noexcept {
  if (sq <= 0) return std::int64_t{0};
  const WideInt rows = sq;
  if (left || right) {
    // Each sum grows with r, so the first and the last row bound it.
    const auto fits = [](WideInt x) {
      return x >= std::numeric_limits<std::int64_t>::min() && x <= std::numeric_limits<std::int64_t>::max();
    };
    for (const WideInt r : {WideInt{0}, rows - 1}) {
      const WideInt diagonal = r + offset;
      if (!fits(diagonal)) return std::nullopt;
      if (left && (!fits(diagonal - *left) || !fits(diagonal - *left + 1))) return std::nullopt;
      if (right && !fits(diagonal + *right)) return std::nullopt;
    }
  }
  // Without keys every row is empty: hi <= sk - 1 < 0 <= lo.
  if (sk <= 0) return std::int64_t{0};
  const WideInt lastKey = WideInt{sk} - 1;
  // lo(r) = r + loShift from row loSwitch on, 0 before; hi(r) = r + hiShift before row hiSwitch,
  // lastKey from it on.
  const WideInt loShift = left ? WideInt{offset} - *left + 1 : 0;
  const WideInt hiShift = right ? WideInt{offset} + *right : 0;
  const WideInt loSwitch = left ? -loShift : rows;
  const WideInt hiSwitch = right ? lastKey - hiShift : 0;

  WideInt cuts[4] = {0, std::clamp<WideInt>(loSwitch, 0, rows), std::clamp<WideInt>(hiSwitch, 0, rows), rows};
  if (cuts[1] > cuts[2]) std::swap(cuts[1], cuts[2]);

  WideInt total = 0;
  for (int i = 0; i < 3; ++i) {
    const WideInt begin = cuts[i], end = cuts[i + 1];  // rows [begin, end)
    if (begin >= end) continue;
    const bool loSlides = begin >= loSwitch;
    const bool hiSlides = begin < hiSwitch;
    // count(r) = base + slope * r on this run; only the rows where it is positive add.
    const int slope = (hiSlides ? 1 : 0) - (loSlides ? 1 : 0);
    const WideInt base = (hiSlides ? hiShift : lastKey) - (loSlides ? loShift : 0) + 1;
    WideInt first = begin, last = end - 1;
    if (slope == 1) first = std::max(first, 1 - base);
    if (slope == -1) last = std::min(last, base - 1);
    if (slope == 0 && base <= 0) continue;
    if (first > last) continue;
    const WideInt n = last - first + 1;
    const WideInt countFirst = base + slope * first;
    const WideInt countLast = base + slope * last;
    // Each count is at most sk and n at most sq, so this stays below 2^127.
    total += n * (countFirst + countLast) / 2;
  }
  if (total > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

// The key count of a dense (unpaged) key tensor [B, H_kv, S_kv, D].
template <class Table>
std::optional<KeyExtent> denseKeys(const TensorIndex& tensors, const Table& table) noexcept {
  const auto* k = findTensor(tensors, table.k());
  if (!isModelTensor(k, 4) || rankOf(*k) != 4) return std::nullopt;
  return KeyExtent{dimAt(*k, 2), false, false};
}

inline std::optional<KeyExtent> keyExtent(const TensorIndex& tensors, const schema::SdpaAttributes& table) noexcept {
  const std::optional<std::int64_t> pageTableK = table.page_table_k();
  const std::optional<std::int64_t> pageTableV = table.page_table_v();
  if (!pageTableK && !pageTableV) return denseKeys(tensors, table);

  // Keys a page cache can hold: pages per sequence [.., .., P[2]] times page size [.., .., C[2], ..].
  const auto pagedCapacity = [&tensors](std::int64_t pageTableUid,
                                        std::int64_t cacheUid) -> std::optional<std::int64_t> {
    const auto* pages = modelTensor(tensors, pageTableUid, 3);
    const auto* cache = modelTensor(tensors, cacheUid, 4);
    if (pages == nullptr || cache == nullptr) return std::nullopt;
    std::int64_t capacity = 0;
    if (__builtin_mul_overflow(dimAt(*pages, 2), dimAt(*cache, 2), &capacity)) return std::nullopt;
    return capacity;
  };
  const auto lastDim = [&tensors](std::int64_t uid) -> std::optional<std::int64_t> {
    const auto* tensor = modelTensor(tensors, uid, 1);
    if (tensor == nullptr) return std::nullopt;
    return dimFromEnd(*tensor, 1);
  };

  const bool kPaged = pageTableK.has_value();
  const bool vPaged = pageTableV.has_value();
  std::optional<std::int64_t> capK, capV;
  if (kPaged && !(capK = pagedCapacity(*pageTableK, table.k()))) return std::nullopt;
  if (vPaged && !(capV = pagedCapacity(*pageTableV, table.v()))) return std::nullopt;

  std::optional<std::int64_t> keys;
  if (const std::optional<std::int32_t> maxSeqLenKv = table.max_seq_len_kv()) {
    keys = *maxSeqLenKv;
  } else if (kPaged && vPaged) {
    if (const std::optional<std::int64_t> mask = table.attn_mask()) {
      keys = lastDim(*mask);
    } else if (const std::optional<std::int64_t> rngDump = table.rng_dump()) {
      keys = lastDim(*rngDump);
    } else {
      keys = std::min(*capK, *capV);
    }
  } else {
    const auto* dense = findTensor(tensors, kPaged ? table.v() : table.k());
    if (isModelTensor(dense, 4) && rankOf(*dense) == 4) keys = dimAt(*dense, 2);
  }
  if (!keys || *keys < 1) return std::nullopt;
  if ((kPaged && *keys > *capK) || (vPaged && *keys > *capV)) return std::nullopt;

  for (const auto& [paged, uid] : {std::pair{kPaged, table.k()}, std::pair{vPaged, table.v()}}) {
    if (paged) continue;
    const auto* tensor = modelTensor(tensors, uid, 4);
    if (tensor == nullptr || dimAt(*tensor, 2) != *keys) return std::nullopt;
  }
  return KeyExtent{*keys, kPaged, vPaged};
}

// q [B, H, Sq, D], k [B, H_kv, S_kv, D], v [B, H_kv, S_kv, Dv], o [B, H, Sq, Dv]; a paged side's
// tensor is a page cache whose batch and sequence dims are not compared.
template <class Table>
std::optional<double> attentionFlops(const TensorIndex& tensors, const Table& table,
                                     const std::optional<KeyExtent>& extent) noexcept {
  const auto* q = findTensor(tensors, table.q());
  if (q == nullptr || !extent) return std::nullopt;
  const auto* k = findTensor(tensors, table.k());
  const auto* v = findTensor(tensors, table.v());
  const auto* o = findTensor(tensors, table.o());
  for (const auto* tensor : {q, k, v, o}) {
    if (!isFloatingModelTensor(tensor, 4) || rankOf(*tensor) != 4) return std::nullopt;
  }
  const std::int64_t keys = extent->keys;
  if (keys <= 0) return std::nullopt;
  const std::int64_t batch = dimAt(*q, 0), heads = dimAt(*q, 1), sq = dimAt(*q, 2), width = dimAt(*q, 3);
  if (!extent->kPaged && (dimAt(*k, 0) != batch || dimAt(*k, 2) != keys)) return std::nullopt;
  if (!extent->vPaged && (dimAt(*v, 0) != batch || dimAt(*v, 2) != keys)) return std::nullopt;
  if (dimAt(*k, 1) != dimAt(*v, 1) || heads % dimAt(*k, 1) != 0) return std::nullopt;
  if (dimAt(*o, 0) != batch || dimAt(*o, 1) != heads || dimAt(*o, 2) != sq) return std::nullopt;
  if (dimAt(*k, 3) != width || dimAt(*o, 3) != dimAt(*v, 3)) return std::nullopt;
  const std::int64_t valueWidth = dimAt(*v, 3);

  // -1 stands for "no bound"; a left bound counts the diagonal key, so 0 is meaningless.
  std::optional<std::int64_t> left = table.left_bound();
  std::optional<std::int64_t> right = table.right_bound();
  if (left && *left != -1 && *left < 1) return std::nullopt;
  if (right && *right < -1) return std::nullopt;
  if (left == -1) left.reset();
  if (right == -1) right.reset();
  const bool causal = table.causal_mask();
  const bool causalBottomRight = table.causal_mask_bottom_right();
  if (causal && causalBottomRight) return std::nullopt;
  if (!right && (causal || causalBottomRight)) right = 0;
  // Both dims are at least 1, so the difference cannot overflow.
  const bool bottomRight = causalBottomRight || static_cast<std::int8_t>(table.diagonal_alignment()) == 1;
  const std::int64_t offset = bottomRight ? keys - sq : 0;

  const std::optional<std::int64_t> pairs = bandPairs(sq, keys, offset, left, right);
  if (!pairs) return std::nullopt;
  // Two positive 64-bit widths always sum exactly in 64 unsigned bits.
  const double widths = static_cast<double>(static_cast<std::uint64_t>(width) + static_cast<std::uint64_t>(valueWidth));
  return widths * (static_cast<double>(*pairs) * (static_cast<double>(heads) * (2.0 * static_cast<double>(batch))));
}

template <>
inline std::optional<double> flopsOf<schema::SdpaAttributes>(const TensorIndex& tensors,
                                                            const schema::SdpaAttributes* table) noexcept {
  if (table == nullptr) return std::nullopt;
  return attentionFlops(tensors, *table, keyExtent(tensors, *table));
}

// The backward pass recomputes the scores and forms four more products: 2.5 times the forward work.
template <>
inline std::optional<double> flopsOf<schema::SdpaBackwardAttributes>(
    const TensorIndex& tensors, const schema::SdpaBackwardAttributes* table) noexcept {
  if (table == nullptr) return std::nullopt;
  const std::optional<double> forward = attentionFlops(tensors, *table, denseKeys(tensors, *table));
  if (!forward) return std::nullopt;
  return 2.5 * *forward;
}

}  // namespace corvex_plugin_sdk::heuristics::detail
