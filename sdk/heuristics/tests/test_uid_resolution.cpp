// Tensor references resolve as a plain scan of the tensor list does (first tensor with the uid, a
// tensor without uid counting as 0, nothing for a dangling uid), on graphs small enough to be
// scanned and large enough to be indexed: through the canon, the content hash, logical equality,
// the cache and the full feature dump.
#include "sdk/cache_keys/logical_equality.hpp"
#include "sdk/cache_keys/tests/graph_buffers.hpp"
#include "sdk/heuristics/feature_cache.hpp"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace heur = corvex_plugin_sdk::heuristics;
using corvex_heuristics_test::bindingsOf;
using corvex_heuristics_test::DEVICE;
using corvex_test::Bytes;
using corvex_test::canonOf;
using corvex_test::pack;
using corvex_test::rootOf;

// The reference: the position of the first tensor with the uid, by scanning the list.
std::optional<std::size_t> scan(const std::vector<std::int64_t>& uids, std::int64_t uid) {
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (uids[i] == uid) return i;
    }
    return std::nullopt;
}

// Up to 64 tensors whose uids repeat, come in no order, are often absent (0) and lie close together
// or far apart; up to 24 matmul and batch-norm nodes whose references mostly name tensors and
// otherwise dangle.
fb::GraphT randomGraph(std::mt19937_64& rng) {
    const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    fb::GraphT g;
    const int tensorCount = draw(0, 1) ? draw(0, 12) : draw(20, 64);
    // Dense uids are indexed by value, spread ones through the sorted list.
    const std::int64_t spread = draw(0, 1) ? 1 : 1'000'003;
    std::vector<std::int64_t> uids;
    for (int i = 0; i < tensorCount; ++i) uids.push_back(draw(0, 3) == 0 ? 0 : spread * draw(-5, tensorCount));
    const auto ref = [&]() -> std::int64_t {
        if (uids.empty() || draw(0, 5) == 0) return draw(-9, 200);  // mostly dangling
        return uids[static_cast<std::size_t>(draw(0, tensorCount - 1))];
    };
    for (int i = 0; i < tensorCount; ++i) {
        auto t = std::make_unique<fb::TensorAttributesT>();
        t->uid = uids[static_cast<std::size_t>(i)];
        t->data_type = static_cast<fb::DataType>(draw(0, 2));
        if (draw(0, 4) != 0) {
            for (int d = draw(0, 3); d > 0; --d) t->dims.push_back(draw(1, 4));
        }
        for (int d = draw(0, 2); d > 0; --d) t->strides.push_back(draw(1, 9));
        t->virtual_ = draw(0, 3) == 0;
        if (draw(0, 5) == 0) t->ragged_uid = ref();
        g.tensors.push_back(std::move(t));
    }
    for (int n = draw(0, 24); n > 0; --n) {
        auto node = std::make_unique<fb::NodeT>();
        node->compute_data_type = fb::DataType::FLOAT;
        if (draw(0, 1)) {
            fb::MatmulAttributesT a;
            a.a = ref(), a.b = ref(), a.c = ref();
            node->attributes.Set(std::move(a));
        } else {
            fb::BatchnormAttributesT a;
            a.x = ref(), a.y = ref();
            if (draw(0, 1)) a.scale = ref();  // otherwise absent: uid 0
            for (int k = draw(0, 3); k > 0; --k) a.peer_stats.push_back(ref());
            if (draw(0, 1)) a.mean = ref();
            if (draw(0, 1)) a.next_running_variance = ref();
            node->attributes.Set(std::move(a));
        }
        g.nodes.push_back(std::move(node));
    }
    return g;
}

// The same graph with its references resolved by the reference scan: tensor i gets the uid
// FRESH + i, a reference the uid of the tensor it resolves to, a dangling reference keeps its uid.
fb::GraphT resolvedByScan(const Bytes& bytes) {
    constexpr std::int64_t FRESH = std::int64_t{1} << 40;
    fb::GraphT g;
    rootOf(bytes)->UnPackTo(&g);
    std::vector<std::int64_t> uids;
    for (const auto& t : g.tensors) uids.push_back(t->uid);
    const auto map = [&](std::int64_t& uid) {
        if (const auto at = scan(uids, uid)) uid = FRESH + static_cast<std::int64_t>(*at);
    };
    const auto mapOptional = [&](std::optional<std::int64_t>& uid) {
        if (uid) map(*uid);
    };
    for (std::size_t i = 0; i < g.tensors.size(); ++i) {
        g.tensors[i]->uid = FRESH + static_cast<std::int64_t>(i);
        mapOptional(g.tensors[i]->ragged_uid);
    }
    for (const auto& node : g.nodes) {
        if (auto* m = node->attributes.AsMatmulAttributes()) {
            map(m->a), map(m->b), map(m->c);
        } else if (auto* b = node->attributes.AsBatchnormAttributes()) {
            map(b->x), map(b->scale), map(b->bias), map(b->epsilon), map(b->y);
            for (std::int64_t& uid : b->peer_stats) map(uid);
            for (auto* uid : {&b->prev_running_mean, &b->prev_running_variance, &b->momentum, &b->mean,
                              &b->inv_variance, &b->next_running_mean, &b->next_running_variance}) {
                mapOptional(*uid);
            }
        }
    }
    return g;
}

TEST(UidResolution, IndexedAndScannedListsResolveAsThePlainScanThroughKeyEqualityCacheAndFeatures) {
    std::mt19937_64 rng(20261216);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Bytes drawn = pack(randomGraph(rng));
        const Bytes resolved = pack(resolvedByScan(drawn));
        const fb::Graph* a = rootOf(drawn);
        const fb::Graph* b = rootOf(resolved);

        // The canon itself, for every uid of the list and some that dangle.
        std::vector<std::int64_t> uids;
        if (a->tensors() != nullptr) {
            for (const fb::TensorAttributes* t : *a->tensors()) uids.push_back(t->uid());
        }
        const fb::cachekey::UidCanon canonA = canonOf(a);
        std::vector<std::int64_t> probes = uids;
        for (const std::int64_t dangling : {-100, -6, 65, 201, 1 << 30}) probes.push_back(dangling);
        for (const std::int64_t uid : probes) {
            const std::optional<std::size_t> at = scan(uids, uid);
            const auto expected = at ? fb::cachekey::CanonicalRef{true, static_cast<std::int64_t>(*at)}
                                     : fb::cachekey::CanonicalRef{false, uid};
            ASSERT_EQ(canonA(uid), expected) << "uid " << uid;
        }

        // Hash and equality see exactly the resolution of the scan.
        const fu::GraphWrapper graphA(drawn.data(), drawn.size());
        const fu::GraphWrapper graphB(resolved.data(), resolved.size());
        ASSERT_EQ(fu::GraphContentKey(graphA).hash, fu::GraphContentKey(graphB).hash);
        ASSERT_TRUE(fb::cachekey::logicallyEqual(a, b, canonA, canonOf(b)));

        // A reference moved to another tensor no longer matches.
        fb::GraphT moved = resolvedByScan(drawn);
        if (moved.tensors.size() >= 2 && !moved.nodes.empty()) {
            if (auto* m = moved.nodes[0]->attributes.AsMatmulAttributes()) {
                m->a = moved.tensors[0]->uid == m->a ? moved.tensors[1]->uid : moved.tensors[0]->uid;
                const Bytes movedBytes = pack(moved);
                EXPECT_FALSE(fb::cachekey::logicallyEqual(a, rootOf(movedBytes), canonA, canonOf(rootOf(movedBytes))));
            }
        }

        // The cache takes the resolved graph for the drawn one, and every feature agrees.
        const auto cached = heur::cachedProblemFeatures(graphA, DEVICE);
        ASSERT_EQ(heur::cachedProblemFeatures(graphB, DEVICE), cached);
        const auto features = bindingsOf(heur::problemFeatures(graphA, DEVICE));
        ASSERT_EQ(features, bindingsOf(heur::problemFeatures(graphB, DEVICE)));
        ASSERT_EQ(features, bindingsOf(*cached));
    }
}

}  // namespace
