/*
 * Checks the feature map that problemFeatures returns for a GraphWrapper and a device: device
 * values, counts, per-tensor and per-node features, flops per node, per type and in total, logical
 * bytes and arithmetic intensity. deviceFeatureValues is checked separately for order, kinds and
 * the derived peak bandwidth. The DeviceProperties concept is pinned by static_asserts over member
 * types, and logicalFlops is checked per node type. Graphs come from buildGraph, and most
 * expectations are built with expectDevice, expectGraphTensor, expectOperand and
 * expectFlopsByType, then compared as whole maps.
 */
#include "sdk/heuristics/problem_features.hpp"

#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace corvex_heuristics_test;
using corvex_flatbuffers_sdk::flatbuffer_utilities::GraphWrapper;
using corvex_flatbuffers_sdk::flatbuffer_utilities::TensorIndex;
using corvex_plugin_sdk::heuristics::DeviceFeatureValue;
using corvex_plugin_sdk::heuristics::DeviceFeatureValues;
using corvex_plugin_sdk::heuristics::deviceFeatureValues;
using corvex_plugin_sdk::heuristics::problemFeatures;
using corvex_plugin_sdk::heuristics::detail::logicalFlops;


// Wraps the test bytes in a GraphWrapper and flattens the result to Bindings. The default DEVICE
// is the device whose values expectDevice lists.
Bindings featuresOf(const std::vector<std::uint8_t>& bytes, const Device& device = DEVICE) {
    const GraphWrapper graph(bytes.data(), bytes.size());
    return bindingsOf(problemFeatures(graph, device));
}

std::vector<std::string> typeNames() {
    std::vector<std::string> names;
    // Indices 1 to 25 of the generated name table. Index 0 is skipped, and these 25 names are the
    // keys of the per-type sums.
    for (int type = 1; type <= 25; ++type) names.emplace_back(fbs::EnumNamesNodeAttributes()[type]);
    return names;
}

// The 25 per-type sums, 0.0 except where given.
void expectFlopsByType(Bindings& into, const std::map<std::string, double>& sums = {}) {
    for (const std::string& name : typeNames()) {
        const auto it = sums.find(name);
        // Every type gets a key, 0.0 unless listed, so a withheld sum cannot be expressed here;
        // the work test builds that case by hand.
        into["graph.flops_by_type." + name] = D(it == sums.end() ? 0.0 : it->second);
    }
}

// The graph-level features of a tensor: no virtual and no numel there.
void expectGraphTensor(Bindings& into, std::size_t i, std::int64_t dataType, const std::optional<Dims>& dims,
                       const std::optional<Dims>& strides) {
    // Rank is published only together with dims, and dims and strides get one key per element.
    const std::string stem = "graph.tensors[" + std::to_string(i) + "]";
    into[stem + ".data_type"] = I(dataType);
    if (dims) {
        into[stem + ".rank"] = I(static_cast<std::int64_t>(dims->size()));
        for (std::size_t j = 0; j < dims->size(); ++j) into[stem + ".dims[" + std::to_string(j) + "]"] = I((*dims)[j]);
    }
    if (strides) {
        for (std::size_t j = 0; j < strides->size(); ++j) {
            into[stem + ".strides[" + std::to_string(j) + "]"] = I((*strides)[j]);
        }
    }
}

void expectDevice(Bindings& into) {
    // cu_count and multi_processor_count both read the same member. The peak is 256 / 8 bytes
    // times twice the 1000 clock times 1000: 32 * 2000 * 1000 = 64000000.
    into["device.cu_count"] = I(64);
    into["device.multi_processor_count"] = I(64);
    into["device.warp_size"] = I(32);
    into["device.total_global_mem"] = I(1024);
    into["device.memory_bus_width"] = I(256);
    into["device.memory_clock_rate"] = I(1000);
    into["device.lds_size"] = I(65536);
    into["device.peak_memory_bandwidth"] = D(64000000.0);
}

// The attention graph of the check program: batch 2, 8 query heads, 3 queries, head size 16,
// 2 key/value heads, 7 keys, value head size 32, and four spare tensors.
std::vector<TensorSpec> attentionTensors() {
    // Uids 1 to 4 hold the query, key, value and output shapes, all data type 2; the spares 5 to 8
    // have two elements each.
    return {packed(1, {2, 8, 3, 16}, 2), packed(2, {2, 2, 7, 16}, 2), packed(3, {2, 2, 7, 32}, 2),
            packed(4, {2, 8, 3, 32}, 2), packed(5, {2, 1, 1, 1}, 2),  packed(6, {2, 1, 1, 1}, 2),
            packed(7, {2, 1, 1, 1}, 2),  packed(8, {2, 1, 1, 1}, 2)};
}
// 2 * 8 = 16 batch-head pairs, each with 3 * 7 = 21 query-key pairs costing 2 * (16 + 32): 16 * 21
// * 96 = 32256.
constexpr double ATTENTION_FLOPS = 32256.0;
// 768 + 448 + 896 + 1536 elements for the four attention tensors, plus 8 for the spares.
constexpr double ATTENTION_BYTES = 7312.0;  // 3656 elements of 16 bits

fbs::SdpaAttributesT attention() { return attentionTable<fbs::SdpaAttributesT>(); }

TEST(DeviceFeatureValues, ListsEightValuesInOrderWithTheirKinds) {
    // Variant index 0 holds integers and index 1 holds doubles; only the bandwidth is a double.
    const DeviceFeatureValues expected = {
        {"cu_count", DeviceFeatureValue(std::in_place_index<0>, 64)},
        {"multi_processor_count", DeviceFeatureValue(std::in_place_index<0>, 64)},
        {"warp_size", DeviceFeatureValue(std::in_place_index<0>, 32)},
        {"total_global_mem", DeviceFeatureValue(std::in_place_index<0>, 1024)},
        {"memory_bus_width", DeviceFeatureValue(std::in_place_index<0>, 256)},
        {"memory_clock_rate", DeviceFeatureValue(std::in_place_index<0>, 1000)},
        {"lds_size", DeviceFeatureValue(std::in_place_index<0>, 65536)},
        {"peak_memory_bandwidth", DeviceFeatureValue(std::in_place_index<1>, 64000000.0)},
    };
    EXPECT_EQ(deviceFeatureValues(DEVICE), expected);

    // Members in Device order: cu count -7, warp size 64, total memory int64 max, bus width 8,
    // clock 1, LDS size int64 min. Values 0 and 1 both carry -7, and the extremes pass through
    // unchanged.
    const Device wide{-7, 64, std::numeric_limits<std::int64_t>::max(), 8, 1, std::numeric_limits<std::int64_t>::min()};
    const DeviceFeatureValues values = deviceFeatureValues(wide);
    EXPECT_EQ(std::get<0>(values[0].second), -7);
    EXPECT_EQ(std::get<0>(values[1].second), -7);
    EXPECT_EQ(std::get<0>(values[3].second), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(std::get<0>(values[6].second), std::numeric_limits<std::int64_t>::min());
}

// A device whose six members have the given types, in the order of the check program's Device.
template <typename CuCount, typename WarpSize, typename TotalGlobalMem, typename MemoryBusWidth,
          typename MemoryClockRate, typename LdsSize>
struct DeviceOf {
    CuCount cuCount;
    WarpSize warpSize;
    TotalGlobalMem totalGlobalMem;
    MemoryBusWidth memoryBusWidth;
    MemoryClockRate memoryClockRate;
    LdsSize ldsSize;
};
using corvex_plugin_sdk::heuristics::detail::DeviceProperties;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Members that their feature's width holds compile: signed ones no wider, unsigned ones narrower.
static_assert(DeviceProperties<Device>);
// These checks imply the widths: cu count, warp size, bus width and clock rate are 32-bit, while
// total memory and LDS size are 64-bit. Hence int8, short, uint16 and uint8 fit the 32-bit
// members, and uint32 fits LDS size.
static_assert(DeviceProperties<DeviceOf<std::int8_t, short, i32, std::uint16_t, std::uint8_t, std::uint32_t>>);
// const members and long long are accepted as well.
static_assert(DeviceProperties<DeviceOf<const i32, i32, long long, i32, i32, const std::int16_t>>);
// Any member that would lose values does not, each checked against its own width.
static_assert(!DeviceProperties<DeviceOf<i64, i32, i64, i32, i32, i64>>);
// Compared with the baseline {i32, i32, i64, i32, i32, i64}, each rejected case changes one
// member. It puts a 64-bit signed or a 32-bit unsigned type where 32 bits are allowed, or a 64-bit
// unsigned type where 64 are allowed.
static_assert(!DeviceProperties<DeviceOf<std::uint32_t, i32, i64, i32, i32, i64>>);
static_assert(!DeviceProperties<DeviceOf<i32, std::uint32_t, i64, i32, i32, i64>>);
static_assert(!DeviceProperties<DeviceOf<i32, i32, std::size_t, i32, i32, i64>>);
static_assert(!DeviceProperties<DeviceOf<i32, i32, i64, i64, i32, i64>>);
static_assert(!DeviceProperties<DeviceOf<i32, i32, i64, i32, std::uint32_t, i64>>);
static_assert(!DeviceProperties<DeviceOf<i32, i32, i64, i32, i32, std::uint64_t>>);
// Nor does what is not an integer count: bool, characters, floating point.
static_assert(!DeviceProperties<DeviceOf<bool, i32, i64, i32, i32, i64>>);
// char is rejected even though it is an 8-bit integer type.
static_assert(!DeviceProperties<DeviceOf<i32, char, i64, i32, i32, i64>>);
static_assert(!DeviceProperties<DeviceOf<i32, i32, double, i32, i32, i64>>);

TEST(DeviceFeatureValues, NarrowerMembersArePublishedUnchanged) {
    // Extreme values of each narrow type. The seven expected entries list the cu count twice and
    // leave out the bandwidth.
    const DeviceOf<std::int8_t, std::uint16_t, std::uint32_t, std::int16_t, std::uint8_t, i32> narrow{
        -128, 65535, 4294967295u, -32768, 255, std::numeric_limits<i32>::min()};
    const DeviceFeatureValues values = deviceFeatureValues(narrow);
    const std::vector<std::int64_t> expected = {-128, -128, 65535, 4294967295, -32768, 255,
                                                std::numeric_limits<i32>::min()};
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(std::get<0>(values[k].second), expected[k]) << k;
}

TEST(DeviceFeatureValues, PeakBandwidthNeedsPositiveWidthAndClock) {
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int32_t busWidth, clockRate;
        double peak;
    };
    // The peak is bus width / 8 times twice the clock times 1000, and 0.0 when either input is
    // zero or negative. For width 1 and clock 1: 0.125 * 2 * 1000 = 250.
    const std::vector<Case> cases = {
        {256, 1000, 64000000.0},
        {1, 1, 250.0},
        {0, 1000, 0.0},
        {256, 0, 0.0},
        {-256, 1000, 0.0},
        {256, -1000, 0.0},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(), 0.0},
        // Twice the largest rate does not fit in 32 signed bits but does in 32 unsigned ones.
        {1, max, 0.125 * (4294967294.0 * 1000.0)},
        {max, max, (static_cast<double>(max) * 0.125) * (4294967294.0 * 1000.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.busWidth) + " x " + std::to_string(c.clockRate));
        // Only bus width and clock rate vary; the peak is the last value and must hold a double.
        const Device device{1, 1, 1, c.busWidth, c.clockRate, 1};
        const DeviceFeatureValue peak = deviceFeatureValues(device).back().second;
        ASSERT_EQ(peak.index(), 1u);
        // The comparison is exact, so the expected values use the same grouping, (width * 0.125) *
        // (2 * clock * 1000).
        EXPECT_EQ(std::get<1>(peak), c.peak);
    }
}

TEST(ProblemFeatures, PublishesTheWholeFeatureListOfASmallGraphWithKinds) {
    // A float matmul [2,3] x [3,4] -> [2,4] and a virtual tensor without dims or data type.
    const auto bytes = buildGraph(
        std::vector<TensorSpec>{packed(1, {2, 3}), packed(2, {3, 4}), packed(3, {2, 4}),
                                {4, std::nullopt, Dims{1}, 0, true, std::nullopt}},
        std::vector<NodeMaker>{nodeOf(make<fbs::MatmulAttributesT>([](auto& t) { t.a = 1, t.b = 2, t.c = 3; }))});

    Bindings expected;
    expectDevice(expected);
    expected["graph.node_count"] = I(1);
    expected["graph.tensor_count"] = I(4);
    expectGraphTensor(expected, 0, 1, Dims{2, 3}, Dims{3, 1});
    expectGraphTensor(expected, 1, 1, Dims{3, 4}, Dims{4, 1});
    expectGraphTensor(expected, 2, 1, Dims{2, 4}, Dims{4, 1});
    // The virtual tensor still appears among the graph tensors, with data type 0 and only its
    // strides.
    expectGraphTensor(expected, 3, 0, std::nullopt, Dims{1});
    expected["graph.nodes[0].type"] = I(9);
    expected["graph.nodes[0].compute_data_type"] = I(1);
    expectOperand(expected, "graph.nodes[0].a", 1, false, Dims{2, 3}, 6, Dims{3, 1});
    expectOperand(expected, "graph.nodes[0].b", 1, false, Dims{3, 4}, 12, Dims{4, 1});
    expectOperand(expected, "graph.nodes[0].c", 1, false, Dims{2, 4}, 8, Dims{4, 1});
    expected["graph.nodes[0].data_dependent"] = B(false);
    expected["graph.nodes[0].flops"] = D(48.0);  // K 3 times twice the 8 outputs
    expected["graph.flops"] = D(48.0);
    expectFlopsByType(expected, {{"MatmulAttributes", 48.0}});
    expected["graph.logical_bytes"] = D(104.0);  // 26 elements of 32 bits; the virtual tensor adds none
    expected["graph.arithmetic_intensity"] = D(48.0 / 104.0);

    EXPECT_EQ(featuresOf(bytes), expected);
}

TEST(ProblemFeatures, GraphWithoutNodesPublishesZeroSumsButNoGraphFlops) {
    for (const bool emptyList : {false, true}) {
        SCOPED_TRACE(emptyList ? "empty node list" : "no node list");
        const auto bytes = buildGraph(std::vector<TensorSpec>{packed(1, {2, 3}, 2)},
                                      emptyList ? std::optional<std::vector<NodeMaker>>(std::vector<NodeMaker>{})
                                                : std::nullopt);
        // A missing and an empty node list both give count 0 and 25 zero sums, with no graph.flops
        // and no intensity. Logical bytes still count the tensor's 6 elements of 16 bits: 12.0.
        Bindings expected;
        expectDevice(expected);
        expected["graph.node_count"] = I(0);
        expected["graph.tensor_count"] = I(1);
        expectGraphTensor(expected, 0, 2, Dims{2, 3}, Dims{3, 1});
        expectFlopsByType(expected);
        expected["graph.logical_bytes"] = D(12.0);
        EXPECT_EQ(featuresOf(bytes), expected);
    }

    // Nothing at all: counts 0, logical bytes 0.0 and no intensity.
    const Bindings bare = featuresOf(buildGraph(std::nullopt, std::nullopt));
    EXPECT_EQ(bare.at("graph.tensor_count"), I(0));
    EXPECT_EQ(bare.at("graph.logical_bytes"), D(0.0));
    EXPECT_EQ(bare.count("graph.arithmetic_intensity"), 0u);
}

TEST(ProblemFeatures, WorkFeaturesFollowThePublicationRule) {
    fbs::CustomOpAttributesT custom;
    custom.input = {1};
    struct Case {
        std::string label;
        std::vector<NodeMaker> nodes;
        std::optional<double> graphFlops;
        std::map<std::string, std::optional<double>> byType;  // types that differ from 0.0; nullopt = absent
        std::vector<std::optional<double>> nodeFlops;
    };
    const auto backward = attentionTable<fbs::SdpaBackwardAttributesT>();
    // A node with no flops model withholds graph.flops and intensity, while the other nodes keep
    // their own flops. Examples are a custom op, a type-0 node without a table, or an unknown
    // type. Its type sum is withheld only for a known type. Backward attention is 2.5 * 32256 =
    // 80640.
    const std::vector<Case> cases = {
        {"one attention node", {nodeOf(attention())}, ATTENTION_FLOPS,
         {{"SdpaAttributes", ATTENTION_FLOPS}}, {ATTENTION_FLOPS}},
        {"two attention nodes add up", {nodeOf(attention()), nodeOf(attention())}, 2 * ATTENTION_FLOPS,
         {{"SdpaAttributes", 2 * ATTENTION_FLOPS}}, {ATTENTION_FLOPS, ATTENTION_FLOPS}},
        {"backward attention is two and a half times the band", {nodeOf(backward)}, 2.5 * ATTENTION_FLOPS,
         {{"SdpaBackwardAttributes", 2.5 * ATTENTION_FLOPS}}, {2.5 * ATTENTION_FLOPS}},
        {"a custom op hides the graph total and its own type", {nodeOf(attention()), nodeOf(custom)},
         std::nullopt, {{"SdpaAttributes", ATTENTION_FLOPS}, {"CustomOpAttributes", std::nullopt}},
         {ATTENTION_FLOPS, std::nullopt}},
        {"an unknown type hides the graph total only", {nodeOf(attention()), rawNode(27, true)}, std::nullopt,
         {{"SdpaAttributes", ATTENTION_FLOPS}}, {ATTENTION_FLOPS, std::nullopt}},
        {"a node without attributes counts as lacking flops", {rawNode(0, false), nodeOf(attention())},
         std::nullopt, {{"SdpaAttributes", ATTENTION_FLOPS}}, {std::nullopt, ATTENTION_FLOPS}},
        {"an attention node failing its checks hides its type", {nodeOf(attention()), nodeOf([] {
             fbs::SdpaAttributesT s = attention();
             // left_bound 0 makes this node fail its checks, so its flops and the whole
             // SdpaAttributes sum are withheld, while the other node still publishes.
             s.left_bound = 0;
             return s;
         }())},
         std::nullopt, {{"SdpaAttributes", std::nullopt}}, {ATTENTION_FLOPS, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bindings all = featuresOf(buildGraph(attentionTensors(), c.nodes));
        // The prefix graph.flops catches graph.flops and every graph.flops_by_type key.
        Bindings work = withPrefix(all, "graph.flops");
        for (std::size_t i = 0; i < c.nodes.size(); ++i) {
            const std::string name = "graph.nodes[" + std::to_string(i) + "].flops";
            if (all.count(name)) work[name] = all.at(name);
        }
        if (all.count("graph.arithmetic_intensity")) work["graph.arithmetic_intensity"] = all.at("graph.arithmetic_intensity");

        Bindings expected;
        if (c.graphFlops) {
            expected["graph.flops"] = D(*c.graphFlops);
            // Intensity is expected whenever the total is: flops over the fixed 7312 logical
            // bytes.
            expected["graph.arithmetic_intensity"] = D(*c.graphFlops / ATTENTION_BYTES);
        }
        for (const std::string& name : typeNames()) {
            const auto it = c.byType.find(name);
            // Unlisted types expect 0.0 and listed ones their value; a nullopt value expects no
            // key at all.
            if (it == c.byType.end()) expected["graph.flops_by_type." + name] = D(0.0);
            else if (it->second) expected["graph.flops_by_type." + name] = D(*it->second);
        }
        for (std::size_t i = 0; i < c.nodeFlops.size(); ++i) {
            if (c.nodeFlops[i]) expected["graph.nodes[" + std::to_string(i) + "].flops"] = D(*c.nodeFlops[i]);
        }
        EXPECT_EQ(work, expected);
        // Logical bytes do not depend on whether any flops are countable.
        EXPECT_EQ(all.at("graph.logical_bytes"), D(ATTENTION_BYTES));
    }
}

TEST(ProblemFeatures, InfiniteWorkIsNotPublished) {
    // 17 dims of 2^62 overflow the double range in both the flops and the byte count.
    const Dims huge(17, std::int64_t{1} << 62);
    fbs::PointwiseAttributesT pointwise;
    pointwise.in_0 = 1;
    pointwise.out_0 = 1;
    const auto bytes = buildGraph(std::vector<TensorSpec>{{1, huge, std::nullopt, 1, false, std::nullopt}},
                                  std::vector<NodeMaker>{nodeOf(pointwise)});
    const Bindings all = featuresOf(bytes);
    EXPECT_EQ(all.count("graph.nodes[0].flops"), 0u);
    EXPECT_EQ(all.count("graph.nodes[0].in_0.numel"), 0u);
    EXPECT_EQ(all.count("graph.flops"), 0u);
    EXPECT_EQ(all.count("graph.flops_by_type.PointwiseAttributes"), 0u);
    EXPECT_EQ(all.at("graph.flops_by_type.MatmulAttributes"), D(0.0));
    EXPECT_EQ(all.count("graph.logical_bytes"), 0u);
    EXPECT_EQ(all.count("graph.arithmetic_intensity"), 0u);
}

TEST(ProblemFeatures, FiniteNodeWorkWhoseSumOverflowsPublishesNoTotals) {
    // Each node's 2^1023 flops is the largest power of two a double holds; two of them are not.
    Dims dims(16, std::int64_t{1} << 62);
    // The dims give 2^(16 * 62 + 31) = 2^1023 elements, and a pointwise node's flops equal the
    // element count of out_0. So each node holds 2^1023, and their sum, 2^1024, is infinite.
    dims.push_back(std::int64_t{1} << 31);
    fbs::PointwiseAttributesT pointwise;
    pointwise.out_0 = 1;
    const auto bytes = buildGraph(std::vector<TensorSpec>{{1, dims, std::nullopt, 1, false, std::nullopt}},
                                  std::vector<NodeMaker>{nodeOf(pointwise), nodeOf(pointwise)});
    const Bindings all = featuresOf(bytes);
    EXPECT_EQ(all.at("graph.nodes[0].flops"), D(std::ldexp(1.0, 1023)));
    EXPECT_EQ(all.at("graph.nodes[1].flops"), D(std::ldexp(1.0, 1023)));
    EXPECT_EQ(all.count("graph.flops"), 0u);
    EXPECT_EQ(all.count("graph.flops_by_type.PointwiseAttributes"), 0u);
    EXPECT_EQ(all.at("graph.flops_by_type.ReductionAttributes"), D(0.0));
    EXPECT_EQ(all.count("graph.arithmetic_intensity"), 0u);
}

TEST(ProblemFeatures, HugeAttentionShapesExtractAtOnceAndPublishOnlyCountableWork) {
    struct Case {
        std::int64_t queries, keys;
        bool causal;
        std::optional<double> flops;  // 2 x pairs x (16 + 16) for one batch and head
    };
    const std::int64_t e33 = std::int64_t{1} << 33, e50 = std::int64_t{1} << 50, e62 = std::int64_t{1} << 62;
    // Flops are 2 * pairs * 32, because q and k have head size 16 and v has 16. Causal row i
    // counts keys 0..i, capped at the key count: 7 queries give 1 + ... + 7 = 28 pairs. Every
    // withheld case has more than 2^63 pairs, while 2^62 pairs still publish.
    const std::vector<Case> cases = {
        {e50, 7, false, 64.0 * 7.0 * static_cast<double>(e50)},
        {e33, e33, false, std::nullopt},  // 2^66 pairs
        {e33, e33, true, std::nullopt},   // about 2^65 pairs below the diagonal
        {e50, e50, true, std::nullopt},
        {7, e62, true, 64.0 * 28.0},
        {e62, 1, false, 64.0 * static_cast<double>(e62)},
        {e62, 1, true, 64.0 * static_cast<double>(e62)},  // every row sees key 0 at or before its diagonal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.queries) + " queries, " + std::to_string(c.keys) + " keys");
        auto sdpa = attention();
        sdpa.causal_mask = c.causal;
        // No strides: packed ones would not fit in 64 bits.
        const auto shape = [](std::int64_t uid, std::int64_t rows) {
            // Batch and heads are 1, so each tensor is rows by 16.
            return TensorSpec{uid, Dims{1, 1, rows, 16}, std::nullopt, 2, false, std::nullopt};
        };
        const Bindings all = featuresOf(buildGraph(
            std::vector<TensorSpec>{shape(1, c.queries), shape(2, c.keys), shape(3, c.keys), shape(4, c.queries)},
            std::vector<NodeMaker>{nodeOf(sdpa)}));
        if (c.flops) {
            EXPECT_EQ(all.at("graph.nodes[0].flops"), D(*c.flops));
            EXPECT_EQ(all.at("graph.flops"), D(*c.flops));
        } else {
            EXPECT_EQ(all.count("graph.nodes[0].flops"), 0u);
            EXPECT_EQ(all.count("graph.flops"), 0u);
            EXPECT_EQ(all.count("graph.flops_by_type.SdpaAttributes"), 0u);
        }
    }
}

TEST(ProblemFeatures, NoIntensityWithoutPositiveBytes) {
    std::vector<TensorSpec> tensors = attentionTensors();
    // Marking every tensor virtual drops all of them from logical bytes, giving 0.0. Flops still
    // publish, but intensity needs positive bytes.
    for (TensorSpec& t : tensors) t.isVirtual = true;
    const Bindings all = featuresOf(buildGraph(tensors, std::vector<NodeMaker>{nodeOf(attention())}));
    EXPECT_EQ(all.at("graph.flops"), D(ATTENTION_FLOPS));
    EXPECT_EQ(all.at("graph.logical_bytes"), D(0.0));
    EXPECT_EQ(all.count("graph.arithmetic_intensity"), 0u);
    EXPECT_EQ(all.at("graph.nodes[0].q.virtual"), B(true));
}

TEST(ProblemFeatures, TypeBytesAreReadUnsignedAndDataTypesSigned) {
    const auto bytes = buildGraph(std::vector<TensorSpec>{{1, Dims{}, std::nullopt, -3, false, std::nullopt}},
                                  std::vector<NodeMaker>{rawNode(200, true), [](flatbuffers::FlatBufferBuilder& fbb) {
                                                             return fbs::CreateNode(fbb, 0, static_cast<fbs::DataType>(-128));
                                                         }});
    const Bindings all = featuresOf(bytes);
    EXPECT_EQ(all.at("graph.tensors[0].data_type"), I(-3));
    // Empty dims give rank 0 and no dims keys.
    EXPECT_EQ(all.at("graph.tensors[0].rank"), I(0));
    EXPECT_EQ(withPrefix(all, "graph.tensors[0].dims").size(), 0u);
    EXPECT_EQ(all.at("graph.nodes[0].type"), I(200));
    EXPECT_EQ(all.at("graph.nodes[0].compute_data_type"), I(0));
    EXPECT_EQ(all.at("graph.nodes[1].type"), I(0));
    EXPECT_EQ(all.at("graph.nodes[1].compute_data_type"), I(-128));
    // Neither node is walked, and a type above 25 touches no per-type sum.
    EXPECT_EQ(withPrefix(all, "graph.nodes[").size(), 4u);
    EXPECT_EQ(withPrefix(all, "graph.flops_by_type.").size(), 25u);
    EXPECT_EQ(all.count("graph.logical_bytes"), 0u);  // data type -3 has no width
}

TEST(ProblemFeatures, InvalidGraphThrowsAfterNothingIsReturned) {
    // 64 bytes of 0xff do not form a valid graph. problemFeatures must throw std::invalid_argument
    // with exactly this message.
    const std::vector<std::uint8_t> junk(64, 0xff);
    const GraphWrapper graph(junk.data(), junk.size());
    try {
        (void)problemFeatures(graph, DEVICE);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Graph is not valid");
    }
}

TEST(LogicalFlops, SelectsTheModelOfEachNodeType) {
    // One tensor set that every row's table draws from; all floating.
    const std::vector<TensorSpec> tensors = {
        packed(1, {2, 3}),                                                          // element count
        packed(10, {2, 8, 7}),        packed(11, {12, 8, 3}), packed(12, {2, 12, 5}),  // convolution
        packed(20, {4, 2, 3, 5}),     packed(21, {5, 7}),     packed(22, {4, 2, 3, 7}),  // matmul
        packed(30, {2, 8, 3, 16}),    packed(31, {2, 2, 7, 16}), packed(32, {2, 2, 7, 32}),
        packed(33, {2, 8, 3, 32}),                                                  // attention
        packed(40, {2, 3, 4, 4}),                                                   // resampling
        packed(50, {6, 16}),          packed(51, {4, 16, 32}), packed(52, {6, 32}),  // grouped matmul
        packed(60, {10, 4, 64}),      packed(61, {10, 4, 32}),                      // delta rule
    };
    // Sets x to uid 1, the 6-element {2, 3} tensor. Against it: batchnorm inference, quantize and
    // dequantize give 2 * 6, pointwise and reduction 6, RMSNorm 3 * 6, batchnorm and layernorm 5 *
    // 6, RMSNorm backward 6 * 6, and batchnorm and layernorm backward 8 * 6.
    const auto x1 = [](auto& t) { t.x = 1; };
    // All three convolution directions give 2 * 120 outputs * (8 * 3) = 5760. Matmul gives 2 * K 5
    // * 168 outputs = 1680, resampling 96 outputs * a 2 * 2 window = 384, and grouped matmul 2 * 6
    // * 16 * 32 = 6144. The attention tables at uid 30 give 32256 and 80640.
    const std::vector<std::pair<NodeMaker, std::optional<double>>> rows = {
        {rawNode(0, false), std::nullopt},
        {nodeOf(make<fbs::BatchnormInferenceAttributesT>(x1)), 12.0},
        {nodeOf(make<fbs::PointwiseAttributesT>([](auto& t) { t.out_0 = 1; })), 6.0},
        {nodeOf(make<fbs::BatchnormBackwardAttributesT>(x1)), 48.0},
        {nodeOf(make<fbs::BatchnormAttributesT>(x1)), 30.0},
        {nodeOf(make<fbs::ConvolutionFwdAttributesT>([](auto& t) { t.x = 10, t.w = 11, t.y = 12; })), 5760.0},
        {nodeOf(make<fbs::ConvolutionBwdAttributesT>([](auto& t) { t.dx = 10, t.w = 11, t.dy = 12; })), 5760.0},
        {nodeOf(make<fbs::ConvolutionWrwAttributesT>([](auto& t) { t.x = 10, t.dw = 11, t.dy = 12; })), 5760.0},
        {nodeOf(make<fbs::BatchnormInferenceAttributesVarianceExtT>(x1)), 12.0},
        {nodeOf(make<fbs::MatmulAttributesT>([](auto& t) { t.a = 20, t.b = 21, t.c = 22; })), 1680.0},
        {nodeOf(make<fbs::RMSNormAttributesT>(x1)), 18.0},
        {nodeOf(make<fbs::LayernormAttributesT>(x1)), 30.0},
        {nodeOf(attentionTable<fbs::SdpaAttributesT>(30)), 32256.0},
        {nodeOf(make<fbs::BlockScaleDequantizeAttributesT>(x1)), 12.0},
        {nodeOf(make<fbs::BlockScaleQuantizeAttributesT>(x1)), 12.0},
        {nodeOf(attentionTable<fbs::SdpaBackwardAttributesT>(30)), 80640.0},
        {nodeOf(make<fbs::CustomOpAttributesT>([](auto& t) { t.input = {1}; })), std::nullopt},
        {nodeOf(make<fbs::RMSNormBackwardAttributesT>(x1)), 36.0},
        {nodeOf(make<fbs::ReductionAttributesT>([](auto& t) { t.in = 1; })), 6.0},
        {nodeOf(make<fbs::ResampleFwdAttributesT>([](auto& t) { t.y = 40, t.window = {2, 2}; })), 384.0},
        {nodeOf(make<fbs::LayernormBackwardAttributesT>(x1)), 48.0},
        {nodeOf(make<fbs::ResampleBwdAttributesT>([](auto& t) { t.dy = 40, t.window = {2, 2}; })), 384.0},
        {nodeOf(make<fbs::MoeGroupedMatmulAttributesT>([](auto& t) { t.token = 50, t.weight = 51, t.output = 52; })),
         6144.0},
        {nodeOf(make<fbs::MoeGroupedMatmulBwdAttributesT>([](auto& t) { t.token = 50, t.doutput = 52; })), 6144.0},
        {nodeOf(make<fbs::GdnAttributesT>([](auto& t) { t.q = 60, t.o = 61; })), 491520.0},
        {nodeOf(make<fbs::KdaAttributesT>([](auto& t) { t.q = 60, t.o = 61; })), 491520.0},
        {rawNode(26, true), std::nullopt},
        {rawNode(9, false), std::nullopt},  // a matmul type without its table
    };
    std::vector<NodeMaker> nodes;
    for (const auto& row : rows) nodes.push_back(row.first);
    const auto bytes = buildGraph(tensors, nodes);
    const fbs::Graph& graph = rootOf(bytes);
    const TensorIndex index(graph);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Nodes are read in row order, so node i is compared against row i. The nullopt rows are a
        // type-0 node without a table, the custom op, type 26, and a matmul type without its
        // table.
        const fbs::Node& node = *graph.nodes()->Get(static_cast<flatbuffers::uoffset_t>(i));
        SCOPED_TRACE("row " + std::to_string(i) + ", type " +
                     std::to_string(static_cast<unsigned>(node.attributes_type())));
        EXPECT_EQ(logicalFlops(index, node), rows[i].second);
    }
}

}  // namespace
