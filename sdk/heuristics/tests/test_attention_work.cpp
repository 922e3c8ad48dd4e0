/*
 * Tests of the attention work model. The closed-form band count bandPairs is checked against a
 * per-row reference sum on every small case, near the 64-bit limits and at huge lengths. flopsOf
 * and attentionFlops are tested on forward and backward attention nodes built in a TestGraph, over
 * masks, windows, alignments, grouped heads and broken shapes. keyExtent is tested on dense and
 * paged key/value caches. Each node test uses uids 1 to 4 as q, k, v and o through attentionTable
 * and expects 2 x B x H x pairs x (D + Dv) flops, with the backward pass at 2.5 times that.
 */
#include "sdk/heuristics/attention_work.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/heuristics/tests/work_test_graph.hpp"

namespace {

using namespace corvex_plugin_sdk::heuristics::detail;
using corvex_heuristics_test::attentionTable;
using work_test::DimList;
using work_test::TestGraph;
using work_test::UINT8;
namespace schema = corvex_flatbuffers_sdk::data_objects;

using Dims64 = std::vector<std::int64_t>;
using Bound = std::optional<std::int64_t>;

constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();

// The band sum written as the definition reads, one row at a time, in signed 64-bit arithmetic:
// no value as soon as a bound sum or the total overflows.
std::optional<std::int64_t> perRowPairs(std::int64_t sq, std::int64_t sk, std::int64_t offset, Bound left,
                                        Bound right) {
  // Row r keeps keys lo..hi around its diagonal r + offset. An absent bound leaves that side at
  // the key range, so a row with no bounds keeps all sk keys.
  std::int64_t total = 0;
  for (std::int64_t r = 0; r < sq; ++r) {
    std::int64_t diagonal = 0, lo = 0, hi = sk - 1;
    // The diagonal is only needed when a bound is given. Without bounds no offset sum is formed,
    // so an extreme offset cannot overflow.
    if ((left || right) && __builtin_add_overflow(r, offset, &diagonal)) return std::nullopt;
    // lo = diagonal - left + 1, so left 1 keeps only the diagonal. For example, sq 3, sk 7, offset
    // 0, left 4, right 0 gives rows of 1, 2 and 3 keys, 6 in all.
    if (left && (__builtin_sub_overflow(diagonal, *left, &lo) || __builtin_add_overflow(lo, 1, &lo))) {
      return std::nullopt;
    }
    if (right && __builtin_add_overflow(diagonal, *right, &hi)) return std::nullopt;
    // Clamping to the keys makes a row empty when sk is zero or negative (hi is then below 0) and
    // when the band misses the keys. A non-positive sq never enters the loop and gives 0.
    lo = std::max<std::int64_t>(0, lo);
    hi = std::min<std::int64_t>(sk - 1, hi);
    // Empty rows add nothing; an overflowing total gives no value, as bandPairs must.
    if (hi >= lo && __builtin_add_overflow(total, hi - lo + 1, &total)) return std::nullopt;
  }
  return total;
}

// The failing case as text for the failure messages.
std::string describe(std::int64_t sq, std::int64_t sk, std::int64_t offset, Bound left, Bound right) {
  const auto bound = [](Bound b) { return b ? std::to_string(*b) : std::string("none"); };
  return "sq=" + std::to_string(sq) + " sk=" + std::to_string(sk) + " offset=" + std::to_string(offset) +
         " left=" + bound(left) + " right=" + bound(right);
}

// Every combination of small lengths, offsets and bounds (legal or not) against the per-row sum.
// The range covers every order of the two switch rows relative to each other and to the first and
// last row, empty and full runs, and bands that miss the keys entirely.
TEST(BandPairs, ClosedFormEqualsPerRowSumOnEverySmallCase) {
  // Each bound list starts with no bound and includes zero and negative values that are illegal
  // for a node; bandPairs must still agree with the reference there.
  std::vector<Bound> lefts = {std::nullopt}, rights = {std::nullopt};
  for (std::int64_t b = -2; b <= 12; ++b) lefts.push_back(b);
  for (std::int64_t b = -3; b <= 12; ++b) rights.push_back(b);
  // Every mismatch is counted, but only the first five are printed.
  int failures = 0;
  for (std::int64_t sq = -1; sq <= 10; ++sq)
    for (std::int64_t sk = -1; sk <= 10; ++sk)
      for (std::int64_t offset = -13; offset <= 13; ++offset)
        for (const Bound& left : lefts)
          for (const Bound& right : rights) {
            const auto expected = perRowPairs(sq, sk, offset, left, right);
            if (bandPairs(sq, sk, offset, left, right) != expected && ++failures <= 5) {
              ADD_FAILURE() << describe(sq, sk, offset, left, right) << " expected " << *expected;
            }
          }
  EXPECT_EQ(failures, 0);
}

// Few rows, but offsets, bounds and key counts at the ends of the 64-bit range, where
// r + offset - left + 1 and r + offset + right leave it.
TEST(BandPairs, ClosedFormEqualsPerRowSumNearTheLimits) {
  // big is 2^62, so sums of two such values already reach the sign bit.
  const std::int64_t big = std::int64_t{1} << 62;
  const std::vector<std::int64_t> rowCounts = {1, 2, 3, 5};
  const std::vector<std::int64_t> keyCounts = {1, 2, 7, big, MAX64};
  const std::vector<std::int64_t> offsets = {MIN64, -big, -5, 0, 5, big, MAX64};
  const std::vector<Bound> bounds = {std::nullopt, MIN64, -5, -1, 0, 1, 3, big, MAX64};
  for (const std::int64_t sq : rowCounts)
    for (const std::int64_t sk : keyCounts)
      for (const std::int64_t offset : offsets)
        for (const Bound& left : bounds)
          for (const Bound& right : bounds) {
            // ASSERT stops at the first mismatch, since the cases around it would likely fail the
            // same way.
            ASSERT_EQ(bandPairs(sq, sk, offset, left, right), perRowPairs(sq, sk, offset, left, right))
                << describe(sq, sk, offset, left, right);
          }
}

// Lengths a per-row loop could not finish: checked against the series they sum to, or overflow.
TEST(BandPairs, HugeLengthsInConstantTime) {
  const std::int64_t n31 = std::int64_t{1} << 31, n33 = std::int64_t{1} << 33, n50 = std::int64_t{1} << 50,
                     n62 = std::int64_t{1} << 62;
  // With right 0 and no left bound, row r keeps r + 1 keys, so the sum is n(n+1)/2. For 2^31 that
  // fits in 64 bits.
  EXPECT_EQ(bandPairs(n31, n31, 0, std::nullopt, 0), n31 / 2 * (n31 + 1));
  // For 2^33, n(n+1)/2 is about 2^65, which overflows to no value.
  EXPECT_EQ(bandPairs(n33, n33, 0, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(bandPairs(n33, n33, 0, std::nullopt, std::nullopt), std::nullopt);
  // The first 128 rows keep 1..128 keys (8256 in all); every later row keeps a full window of 128.
  EXPECT_EQ(bandPairs(n50, n50, 0, 128, 0), 128 * 129 / 2 + (n50 - 128) * 128);
  EXPECT_EQ(bandPairs(n50, n50, 0, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(bandPairs(n62, 1, 0, std::nullopt, std::nullopt), n62);
  // With two keys, row 0 keeps one and each of the other n62 - 2 rows keeps two.
  EXPECT_EQ(bandPairs(n62 - 1, 2, 0, std::nullopt, 0), 1 + 2 * (n62 - 2));
  // 2^62 rows x 2 keys is 2^63, one past the signed range.
  EXPECT_EQ(bandPairs(n62, 2, 0, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(bandPairs(MAX64, 1, 0, std::nullopt, std::nullopt), MAX64);
  // With offset MIN64, every diagonal r + MIN64 is negative, so hi stays below 0 on every row and
  // the sum is 0.
  EXPECT_EQ(bandPairs(MAX64, MAX64, MIN64, std::nullopt, 0), 0);
  // left 1 and right 0 keep only the diagonal, which lies inside the MAX64 keys on every row: one
  // pair per row.
  EXPECT_EQ(bandPairs(MAX64, MAX64, 0, 1, 0), MAX64);
}

TEST(BandPairs, EmptyCases) {
  EXPECT_EQ(bandPairs(0, 5, 0, std::nullopt, std::nullopt), 0);
  EXPECT_EQ(bandPairs(-3, 5, 0, std::nullopt, std::nullopt), 0);
  EXPECT_EQ(bandPairs(4, 0, 0, std::nullopt, std::nullopt), 0);
  // With offset -10 and right 2, hi = r - 8 is negative for all four rows.
  EXPECT_EQ(bandPairs(4, 5, -10, std::nullopt, 2), 0);
}

// One attention node over q [B, H, Sq, D], k [B, Hkv, Sk, D], v [B, Hkv, Sk, Dv], o [B, H, Sq, Dv].
struct Shapes {
  DimList q, k, v, o;
};

// B 1, H 2, Hkv 1, D 3, Dv 5, so flops are 2 x 1 x 2 x pairs x 8 = 32 x pairs.
Shapes shapes(std::int64_t sq, std::int64_t sk) {
  return {Dims64{1, 2, sq, 3}, Dims64{1, 1, sk, 3}, Dims64{1, 1, sk, 5}, Dims64{1, 2, sq, 5}};
}

// kDataType lets a test give only k another data type; the node is always the last one added.
template <class NativeTable>
std::optional<double> attention(const Shapes& s, const NativeTable& table, std::int8_t kDataType = 1) {
  TestGraph g;
  g.tensor(1, s.q).tensor(2, s.k, kDataType).tensor(3, s.v).tensor(4, s.o).node(table);
  return flopsOf(g.index(), &g.template table<typename NativeTable::TableType>());
}

struct MaskCase {
  std::string name;
  std::int64_t sq, sk;
  bool causal, causalBottomRight;
  std::int8_t alignment;
  Bound left, right;
  // No value here means the node must give no flops.
  std::optional<std::int64_t> pairs;  // counted by hand
};

// Masks, windows, offsets and both diagonal alignments; flops are 2 x B x H x pairs x (D + Dv) =
// 32 x pairs for these shapes, and the backward pass 2.5 times that.
TEST(AttentionFlops, MaskAndWindowTable) {
  // The bottom-right cases shift the diagonal by sk - sq. With 3 queries and 7 keys, causal row 0
  // keeps 5 keys. With 4 queries and 2 keys the shift is -2, so rows get 0, 1, 2 and 1 keys. A
  // bound of -1 acts as no bound. A causal mask keeps a given right bound instead of replacing it.
  const std::vector<MaskCase> cases = {
      {"no mask", 3, 7, false, false, 0, {}, {}, 21},
      {"causal, square", 4, 4, true, false, 0, {}, {}, 10},
      {"causal, more queries than keys", 5, 3, true, false, 0, {}, {}, 1 + 2 + 3 + 3 + 3},
      {"causal keeps a given right bound", 3, 7, true, false, 0, {}, 2, 3 + 4 + 5},
      {"causal, explicit no-bounds", 5, 5, true, false, 0, -1, -1, 15},
      {"bottom-right causal", 3, 7, false, true, 0, {}, {}, 5 + 6 + 7},
      {"bottom-right causal, diagonal only", 5, 3, false, true, 0, 1, {}, 3},
      {"bottom-right causal, window 3", 4, 8, false, true, 0, 3, {}, 12},
      {"bottom-right alignment alone", 3, 7, false, false, 1, {}, {}, 21},
      {"bottom-right alignment, right 0", 3, 7, false, false, 1, {}, 0, 18},
      {"bottom-right alignment, window 2", 3, 7, false, false, 1, 2, 0, 6},
      {"bottom-right alignment, keys before queries", 4, 2, false, false, 1, 1, 1, 0 + 1 + 2 + 1},
      {"top-left window 4", 3, 7, false, false, 0, 4, 0, 1 + 2 + 3},
      {"sliding window both sides", 6, 6, false, false, 0, 2, 1, 2 + 3 + 3 + 3 + 3 + 2},
      {"alignment 2 is top-left", 3, 7, false, false, 2, {}, 0, 1 + 2 + 3},
      {"left bound 0", 3, 7, false, false, 0, 0, {}, std::nullopt},
      {"left bound -5", 3, 7, false, false, 0, -5, {}, std::nullopt},
      {"right bound -2", 3, 7, false, false, 0, {}, -2, std::nullopt},
      {"both causal flags", 3, 7, true, true, 0, {}, {}, std::nullopt},
      // r + offset + right and r + offset - left + 1 are 64-bit sums: a row past the range leaves no value.
      {"right bound reaches the 64-bit limit", 1, 7, false, false, 0, {}, MAX64, 7},
      {"right bound past the 64-bit limit", 3, 7, false, false, 0, {}, MAX64, std::nullopt},
      {"bottom-right, right bound past the limit", 1, 7, false, false, 1, {}, MAX64, std::nullopt},
      {"left bound reaches the 64-bit limit", 3, 2, false, false, 1, MAX64, {}, 6},
      {"left bound past the 64-bit limit", 5, 2, false, false, 1, MAX64, {}, std::nullopt},
  };
  // Forward and backward tables get the same mask fields, so each case checks both models against
  // one pair count.
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = attentionTable<schema::SdpaAttributesT>();
    auto backward = attentionTable<schema::SdpaBackwardAttributesT>();
    forward.causal_mask = backward.causal_mask = c.causal;
    forward.causal_mask_bottom_right = backward.causal_mask_bottom_right = c.causalBottomRight;
    forward.diagonal_alignment = backward.diagonal_alignment = static_cast<schema::DiagonalAlignment>(c.alignment);
    forward.left_bound = backward.left_bound = c.left;
    forward.right_bound = backward.right_bound = c.right;
    const Shapes s = shapes(c.sq, c.sk);
    const std::optional<double> expected =
        c.pairs ? std::optional<double>(32.0 * static_cast<double>(*c.pairs)) : std::nullopt;
    EXPECT_EQ(attention(s, forward), expected);
    EXPECT_EQ(attention(s, backward), expected ? std::optional<double>(2.5 * *expected) : std::nullopt);
  }
}

TEST(AttentionFlops, GroupedHeadsAndShapeChecks) {
  // B 2, H 8, Sq 3, D 16; two key/value heads, 7 keys, Dv 32: 2 x 2 x 8 x 21 x 48.
  const Shapes base = {Dims64{2, 8, 3, 16}, Dims64{2, 2, 7, 16}, Dims64{2, 2, 7, 32}, Dims64{2, 8, 3, 32}};
  const auto forward = attentionTable<schema::SdpaAttributesT>();
  // 2 x 2 x 8 x 21 x 48 = 32256; backward is 2.5 times that.
  EXPECT_EQ(attention(base, forward), 32256.0);
  EXPECT_EQ(attention(base, attentionTable<schema::SdpaBackwardAttributesT>()), 80640.0);
  auto leftFour = forward;
  leftFour.left_bound = 4, leftFour.right_bound = 0;
  // A top-left window with left 4 and right 0 over 3 rows keeps 1 + 2 + 3 = 6 pairs: 2 x 2 x 8 x 6
  // x 48.
  EXPECT_EQ(attention(base, leftFour), 9216.0);

  struct Broken {
    std::string name;
    Shapes shapes;
  };
  const std::vector<Broken> broken = {
      {"heads not a multiple of kv heads", {base.q, Dims64{2, 3, 7, 16}, Dims64{2, 3, 7, 32}, base.o}},
      {"k and v heads differ", {base.q, Dims64{2, 2, 7, 16}, Dims64{2, 4, 7, 32}, base.o}},
      {"k and v lengths differ", {base.q, base.k, Dims64{2, 2, 6, 32}, base.o}},
      {"k batch differs", {base.q, Dims64{1, 2, 7, 16}, base.v, base.o}},
      {"o width is not Dv", {base.q, base.k, base.v, Dims64{2, 8, 3, 16}}},
      {"o rows are not Sq", {base.q, base.k, base.v, Dims64{2, 8, 4, 32}}},
      {"k width is not D", {base.q, Dims64{2, 2, 7, 8}, base.v, base.o}},
      {"q of rank 5", {Dims64{2, 8, 3, 16, 1}, base.k, base.v, base.o}},
      {"q of rank 3", {Dims64{8, 3, 16}, base.k, base.v, base.o}},
      {"zero dim", {Dims64{2, 8, 0, 16}, base.k, base.v, Dims64{2, 8, 0, 32}}},
      {"o missing dims", {base.q, base.k, base.v, std::nullopt}},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    // Each inconsistent shape gives no value in both directions.
    EXPECT_EQ(attention(b.shapes, forward), std::nullopt);
    EXPECT_EQ(attention(b.shapes, attentionTable<schema::SdpaBackwardAttributesT>()), std::nullopt);
  }
  // A UINT8 key tensor gives no value even with valid shapes.
  EXPECT_EQ(attention(base, forward, UINT8), std::nullopt);

  TestGraph g;
  // A null table pointer gives no value instead of being dereferenced.
  EXPECT_EQ(flopsOf(g.index(), static_cast<const schema::SdpaAttributes*>(nullptr)), std::nullopt);
  EXPECT_EQ(flopsOf(g.index(), static_cast<const schema::SdpaBackwardAttributes*>(nullptr)), std::nullopt);
}

TEST(AttentionFlops, NoKeyExtentOrNoKeysGivesNoValue) {
  TestGraph g;
  const Shapes s = shapes(3, 7);
  g.tensor(1, s.q).tensor(2, s.k).tensor(3, s.v).tensor(4, s.o).node(attentionTable<schema::SdpaAttributesT>());
  const auto& table = g.table<schema::SdpaAttributes>();
  // With no key extent, or with zero keys, there is no value.
  EXPECT_EQ(attentionFlops(g.index(), table, std::nullopt), std::nullopt);
  EXPECT_EQ(attentionFlops(g.index(), table, KeyExtent{0, true, true}), std::nullopt);
  EXPECT_EQ(attentionFlops(g.index(), table, KeyExtent{7, false, false}), 32.0 * 21);
  // A paged side's tensor is a cache: its batch and length are not compared with the query.
  EXPECT_EQ(attentionFlops(g.index(), table, KeyExtent{2, true, true}), 32.0 * 6);
  // With one side dense, the dense tensor's length 7 must match the 2 keys, so there is no value.
  EXPECT_EQ(attentionFlops(g.index(), table, KeyExtent{2, true, false}), std::nullopt);
}

// Variable-length batches name their length tensors, but the work is estimated from the padded
// shapes: the length tensors are not read.
TEST(AttentionFlops, VariableLengthsUseThePaddedShapes) {
  // Uids 30 to 33 are not in the graph; the result still matches the padded 3 x 7 shapes.
  auto sdpa = attentionTable<schema::SdpaAttributesT>();
  sdpa.seq_len_q = 30, sdpa.seq_len_kv = 31, sdpa.cu_seq_len_q = 32, sdpa.cu_seq_len_kv = 33;
  auto backward = attentionTable<schema::SdpaBackwardAttributesT>();
  backward.seq_len_q = 30, backward.seq_len_kv = 31;
  const Shapes s = shapes(3, 7);
  EXPECT_EQ(attention(s, sdpa), 32.0 * 21);
  EXPECT_EQ(attention(s, backward), 2.5 * 32.0 * 21);
}

// Sequence lengths no per-row loop could sum: extraction answers at once, with no value where the
// pair count leaves 64 bits.
TEST(AttentionFlops, HugeSequenceLengths) {
  const std::int64_t n50 = std::int64_t{1} << 50;
  auto causal = attentionTable<schema::SdpaAttributesT>();
  causal.causal_mask = true;
  // A causal band over 2^50 rows has about 2^99 pairs, which overflows.
  EXPECT_EQ(attention(shapes(n50, n50), causal), std::nullopt);
  auto window = causal;
  window.left_bound = 4;
  // Window 4: the first rows keep 1 + 2 + 3 + 4 = 10 keys, then each later row keeps 4.
  EXPECT_EQ(attention(shapes(n50, n50), window), 32.0 * static_cast<double>(10 + (n50 - 4) * 4));
  auto bottomRight = attentionTable<schema::SdpaAttributesT>();
  bottomRight.causal_mask_bottom_right = true;
  bottomRight.left_bound = 1;
  const std::int64_t n62 = std::int64_t{1} << 62;
  // The bottom-right shift is 3 - 2^62, so only the last three rows meet a key, one each.
  EXPECT_EQ(attention(shapes(n62, 3), bottomRight), 32.0 * 3);
  // An unmasked 2^33 x 2^33 band is 2^66 pairs, so there is no value.
  EXPECT_EQ(attention(shapes(std::int64_t{1} << 33, std::int64_t{1} << 33),
                      attentionTable<schema::SdpaBackwardAttributesT>()),
            std::nullopt);
}

// Paged key/value caches: page table P [.., .., pages], cache C [pages total, heads, page size, width].
struct PagedCase {
  std::string name;
  std::optional<std::int64_t> pageTableK, pageTableV;
  std::optional<std::int32_t> maxSeqLenKv;
  std::optional<std::int64_t> attnMask, rngDump;
  DimList k, v;
  std::optional<std::int64_t> keys;  // the key count expected; no value: no flops
};

TEST(KeyExtent, PagedAndDenseKeyCounts) {
  const Dims64 denseK = {2, 2, 7, 16}, denseV = {2, 2, 7, 32};
  // Capacity is the page table's last dim times the cache's page size (dim 2).
  const Dims64 cacheK = {64, 2, 32, 16};  // capacity with table 10: 16 x 32 = 512
  const Dims64 cacheV = {64, 2, 32, 32};  // capacity with table 11: 8 x 32 = 256
  // The paged cases fix a precedence. max_seq_len_kv beats the mask, and the mask beats the rng
  // dump; each is read from the last dim of its tensor (100 and 50). A count above capacity gives
  // no value, and so does a named tensor missing from the graph. With both sides paged and no
  // count given, the smaller capacity, 256, is used.
  const std::vector<PagedCase> cases = {
      {"dense", {}, {}, {}, {}, {}, denseK, denseV, 7},
      {"dense ignores max_seq_len_kv", {}, {}, 300, {}, {}, denseK, denseV, 7},
      {"keys paged, count from v", 10, {}, {}, {}, {}, cacheK, denseV, 7},
      {"keys paged, max_seq_len_kv above capacity", 10, {}, 600, {}, {}, cacheK, denseV, std::nullopt},
      {"keys paged, max_seq_len_kv must match v", 10, {}, 300, {}, {}, cacheK, denseV, std::nullopt},
      {"keys paged, max_seq_len_kv 300", 10, {}, 300, {}, {}, cacheK, Dims64{2, 2, 300, 32}, 300},
      {"keys paged, max_seq_len_kv 0", 10, {}, 0, {}, {}, cacheK, denseV, std::nullopt},
      {"keys paged, v of rank 5", 10, {}, {}, {}, {}, cacheK, Dims64{2, 2, 7, 32, 1}, std::nullopt},
      {"values paged, count from k", {}, 11, {}, {}, {}, denseK, cacheV, 7},
      {"both paged, smaller capacity", 10, 11, {}, {}, {}, cacheK, cacheV, 256},
      {"both paged, from the mask", 10, 11, {}, 20, 21, cacheK, cacheV, 100},
      {"both paged, mask above capacity", 10, 11, {}, 22, {}, cacheK, cacheV, std::nullopt},
      {"both paged, from the rng dump", 10, 11, {}, {}, 21, cacheK, cacheV, 50},
      {"both paged, missing mask tensor", 10, 11, {}, 99, 21, cacheK, cacheV, std::nullopt},
      {"both paged, max_seq_len_kv wins", 10, 11, 40, 20, {}, cacheK, cacheV, 40},
      {"page table of rank 2", 12, {}, {}, {}, {}, cacheK, denseV, std::nullopt},
      {"page cache of rank 3", 10, {}, {}, {}, {}, Dims64{64, 2, 32}, denseV, std::nullopt},
      {"capacity beyond 64 bits", 13, {}, 5, {}, {}, Dims64{1, 1, std::int64_t{1} << 32, 16},
       Dims64{2, 2, 5, 32}, std::nullopt},
      {"missing page table", 98, {}, {}, {}, {}, cacheK, denseV, std::nullopt},
  };
  for (const PagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdpa = attentionTable<schema::SdpaAttributesT>();
    sdpa.page_table_k = c.pageTableK;
    sdpa.page_table_v = c.pageTableV;
    sdpa.max_seq_len_kv = c.maxSeqLenKv;
    sdpa.attn_mask = c.attnMask;
    sdpa.rng_dump = c.rngDump;
    TestGraph g;
    // q and o are fixed; uids 10 to 22 are page tables, a rank-2 table, a 2^32-page table, and
    // mask and rng-dump tensors with last dims 100, 50 and 600.
    g.tensor(1, Dims64{2, 8, 3, 16}).tensor(2, c.k).tensor(3, c.v).tensor(4, Dims64{2, 8, 3, 32});
    g.tensor(10, Dims64{2, 4, 16}).tensor(11, Dims64{2, 4, 8}).tensor(12, Dims64{2, 16});
    g.tensor(13, Dims64{1, 1, std::int64_t{1} << 32});
    g.tensor(20, Dims64{2, 1, 3, 100}).tensor(21, Dims64{2, 8, 3, 50}).tensor(22, Dims64{2, 1, 3, 600});
    g.node(sdpa);
    const auto& table = g.table<schema::SdpaAttributes>();
    const std::optional<KeyExtent> extent = keyExtent(g.index(), table);
    // An extent must be present exactly when keys are expected; flops are checked only then.
    ASSERT_EQ(extent.has_value(), c.keys.has_value());
    if (!extent) continue;
    EXPECT_EQ(extent->keys, *c.keys);
    EXPECT_EQ(extent->kPaged, c.pageTableK.has_value());
    EXPECT_EQ(extent->vPaged, c.pageTableV.has_value());
    // 2 x B 2 x H 8 x (Sq 3 x keys) x (D 16 + Dv 32).
    EXPECT_EQ(flopsOf(g.index(), &table), 4608.0 * static_cast<double>(*c.keys));
  }
}

TEST(KeyExtent, DenseKeysNeedARankFourKeyTensor) {
  // A rank-5, rank-3, zero-length or dimless k each gives no dense key count; only k is in the
  // graph.
  for (const DimList& k : {DimList{Dims64{2, 2, 7, 16, 1}}, DimList{Dims64{2, 7, 16}}, DimList{Dims64{2, 2, 0, 16}},
                           DimList{std::nullopt}}) {
    TestGraph g;
    g.tensor(2, k).node(attentionTable<schema::SdpaBackwardAttributesT>());
    EXPECT_FALSE(denseKeys(g.index(), g.table<schema::SdpaBackwardAttributes>()).has_value());
  }
}

}  // namespace
