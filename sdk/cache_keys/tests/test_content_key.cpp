#include "sdk/cache_keys/content_key.hpp"
#include "sdk/cache_keys/tests/graph_buffers.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

namespace {

using namespace corvex_test;
using fb::cachekey::Hasher;

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void append64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Feed of a tensor in which nothing but `uid` is set.
void appendBareTensor(Bytes& out) {
    append(out, {0x01});
    append64(out, 0);                    // data_type
    append(out, {0, 0, 0, 0, 0, 0, 0, 0});  // strides, dims
    append(out, {0x00, 0x00, 0x00, 0x00});  // virtual, value_type, flag, ragged_uid
    append64(out, 16);                   // int_a
    append64(out, 1);                    // int_b
}

std::uint64_t hashOfText(const std::string& text) {
    Hasher h;
    h.feedBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return h.state;
}

TEST(Fnv1a, MatchesTheReferenceValues) {
    EXPECT_EQ(hashOfText(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(hashOfText("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(hashOfText("foobar"), 0x85944171f73967e8ULL);
}

TEST(Fnv1a, FeedsMultiByteValuesLeastSignificantByteFirst) {
    Hasher wide;
    wide.feed32(0x04030201u);
    wide.feed64(0x0c0b0a0908070605ULL);
    EXPECT_EQ(wide.state, fnv({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

fb::GraphT matmulGraph(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t uidA, std::int64_t uidB,
                       std::int64_t uidC) {
    fb::GraphT g;
    for (const std::int64_t uid : {uidA, uidB, uidC}) {
        auto t = std::make_unique<fb::TensorAttributesT>();
        t->uid = uid;
        g.tensors.push_back(std::move(t));
    }
    auto node = std::make_unique<fb::NodeT>();
    fb::MatmulAttributesT mm;
    mm.a = a;
    mm.b = b;
    mm.c = c;
    node->attributes.Set(std::move(mm));
    g.nodes.push_back(std::move(node));
    return g;
}

TEST(GraphContentKey, EmptyGraphsHashToTheWorkedExampleWhateverTheirHeader) {
    const std::uint64_t expected = 0x529a2cdc8ff533acULL;
    EXPECT_EQ(fnv({0x01, 0, 0, 0, 0, 0, 0, 0, 0}), expected);

    fb::GraphT bare;
    EXPECT_EQ(keyOf(pack(bare)).hash, expected);

    // Empty lists written explicitly, and every header field set.
    flatbuffers::FlatBufferBuilder fbb;
    const fb::EngineApiVersion version(1, 2, 3);
    const fb::Uuid uuid;
    const auto root = fb::CreateGraph(fbb, fbb.CreateString("named"), fb::DataType::FLOAT, fb::DataType::HALF,
                                      fb::DataType::INT8,
                                      fbb.CreateVector(std::vector<flatbuffers::Offset<fb::TensorAttributes>>{}),
                                      fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Node>>{}), 42, true,
                                      &version, &uuid);
    const auto key = keyOf(finish(fbb, root));
    ASSERT_NE(key.bytes, nullptr);
    EXPECT_EQ(key.hash, expected);
}

TEST(GraphContentKey, OneBareTensorHashesToTheWorkedExampleWhateverItsUid) {
    Bytes feed{0x01, 1, 0, 0, 0};
    appendBareTensor(feed);
    append(feed, {0, 0, 0, 0});
    ASSERT_EQ(feed.size(), 46u);
    EXPECT_EQ(fnv(feed), 0xbbec398e88c057d5ULL);

    for (const std::int64_t uid : {0, 5, -9}) {
        fb::GraphT g;
        g.tensors.push_back(std::make_unique<fb::TensorAttributesT>());
        g.tensors[0]->uid = uid;
        g.tensors[0]->name = "t" + std::to_string(uid);
        EXPECT_EQ(keyOf(pack(g)).hash, 0xbbec398e88c057d5ULL) << "uid " << uid;
    }
}

TEST(GraphContentKey, MatmulWorkedExampleResolvesReferencesToPositions) {
    Bytes feed{0x01, 3, 0, 0, 0};
    for (int i = 0; i < 3; ++i) appendBareTensor(feed);
    append(feed, {1, 0, 0, 0, 0x01});
    append64(feed, 0);            // compute_data_type
    append(feed, {0x09, 0x01});  // type, table present
    for (std::uint64_t position = 0; position < 3; ++position) {
        append(feed, {0x01});
        append64(feed, position);
    }
    ASSERT_EQ(feed.size(), 158u);
    EXPECT_EQ(fnv(feed), 0x2ea3e9e4262694e5ULL);

    EXPECT_EQ(keyOf(pack(matmulGraph(10, 20, 30, 10, 20, 30))).hash, 0x2ea3e9e4262694e5ULL);
    EXPECT_EQ(keyOf(pack(matmulGraph(7, 8, 9, 7, 8, 9))).hash, 0x2ea3e9e4262694e5ULL);

    // A reference no tensor has feeds "not found" and the uid itself.
    feed.resize(feed.size() - 9);
    append(feed, {0x00});
    append64(feed, 31);
    EXPECT_EQ(fnv(feed), 0xc25e2347450097ebULL);
    EXPECT_EQ(keyOf(pack(matmulGraph(10, 20, 31, 10, 20, 30))).hash, 0xc25e2347450097ebULL);
}

TEST(GraphContentKey, BuffersThatDoNotVerifyGiveAKeyWithoutCopy) {
    const Bytes eleven(11, 0);
    Bytes rootOffsetZero = pack(matmulGraph(1, 2, 3, 1, 2, 3));
    std::memset(rootOffsetZero.data(), 0, 4);
    Bytes truncated = pack(matmulGraph(1, 2, 3, 1, 2, 3));
    truncated.resize(truncated.size() / 2);
    const Bytes empty;

    struct Case {
        const char* name;
        const std::uint8_t* data;
        std::size_t size;
    };
    const Case cases[] = {
        {"null", nullptr, 100},
        {"size 0", eleven.data(), 0},
        {"11 bytes", eleven.data(), eleven.size()},
        {"root offset 0", rootOffsetZero.data(), rootOffsetZero.size()},
        {"truncated", truncated.data(), truncated.size()},
    };
    for (const Case& c : cases) {
        const fu::GraphContentKey key{RawBytesGraph(c.data, c.size)};
        EXPECT_EQ(key.bytes, nullptr) << c.name;
        EXPECT_EQ(key.hash, 0u) << c.name;
        EXPECT_EQ(key.root(), nullptr) << c.name;
    }
}

TEST(GraphContentKey, ABufferAtTheVerifierLimitIsRejectedWithoutCopying) {
    const std::size_t limit = 2147483647u;
    void* map = mmap(nullptr, limit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* data = static_cast<const std::uint8_t*>(map);
    for (const std::size_t size : {limit, limit + 1}) {
        const fu::GraphContentKey key{RawBytesGraph(data, size)};
        EXPECT_EQ(key.bytes, nullptr) << size;
        EXPECT_EQ(key.hash, 0u) << size;
    }
    munmap(map, limit + 1);
}

TEST(GraphContentKey, KeepsItsOwnCopyAfterTheCallersBufferIsGone) {
    auto buffer = std::make_unique<Bytes>(pack(matmulGraph(10, 20, 30, 10, 20, 30)));
    const fu::GraphContentKey key = keyOf(*buffer);
    const fu::GraphContentKey copy = key;
    std::memset(buffer->data(), 0xab, buffer->size());
    buffer.reset();

    ASSERT_NE(key.bytes, nullptr);
    EXPECT_EQ(copy.bytes, key.bytes);
    ASSERT_NE(key.root(), nullptr);
    Hasher again;
    fb::cachekey::hashAppend(again, key.root(), canonOf(key.root()));
    EXPECT_EQ(again.state, key.hash);
    EXPECT_EQ(key.hash, 0x2ea3e9e4262694e5ULL);
}

TEST(GraphContentKey, NullTablesAndUnionValuesFeedTheirAbsentMarker) {
    const fb::cachekey::UidCanon noTensors(nullptr);
    Hasher graph;
    fb::cachekey::hashAppend(graph, static_cast<const fb::Graph*>(nullptr), noTensors);
    Hasher table;
    fb::cachekey::hashAppend(table, static_cast<const fb::SdpaAttributes*>(nullptr), noTensors);
    EXPECT_EQ(graph.state, fnv({0x00}));
    EXPECT_EQ(table.state, fnv({0x00}));

    Hasher node;
    fb::cachekey::hashAppend(node, fb::NodeAttributes::MatmulAttributes, nullptr, noTensors);
    EXPECT_EQ(node.state, fnv({0x09, 0x00}));
    Hasher unknown;
    fb::cachekey::hashAppend(unknown, static_cast<fb::NodeAttributes>(26), nullptr, noTensors);
    EXPECT_EQ(unknown.state, fnv({26}));
    Hasher value;
    fb::cachekey::hashAppend(value, fb::TensorValue::Value64A, nullptr, noTensors);
    EXPECT_EQ(value.state, fnv({0x06, 0x00}));
}

// Feed of an attribute table holding nothing, in a graph without tensors.
template <class Table, class Create>
std::uint64_t hashOfEmptyTable(Create create) {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(create(fbb));
    Hasher h;
    fb::cachekey::hashAppend(h, flatbuffers::GetRoot<Table>(fbb.GetBufferPointer()), fb::cachekey::UidCanon(nullptr));
    return h.state;
}

// A table marker and `count` absent tensor uids, each (not found, 0).
Bytes absentUidsFeed(int count) {
    Bytes feed{0x01};
    for (int i = 0; i < count; ++i) {
        append(feed, {0x00});
        append64(feed, 0);
    }
    return feed;
}

TEST(GraphContentKey, AllAbsentAttributeTablesFeedOneMarkerAndEachFieldsAbsentEncoding) {
    ASSERT_EQ(absentUidsFeed(3).size(), 28u);
    EXPECT_EQ(hashOfEmptyTable<fb::MatmulAttributes>([](auto& fbb) { return fb::CreateMatmulAttributes(fbb); }),
              fnv(absentUidsFeed(3)));
    ASSERT_EQ(absentUidsFeed(6).size(), 55u);
    EXPECT_EQ(hashOfEmptyTable<fb::BatchnormInferenceAttributes>(
                  [](auto& fbb) { return fb::CreateBatchnormInferenceAttributes(fbb); }),
              fnv(absentUidsFeed(6)));
}

TEST(UidCanon, ResolvesToTheFirstTensorWithTheUid) {
    fb::GraphT g;
    for (const std::int64_t uid : {4, 0, 4, 9}) {
        g.tensors.push_back(std::make_unique<fb::TensorAttributesT>());
        g.tensors.back()->uid = uid;
    }
    const Bytes bytes = pack(g);
    const auto canon = canonOf(rootOf(bytes));
    EXPECT_EQ(canon(4), (fb::cachekey::CanonicalRef{true, 0}));
    EXPECT_EQ(canon(0), (fb::cachekey::CanonicalRef{true, 1}));  // the tensor without a uid field
    EXPECT_EQ(canon(9), (fb::cachekey::CanonicalRef{true, 3}));
    EXPECT_EQ(canon(-3), (fb::cachekey::CanonicalRef{false, -3}));
    EXPECT_EQ(fb::cachekey::UidCanon(nullptr)(7), (fb::cachekey::CanonicalRef{false, 7}));
}

}  // namespace
