// The cache is process-wide and has no clearing: every test builds graphs no other test or earlier
// repetition used (tagged by a fresh dimension), and none relies on what others left behind.
#include "sdk/heuristics/feature_cache.hpp"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace heur = corvex_plugin_sdk::heuristics;
using Context = std::shared_ptr<const corvex_plugin_sdk::qev::FeatureExtractionContext>;
using Bytes = std::vector<std::uint8_t>;

using corvex_heuristics_test::DEVICE;
using Device = corvex_heuristics_test::Device;

// A graph view over its own copy of the bytes that counts extractions (calls of getGraph) and can
// run a hook inside the extraction.
class ViewGraph : public fu::IGraph {
public:
    // bytes_ is declared before graph_, so it is filled first and graph_ wraps the view's own copy
    // rather than the moved-from argument.
    explicit ViewGraph(Bytes bytes, std::function<void()> insideExtraction = {})
        : bytes_(std::move(bytes)), graph_(bytes_.data(), bytes_.size()), hook_(std::move(insideExtraction)) {}

    int extractions() const { return extractions_; }

    // Counting and running the hook before delegating lets a test block or synchronize at the
    // moment the cache reads the graph to extract from it.
    const fb::Graph& getGraph() const override {
        ++extractions_;
        if (hook_) hook_();
        return graph_.getGraph();
    }
    bool isValid() const override { return graph_.isValid(); }
    std::uint32_t nodeCount() const override { return graph_.nodeCount(); }
    bool hasOnlySupportedAttributes(std::set<fb::NodeAttributes> s) const override {
        return graph_.hasOnlySupportedAttributes(std::move(s));
    }
    const fb::Node& getNode(std::uint32_t i) const override { return graph_.getNode(i); }
    const fu::INodeWrapper& getNodeWrapper(std::uint32_t i) const override { return graph_.getNodeWrapper(i); }
    const NodeWrapperList& nodeWrappers() const override { return graph_.nodeWrappers(); }
    const TensorMap& getTensorMap() const override { return graph_.getTensorMap(); }
    std::pair<const std::uint8_t*, std::size_t> bytes() const override { return graph_.bytes(); }

private:
    Bytes bytes_;
    fu::GraphWrapper graph_;
    std::function<void()> hook_;
    // Atomic and mutable because getGraph is const and can run on several threads at once.
    mutable std::atomic<int> extractions_{0};
};

std::unique_ptr<fb::TensorAttributesT> tensor(std::int64_t uid, std::vector<std::int64_t> dims, std::string name = "") {
    auto t = std::make_unique<fb::TensorAttributesT>();
    t->uid = uid;
    t->name = std::move(name);
    t->data_type = fb::DataType::HALF;
    t->dims = std::move(dims);
    return t;
}

// A product of a [2 x tag] and a [tag x 3] matrix; `uidBase` renumbers the tensors and `names`
// names everything, neither of which changes the graph logically.
Bytes matmul(std::int64_t tag, std::int64_t uidBase = 1, bool names = false) {
    fb::GraphT g;
    // Appending uidBase makes names differ between graphs built with different bases; with names
    // false every name stays empty.
    const auto label = [&](const char* s) { return names ? std::string(s) + std::to_string(uidBase) : std::string(); };
    g.tensors.push_back(tensor(uidBase, {2, tag}, label("a")));
    g.tensors.push_back(tensor(uidBase + 1, {tag, 3}, label("b")));
    g.tensors.push_back(tensor(uidBase + 2, {2, 3}, label("c")));
    auto node = std::make_unique<fb::NodeT>();
    node->name = label("node");
    node->compute_data_type = fb::DataType::FLOAT;
    fb::MatmulAttributesT attributes;
    attributes.a = uidBase;
    attributes.b = uidBase + 1;
    attributes.c = uidBase + 2;
    node->attributes.Set(std::move(attributes));
    g.nodes.push_back(std::move(node));
    g.name = label("graph");
    flatbuffers::FlatBufferBuilder fbb(1024);
    fbb.Finish(fb::CreateGraph(fbb, &g));
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// A dimension that no graph of this process has used yet.
std::int64_t freshTag() {
    // Atomic increment from 1000 gives a distinct dimension on every call, across threads and
    // repeated runs in one process, so no test hits an entry left by another.
    static std::atomic<std::int64_t> next{1000};
    return next++;
}

// A new ViewGraph per call makes its count cover only this lookup; the count is added to
// *extractions when a pointer is given.
Context lookup(const Bytes& bytes, const Device& device = DEVICE, int* extractions = nullptr) {
    ViewGraph view(bytes);
    Context context = heur::cachedProblemFeatures(view, device);
    if (extractions) *extractions += view.extractions();
    return context;
}

std::size_t cachedEntries() {
    auto& cache = heur::problemFeatureCache();
    // Locks the cache's own mutex so the size is not read while another thread changes the
    // entries.
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

TEST(ProblemFeatureCache, ASecondLookupOfTheSameGraphHitsWithoutExtracting) {
    int extractions = 0;
    const std::int64_t tag = freshTag();
    const Bytes bytes = matmul(tag);
    const Context first = lookup(bytes, DEVICE, &extractions);
    const Context second = lookup(bytes, DEVICE, &extractions);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Two lookups, one extraction: the second found the first's entry and returned the same shared
    // context.
    EXPECT_EQ(extractions, 1);
    // Tensor 0 is [2 x tag], so its second dimension publishes the tag.
    EXPECT_EQ(first->toJson().at("graph.tensors[0].dims[1]"), tag);
}

TEST(ProblemFeatureCache, RenamedAndRenumberedGraphsShareOneEntry) {
    int extractions = 0;
    const std::int64_t tag = freshTag();
    const Context plain = lookup(matmul(tag), DEVICE, &extractions);
    const Context renamed = lookup(matmul(tag, 1, true), DEVICE, &extractions);
    const Context renumbered = lookup(matmul(tag, 70, true), DEVICE, &extractions);
    EXPECT_EQ(plain, renamed);
    EXPECT_EQ(plain, renumbered);
    // Names and uid numbering do not enter the key, so all three lookups resolve to the first
    // entry.
    EXPECT_EQ(extractions, 1);
}

TEST(ProblemFeatureCache, ADeviceDifferingInOneValueGetsItsOwnEntry) {
    Device faster = DEVICE;
    faster.memoryClockRate += 1;
    int extractions = 0;
    const Bytes bytes = matmul(freshTag());
    const Context base = lookup(bytes, DEVICE, &extractions);
    const Context other = lookup(bytes, faster, &extractions);
    EXPECT_NE(base, other);
    EXPECT_EQ(extractions, 2);
    // The expected 1001 shows DEVICE's memory clock rate is 1000, raised by one.
    EXPECT_EQ(other->toJson().at("device.memory_clock_rate"), 1001);
    // The base entry survives the second device's insert and still hits.
    EXPECT_EQ(lookup(bytes, DEVICE), base);
}

TEST(ProblemFeatureCache, EvictsTheLeastRecentlyUsedOfSixteen) {
    // Sixteen fresh keys push out whatever was cached before.
    std::vector<Bytes> graphs;
    // Sixteen graphs fill the cache and the seventeenth forces one eviction.
    for (int i = 0; i < 17; ++i) graphs.push_back(matmul(freshTag()));
    std::vector<Context> first;
    for (int i = 0; i < 16; ++i) first.push_back(lookup(graphs[i]));
    EXPECT_EQ(cachedEntries(), 16u);

    int extractions = 0;
    EXPECT_EQ(lookup(graphs[0], DEVICE, &extractions), first[0]);  // refreshed: graphs[1] is now the oldest
    EXPECT_EQ(extractions, 0);
    // graphs[16] misses and its insert evicts graphs[1], the least recently used once graphs[0]
    // was refreshed.
    lookup(graphs[16], DEVICE, &extractions);
    EXPECT_EQ(extractions, 1);
    EXPECT_EQ(cachedEntries(), 16u);

    EXPECT_EQ(lookup(graphs[0], DEVICE, &extractions), first[0]);
    EXPECT_EQ(extractions, 1);
    const Context again = lookup(graphs[1], DEVICE, &extractions);
    EXPECT_EQ(extractions, 2);
    // graphs[1] was evicted, so it is extracted again into a different context with equal content.
    EXPECT_NE(again, first[1]);
    // A context handed out before its eviction stays readable.
    EXPECT_EQ(first[1]->toJson(), again->toJson());
}

TEST(ProblemFeatureCache, AGraphThatDoesNotVerifyIsNeverCached) {
    const std::int64_t tag = freshTag();
    const Context anchor = lookup(matmul(tag));
    Bytes broken = matmul(tag);
    // Eleven bytes cannot verify, so extraction throws.
    broken.resize(11);
    for (int i = 0; i < 2; ++i) {
        ViewGraph view(broken);
        try {
            heur::cachedProblemFeatures(view, DEVICE);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Graph is not valid");
        }
        // Each attempt reads the graph once; the failure stores nothing, so the second attempt
        // extracts again instead of hitting.
        EXPECT_EQ(view.extractions(), 1);
    }
    auto& cache = heur::problemFeatureCache();
    std::lock_guard lock(cache.mutex);
    ASSERT_FALSE(cache.entries.empty());
    // The front of entries holds the most recently used key, so anchor still there shows the
    // failed lookups neither inserted nor reordered anything.
    EXPECT_EQ(cache.entries.front().second, anchor);
}

TEST(ProblemFeatureKey, EqualityNeedsEqualDeviceValuesOfTheSameKindAndTwoByteCopies) {
    using heur::detail::ProblemFeatureKey;
    const Bytes bytes = matmul(110);
    const auto keyOf = [&](const Bytes& b, heur::DeviceFeatureValues device) {
        return ProblemFeatureKey(fu::GraphContentKey(ViewGraph(b)), std::move(device));
    };
    // Alternative 0 holds an integer and alternative 1 a double, so the three maps differ only in
    // kind or in being NaN.
    const heur::DeviceFeatureValues integer{{"warp_size", heur::DeviceFeatureValue(std::in_place_index<0>, 32)}};
    const heur::DeviceFeatureValues asDouble{{"warp_size", heur::DeviceFeatureValue(std::in_place_index<1>, 32.0)}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const heur::DeviceFeatureValues notANumber{{"warp_size", heur::DeviceFeatureValue(std::in_place_index<1>, nan)}};

    // Renamed and renumbered bytes with equal device values give equal keys.
    EXPECT_TRUE(keyOf(bytes, integer) == keyOf(matmul(110, 5, true), integer));
    // 32 and 32.0 sit in different alternatives and do not compare equal.
    EXPECT_FALSE(keyOf(bytes, integer) == keyOf(bytes, asDouble));
    // NaN compares unequal to itself, so a key holding it never matches, even the same value.
    EXPECT_FALSE(keyOf(bytes, notANumber) == keyOf(bytes, notANumber));
    EXPECT_FALSE(keyOf(bytes, integer) == keyOf(matmul(111), integer));

    // Keys of graphs that did not verify are never equal, not even to themselves.
    const Bytes broken(bytes.begin(), bytes.begin() + 11);
    const ProblemFeatureKey keyless = keyOf(broken, integer);
    // A graph that fails verification leaves its content key without bytes.
    EXPECT_EQ(keyless.graph.bytes, nullptr);
    EXPECT_FALSE(keyless == keyless);
}

TEST(ProblemFeatureKey, ALookupProbeMatchesTheKeyItWouldStore) {
    using heur::detail::ProblemFeatureKey;
    const Bytes bytes = matmul(112);
    // The stored key holds DEVICE converted by deviceFeatureValues, while probe takes the Device
    // directly; the checks below show both hash and compare alike.
    const ProblemFeatureKey stored(fu::GraphContentKey(ViewGraph(bytes)), heur::deviceFeatureValues(DEVICE));
    const auto probe = ProblemFeatureKey::probe(fu::GraphContentKey(ViewGraph(matmul(112, 9, true))), DEVICE);
    EXPECT_EQ(probe.hash, stored.hash);
    EXPECT_TRUE(stored == probe);

    Device wider = DEVICE;
    wider.memoryBusWidth += 1;
    EXPECT_FALSE(stored == ProblemFeatureKey::probe(fu::GraphContentKey(ViewGraph(bytes)), wider));
    EXPECT_FALSE(stored == ProblemFeatureKey::probe(fu::GraphContentKey(ViewGraph(matmul(113))), DEVICE));
    const Bytes broken(bytes.begin(), bytes.begin() + 11);
    EXPECT_FALSE(stored == ProblemFeatureKey::probe(fu::GraphContentKey(ViewGraph(broken)), DEVICE));
}

// One tensor with an empty `dims` list or none: the two feed the same hash but publish different
// features, so neither may receive the other's.
Bytes graphWithDims(bool emptyDims, std::int64_t tag) {
    using namespace corvex_heuristics_test;
    TensorSpec shapeless;
    shapeless.uid = 1;
    shapeless.dataType = 2;
    // Leaving dims unset gives no list; Dims{} gives an empty one.
    if (emptyDims) shapeless.dims = Dims{};
    // An identity pointwise node reads the shapeless tensor 1 and writes tensor 2, whose single
    // dimension is the tag.
    return buildGraph(std::vector<TensorSpec>{shapeless, packed(2, {tag}, 2)},
                      std::vector<NodeMaker>{nodeOf(make<fb::PointwiseAttributesT>([](auto& t) {
                          t.operation = fb::PointwiseMode::IDENTITY;
                          t.in_0 = 1;
                          t.out_0 = 2;
                      }))});
}

TEST(ProblemFeatureCache, AbsentAndEmptyDimsKeepTheirOwnFeatures) {
    for (const bool emptyFirst : {true, false}) {
        SCOPED_TRACE(emptyFirst ? "empty dims first" : "absent dims first");
        const std::int64_t tag = freshTag();
        const Bytes empty = graphWithDims(true, tag);
        const Bytes absent = graphWithDims(false, tag);
        // The test only proves something if both graphs collide on the hash, so that precondition
        // is asserted first.
        ASSERT_EQ(fu::GraphContentKey(ViewGraph(empty)).hash, fu::GraphContentKey(ViewGraph(absent)).hash);

        const Context first = lookup(emptyFirst ? empty : absent);
        const Context second = lookup(emptyFirst ? absent : empty);
        EXPECT_NE(first, second);
        const nlohmann::json withEmpty = (emptyFirst ? first : second)->toJson();
        const nlohmann::json withAbsent = (emptyFirst ? second : first)->toJson();
        // An empty dims list publishes rank 0 and numel 1, the empty product.
        EXPECT_EQ(withEmpty.value("graph.tensors[0].rank", -1), 0);
        EXPECT_EQ(withEmpty.value("graph.nodes[0].in_0.numel", -1), 1);
        EXPECT_FALSE(withAbsent.contains("graph.tensors[0].rank"));
        EXPECT_FALSE(withAbsent.contains("graph.nodes[0].in_0.rank"));
        EXPECT_FALSE(withAbsent.contains("graph.nodes[0].in_0.numel"));
    }
}

TEST(ProblemFeatureCacheThreads, ALookupCompletesWhileAnotherExtractionIsHeld) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    // Only the first getGraph call blocks, signalling entered and then waiting for release.
    ViewGraph slow(matmul(freshTag()), [&] {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    });
    Context slowResult;
    // holder stays inside its extraction until release is set.
    std::thread holder([&] { slowResult = heur::cachedProblemFeatures(slow, DEVICE); });
    entered.get_future().wait();

    const Bytes other = matmul(freshTag());
    auto lookups = std::async(std::launch::async, [&] {
        const Context missed = lookup(other);
        // True when the second lookup returns the first's context, that is, the miss was stored
        // and then hit.
        return missed == lookup(other);
    });
    // Lookups that waited on the held extraction could not finish before release, so finishing
    // within 20 seconds shows they did not wait.
    const bool completed = lookups.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before joining even on failure, or holder would never return.
    release.set_value();
    holder.join();
    EXPECT_TRUE(completed) << "a lookup waited for another thread's extraction";
    EXPECT_TRUE(lookups.get());
    EXPECT_NE(slowResult, nullptr);
}

TEST(ProblemFeatureCacheThreads, ConcurrentMissesOfAnEqualKeyShareOneContext) {
    constexpr int THREADS = 4;
    // Each extraction waits at the latch until all four threads are extracting, so none can hit an
    // entry another thread stored.
    std::latch allExtracting(THREADS);
    const std::int64_t tag = freshTag();
    std::vector<std::unique_ptr<ViewGraph>> views;
    for (int i = 0; i < THREADS; ++i) {
        // Equal graphs in different buffers, each named and numbered differently.
        views.push_back(std::make_unique<ViewGraph>(matmul(tag, 1 + 10 * i, true), [&] { allExtracting.arrive_and_wait(); }));
    }
    std::vector<Context> results(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] { results[i] = heur::cachedProblemFeatures(*views[i], DEVICE); });
    }
    for (auto& t : threads) t.join();

    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(views[i]->extractions(), 1) << i;  // every thread missed and extracted
        // Though each thread extracted, the cache hands every thread the one context stored for
        // the key.
        EXPECT_EQ(results[i], results[0]) << i;
    }
    int extractions = 0;
    // A plain graph with the same tag then hits that shared entry without extracting.
    EXPECT_EQ(lookup(matmul(tag), DEVICE, &extractions), results[0]);
    EXPECT_EQ(extractions, 0);
}

}  // namespace
