/*
 * Pins the cache-key feed down byte by byte. Each test writes out the exact byte stream the hasher
 * should consume and hashes it with fnv. It then checks that GraphContentKey, or hashAppend over a
 * packed graph, reaches the same value. The helpers append little-endian 64-bit values and the
 * fixed encoding of a tensor with only its uid set, and Feed chains expectations field by field.
 * Together the tests show that names, header fields and raw uid values are never fed, that
 * references become tensor positions through UidCanon, and that buffers which fail verification
 * give an empty key.
 */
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
    // Least significant byte first: 16 appends 0x10 and then seven zero bytes, matching how the
    // hasher feeds 64-bit values.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Feed of a tensor in which nothing but `uid` is set.
void appendBareTensor(Bytes& out) {
    // Presence marker of the tensor table; the uid itself is never fed.
    append(out, {0x01});
    append64(out, 0);                    // data_type
    append(out, {0, 0, 0, 0, 0, 0, 0, 0});  // strides, dims
    append(out, {0x00, 0x00, 0x00, 0x00});  // virtual, value_type, flag, ragged_uid
    // int_a and int_b are fed even when absent, reading as 16 and 1; the whole bare tensor is 1 +
    // 8 + 8 + 4 + 8 + 8 = 37 bytes.
    append64(out, 16);                   // int_a
    append64(out, 1);                    // int_b
}

std::uint64_t hashOfText(const std::string& text) {
    Hasher h;
    // Only the characters are fed, with no terminator, so an empty string feeds nothing at all.
    h.feedBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return h.state;
}

TEST(Fnv1a, MatchesTheReferenceValues) {
    // Feeding nothing leaves the hasher at its initial state, which is this value.
    EXPECT_EQ(hashOfText(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(hashOfText("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(hashOfText("foobar"), 0x85944171f73967e8ULL);
}

TEST(Fnv1a, FeedsMultiByteValuesLeastSignificantByteFirst) {
    Hasher wide;
    // feed32 and feed64 must equal feeding their bytes low byte first: 0x04030201 contributes 1,
    // 2, 3, 4, and the 64-bit value contributes 5 through 12.
    wide.feed32(0x04030201u);
    wide.feed64(0x0c0b0a0908070605ULL);
    EXPECT_EQ(wide.state, fnv({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Three bare tensors with the given uids and one Matmul node with references a, b and c; when each
// reference equals the matching uid, they resolve to positions 0, 1 and 2.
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
    // Nine bytes: the graph's presence marker, then a 32-bit zero tensor count and a 32-bit zero
    // node count.
    const std::uint64_t expected = 0x529a2cdc8ff533acULL;
    EXPECT_EQ(fnv({0x01, 0, 0, 0, 0, 0, 0, 0, 0}), expected);

    fb::GraphT bare;
    // A default GraphT has no lists, and absent lists feed the same zero counts as empty ones.
    EXPECT_EQ(keyOf(pack(bare)).hash, expected);

    // Empty lists written explicitly, and every header field set.
    flatbuffers::FlatBufferBuilder fbb;
    const fb::EngineApiVersion version(1, 2, 3);
    const fb::Uuid uuid;
    // Name, the three data types, the integer, the bool, version and uuid are all set here, yet
    // the hash still equals the nine-byte feed, so none of them is fed.
    const auto root = fb::CreateGraph(fbb, fbb.CreateString("named"), fb::DataType::FLOAT, fb::DataType::HALF,
                                      fb::DataType::INT8,
                                      fbb.CreateVector(std::vector<flatbuffers::Offset<fb::TensorAttributes>>{}),
                                      fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Node>>{}), 42, true,
                                      &version, &uuid);
    const auto key = keyOf(finish(fbb, root));
    // The buffer verifies, so the key holds bytes of its own rather than the empty result.
    ASSERT_NE(key.bytes, nullptr);
    EXPECT_EQ(key.hash, expected);
}

TEST(GraphContentKey, OneBareTensorHashesToTheWorkedExampleWhateverItsUid) {
    // Marker and 32-bit tensor count 1, the 37-byte bare tensor, then node count 0: 5 + 37 + 4 =
    // 46 bytes.
    Bytes feed{0x01, 1, 0, 0, 0};
    appendBareTensor(feed);
    append(feed, {0, 0, 0, 0});
    ASSERT_EQ(feed.size(), 46u);
    EXPECT_EQ(fnv(feed), 0xbbec398e88c057d5ULL);

    // The uid and the name vary, but neither is fed, and a lone tensor always sits at position 0,
    // so every variant gives the same hash.
    for (const std::int64_t uid : {0, 5, -9}) {
        fb::GraphT g;
        g.tensors.push_back(std::make_unique<fb::TensorAttributesT>());
        g.tensors[0]->uid = uid;
        g.tensors[0]->name = "t" + std::to_string(uid);
        EXPECT_EQ(keyOf(pack(g)).hash, 0xbbec398e88c057d5ULL) << "uid " << uid;
    }
}

TEST(GraphContentKey, MatmulWorkedExampleResolvesReferencesToPositions) {
    // Marker and tensor count 3, three 37-byte tensors, node count 1, node marker, 8-byte compute
    // type, union type 9 with its table marker, and three 9-byte references: 5 + 111 + 5 + 8 + 2 +
    // 27 = 158 bytes.
    Bytes feed{0x01, 3, 0, 0, 0};
    for (int i = 0; i < 3; ++i) appendBareTensor(feed);
    append(feed, {1, 0, 0, 0, 0x01});
    append64(feed, 0);            // compute_data_type
    append(feed, {0x09, 0x01});  // type, table present
    // Each reference feeds a found byte and the position of its tensor, not its uid.
    for (std::uint64_t position = 0; position < 3; ++position) {
        append(feed, {0x01});
        append64(feed, position);
    }
    ASSERT_EQ(feed.size(), 158u);
    EXPECT_EQ(fnv(feed), 0x2ea3e9e4262694e5ULL);

    // uids 10, 20, 30 and 7, 8, 9 differ only in value, so both graphs feed positions 0, 1 and 2
    // and share the worked hash.
    EXPECT_EQ(keyOf(pack(matmulGraph(10, 20, 30, 10, 20, 30))).hash, 0x2ea3e9e4262694e5ULL);
    EXPECT_EQ(keyOf(pack(matmulGraph(7, 8, 9, 7, 8, 9))).hash, 0x2ea3e9e4262694e5ULL);

    // A reference no tensor has feeds "not found" and the uid itself.
    feed.resize(feed.size() - 9);
    append(feed, {0x00});
    append64(feed, 31);
    EXPECT_EQ(fnv(feed), 0xc25e2347450097ebULL);
    // No tensor has uid 31, so c is fed as (0, 31), while a and b still resolve to positions 0 and
    // 1.
    EXPECT_EQ(keyOf(pack(matmulGraph(10, 20, 31, 10, 20, 30))).hash, 0xc25e2347450097ebULL);
}

TEST(GraphContentKey, BuffersThatDoNotVerifyGiveAKeyWithoutCopy) {
    const Bytes eleven(11, 0);
    Bytes rootOffsetZero = pack(matmulGraph(1, 2, 3, 1, 2, 3));
    // Only the leading 32-bit root offset is zeroed; the rest of the buffer is intact, yet it no
    // longer verifies.
    std::memset(rootOffsetZero.data(), 0, 4);
    Bytes truncated = pack(matmulGraph(1, 2, 3, 1, 2, 3));
    // Half of a valid buffer, so offsets in it can reach past its end.
    truncated.resize(truncated.size() / 2);
    const Bytes empty;

    struct Case {
        const char* name;
        const std::uint8_t* data;
        std::size_t size;
    };
    // A null pointer with a nonzero size, a zero size over readable memory, and three malformed
    // buffers; each must give the same empty key.
    const Case cases[] = {
        {"null", nullptr, 100},
        {"size 0", eleven.data(), 0},
        {"11 bytes", eleven.data(), eleven.size()},
        {"root offset 0", rootOffsetZero.data(), rootOffsetZero.size()},
        {"truncated", truncated.data(), truncated.size()},
    };
    for (const Case& c : cases) {
        // RawBytesGraph reports itself valid, so the rejection here has to come from the key's own
        // check of bytes().
        const fu::GraphContentKey key{RawBytesGraph(c.data, c.size)};
        EXPECT_EQ(key.bytes, nullptr) << c.name;
        EXPECT_EQ(key.hash, 0u) << c.name;
        // An empty key has null bytes, hash 0 and a null root, all together.
        EXPECT_EQ(key.root(), nullptr) << c.name;
    }
}

TEST(GraphContentKey, ABufferAtTheVerifierLimitIsRejectedWithoutCopying) {
    // 2^31 - 1; both this size and one byte more must be rejected.
    const std::size_t limit = 2147483647u;
    // An anonymous read-only mapping with MAP_NORESERVE reserves address space without committing
    // memory, so sizes of about 2 GiB can be offered cheaply as long as nothing copies them.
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
    // Held in a unique_ptr so it can be freed before the key is inspected.
    auto buffer = std::make_unique<Bytes>(pack(matmulGraph(10, 20, 30, 10, 20, 30)));
    const fu::GraphContentKey key = keyOf(*buffer);
    // Copying a key shares its byte buffer rather than duplicating it, as the pointer comparison
    // below requires.
    const fu::GraphContentKey copy = key;
    // Overwriting and then freeing the source shows the key relies on nothing the caller owns.
    std::memset(buffer->data(), 0xab, buffer->size());
    buffer.reset();

    ASSERT_NE(key.bytes, nullptr);
    EXPECT_EQ(copy.bytes, key.bytes);
    ASSERT_NE(key.root(), nullptr);
    Hasher again;
    // Re-hashing the key's own root reproduces its stored hash, which is still the Matmul worked
    // example.
    fb::cachekey::hashAppend(again, key.root(), canonOf(key.root()));
    EXPECT_EQ(again.state, key.hash);
    EXPECT_EQ(key.hash, 0x2ea3e9e4262694e5ULL);
}

TEST(GraphContentKey, NullTablesAndUnionValuesFeedTheirAbsentMarker) {
    // A canon over no tensors resolves nothing; it is only needed to call hashAppend.
    const fb::cachekey::UidCanon noTensors(nullptr);
    Hasher graph;
    fb::cachekey::hashAppend(graph, static_cast<const fb::Graph*>(nullptr), noTensors);
    Hasher table;
    fb::cachekey::hashAppend(table, static_cast<const fb::SdpaAttributes*>(nullptr), noTensors);
    // A null table of either kind feeds just the absent marker 0x00.
    EXPECT_EQ(graph.state, fnv({0x00}));
    EXPECT_EQ(table.state, fnv({0x00}));

    Hasher node;
    fb::cachekey::hashAppend(node, fb::NodeAttributes::MatmulAttributes, nullptr, noTensors);
    // Union type 9 with no table feeds its type byte, then the absent marker.
    EXPECT_EQ(node.state, fnv({0x09, 0x00}));
    Hasher unknown;
    fb::cachekey::hashAppend(unknown, static_cast<fb::NodeAttributes>(26), nullptr, noTensors);
    // Type 26 feeds only its type byte, with no marker after it, unlike type 9.
    EXPECT_EQ(unknown.state, fnv({26}));
    Hasher value;
    fb::cachekey::hashAppend(value, fb::TensorValue::Value64A, nullptr, noTensors);
    // Tensor-value unions follow the same rule: type 6, then the absent marker.
    EXPECT_EQ(value.state, fnv({0x06, 0x00}));
}

// Feed of an attribute table holding nothing, in a graph without tensors.
template <class Table, class Create>
std::uint64_t hashOfEmptyTable(Create create) {
    // The table is the root of its own buffer, with no graph around it, and the null canon makes
    // every reference not found.
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(create(fbb));
    Hasher h;
    fb::cachekey::hashAppend(h, flatbuffers::GetRoot<Table>(fbb.GetBufferPointer()), fb::cachekey::UidCanon(nullptr));
    return h.state;
}

// A table marker and `count` absent tensor uids, each (not found, 0).
Bytes absentUidsFeed(int count) {
    // Starts with the table-present marker; each absent uid then adds 9 bytes.
    Bytes feed{0x01};
    for (int i = 0; i < count; ++i) {
        append(feed, {0x00});
        append64(feed, 0);
    }
    return feed;
}

TEST(GraphContentKey, AllAbsentAttributeTablesFeedOneMarkerAndEachFieldsAbsentEncoding) {
    // 1 + 3 * 9 = 28 bytes for the three Matmul references.
    ASSERT_EQ(absentUidsFeed(3).size(), 28u);
    // A table with nothing written feeds each tensor-uid field as (not found, 0), the same bytes a
    // uid of 0 matching no tensor would give.
    EXPECT_EQ(hashOfEmptyTable<fb::MatmulAttributes>([](auto& fbb) { return fb::CreateMatmulAttributes(fbb); }),
              fnv(absentUidsFeed(3)));
    // 1 + 6 * 9 = 55 bytes for six absent uids.
    ASSERT_EQ(absentUidsFeed(6).size(), 55u);
    EXPECT_EQ(hashOfEmptyTable<fb::BatchnormInferenceAttributes>(
                  [](auto& fbb) { return fb::CreateBatchnormInferenceAttributes(fbb); }),
              fnv(absentUidsFeed(6)));
}

// An expected feed, written out field by field.
struct Feed {
    Bytes bytes;
    Feed& raw(std::initializer_list<std::uint8_t> b) {
        append(bytes, b);
        return *this;
    }
    Feed& u32(std::uint32_t v) {
        // Little-endian, so an int32 of -2 is expected as u32(0xfffffffe).
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Feed& i64(std::int64_t v) {
        append64(bytes, static_cast<std::uint64_t>(v));
        return *this;
    }
    // A tensor reference: the found byte, then the position if found or the raw uid if not.
    Feed& ref(bool found, std::int64_t value) { return raw({static_cast<std::uint8_t>(found ? 1 : 0)}).i64(value); }
    Feed& absentRefs(int n) {
        while (n-- > 0) ref(false, 0);
        return *this;
    }
    // One zero byte per absent optional, since an absent optional feeds only its presence byte.
    Feed& absentOptionals(int n) {
        bytes.insert(bytes.end(), static_cast<std::size_t>(n), 0);
        return *this;
    }
};

// Feed of the one node's attribute union in a graph whose tensors have the uids 10, 20 and 30.
template <class AttributesT>
std::uint64_t hashOfNodeAttributes(AttributesT attributes) {
    // uids 10, 20 and 30 resolve to positions 0, 1 and 2, so a reference to 30 is expected as
    // ref(true, 2).
    fb::GraphT g;
    for (const std::int64_t uid : {10, 20, 30}) {
        g.tensors.push_back(std::make_unique<fb::TensorAttributesT>());
        g.tensors.back()->uid = uid;
    }
    g.nodes.push_back(std::make_unique<fb::NodeT>());
    g.nodes[0]->attributes.Set(std::move(attributes));
    const Bytes bytes = pack(g);
    const fb::Graph* root = rootOf(bytes);
    const fb::Node* node = root->nodes()->Get(0);
    Hasher h;
    // Only the union is hashed, not the node or graph around it, so every expected feed starts
    // with the type byte.
    fb::cachekey::hashAppend(h, node->attributes_type(), node->attributes(), canonOf(root));
    return h.state;
}

TEST(GraphContentKey, EveryFieldKindFeedsItsWidthAndPresence) {
    struct Case {
        const char* name;
        std::uint64_t hash;
        Feed expected;
    };
    std::vector<Case> cases;
    {  // tensor uid, int32, optional int64 fed raw although a tensor has that uid, bool
        fb::BlockScaleQuantizeAttributesT a;
        // x = 20 resolves to position 1; scale = 99 matches no tensor and is fed as (0, 99);
        // block_size -2 is fed as 32 bits, 0xfffffffe.
        a.x = 20, a.scale = 99, a.block_size = -2, a.axis = 20, a.transpose = true;
        cases.push_back({"BlockScaleQuantize", hashOfNodeAttributes(std::move(a)),
                         Feed()
                             .raw({14, 1}).ref(true, 1).ref(false, 0).ref(false, 99)
                             .u32(0xfffffffe).raw({1}).i64(20).raw({1})});
    }
    {  // string, uid list with a dangling negative uid, absent list, byte list
        fb::CustomOpAttributesT a;
        // The name feeds its 32-bit length and then its characters; input feeds a count, then 30
        // as position 2 and -5 as dangling.
        a.name = "ab", a.input = {30, -5}, a.data = {7, 0};
        cases.push_back({"CustomOp", hashOfNodeAttributes(std::move(a)),
                         Feed()
                             .raw({16, 1}).u32(2).raw({'a', 'b'}).u32(2).ref(true, 2).ref(false, -5)
                             .u32(0).u32(2).raw({7, 0})});
    }
    {  // optional tensor uid present with 0, int64 lists, enumerations (one sign-extended), optional bool false
        fb::ResampleFwdAttributesT a;
        // y = 10 resolves to position 0; index present as 0 matches no tensor, so it feeds the
        // presence byte and then (0, 0).
        a.y = 10, a.index = 0, a.pre_padding = {1, -1}, a.window = {3};
        // Enumerations are fed as 64-bit values, and padding mode -1 is sign-extended to i64(-1).
        a.resample_mode = fb::ResampleMode::MAXPOOL, a.padding_mode = static_cast<fb::PaddingMode>(-1);
        a.generate_index = false;
        cases.push_back({"ResampleFwd", hashOfNodeAttributes(std::move(a)),
                         Feed()
                             .raw({19, 1}).absentRefs(1).ref(true, 0).raw({1}).ref(false, 0)
                             .u32(2).i64(1).i64(-1).u32(0).u32(0).u32(1).i64(3)
                             .i64(3).i64(-1).raw({1, 0})});
    }
    {  // optional tensor uids resolved and dangling, optional float -0.0, optional int64 and int32
        fb::SdpaAttributesT a;
        // q and o = 10, k and cu_seq_len_kv = 20, v and attn_mask = 30 resolve to positions 0, 1
        // and 2; amax_o = 7 dangles.
        a.q = 10, a.k = 20, a.v = 30, a.o = 10, a.attn_mask = 30, a.amax_o = 7, a.padding_mask = true;
        // -0.0 is fed by its bit pattern 0x80000000, so it differs from +0.0.
        a.dropout_probability = -0.0f, a.left_bound = -1, a.max_seq_len_kv = 258;
        a.diagonal_alignment = fb::DiagonalAlignment::BOTTOM_RIGHT, a.mma_core_mode = fb::DataType::HALF;
        a.cu_seq_len_kv = 20;
        cases.push_back({"Sdpa", hashOfNodeAttributes(std::move(a)),
                         Feed()
                             .raw({12, 1}).ref(true, 0).ref(true, 1).ref(true, 2).ref(true, 0)
                             .raw({1}).ref(true, 2).absentOptionals(22).raw({1}).ref(false, 7)  // attn_mask .. amax_o
                             .absentOptionals(1).raw({0, 1, 0, 0})                            // generate_stats, masks
                             .raw({1}).u32(0x80000000).absentOptionals(1)                     // dropout, scale value
                             .raw({1}).i64(-1).absentOptionals(1).raw({1}).u32(258)           // bounds, max_seq_len_kv
                             .i64(1).i64(2).i64(0).absentOptionals(1).raw({1}).ref(true, 1)});
    }
    {  // int64, enumeration
        fb::LayernormAttributesT a;
        // mean = 10 resolves to position 0, while normalized_dim_count stays the plain number -2.
        a.x = 10, a.normalized_dim_count = -2, a.mean = 10, a.forward_phase = fb::NormFwdPhase::TRAINING;
        cases.push_back({"Layernorm", hashOfNodeAttributes(std::move(a)),
                         Feed()
                             .raw({11, 1}).ref(true, 0).absentRefs(4).i64(-2)
                             .raw({1}).ref(true, 0).absentOptionals(1).i64(2)});
    }
    {  // int32 list
        fb::BlockScaleDequantizeAttributesT a;
        // Each element of an int32 list is fed as 32 bits, so -2 becomes 0xfffffffe.
        a.block_size = {1, -2};
        cases.push_back({"BlockScaleDequantize", hashOfNodeAttributes(std::move(a)),
                         Feed().raw({13, 1}).absentRefs(3).u32(2).u32(1).u32(0xfffffffe).raw({0})});
    }
    {  // optional floats as bit patterns; `axis_tensor_uid` fed raw
        fb::PointwiseAttributesT a;
        // relu_lower_clip 1.5 is fed as its float bits 0x3fc00000, and axis_tensor_uid = 10 stays
        // the number 10 rather than becoming position 0.
        a.operation = fb::PointwiseMode::MUL, a.relu_lower_clip = 1.5f, a.axis_tensor_uid = 10;
        a.in_0 = 30, a.in_1 = 20;
        cases.push_back({"Pointwise", hashOfNodeAttributes(std::move(a)),
                         Feed()
                             .raw({2, 1}).i64(3).raw({1}).u32(0x3fc00000).absentOptionals(2).raw({1}).i64(10)
                             .ref(true, 2).raw({1}).ref(true, 1).absentOptionals(1).ref(false, 0).absentOptionals(3)});
    }
    // Each case's node hash must equal the hash of its hand-written feed.
    for (const Case& c : cases) EXPECT_EQ(c.hash, fnv(c.expected.bytes)) << c.name;
}

TEST(GraphContentKey, TensorFieldsFeedInDeclarationOrder) {
    fb::GraphT g;
    for (const std::int64_t uid : {10, 20}) {
        g.tensors.push_back(std::make_unique<fb::TensorAttributesT>());
        g.tensors.back()->uid = uid;
    }
    // The two tensors set different fields, so each tensor's feed mixes present and absent
    // encodings.
    fb::TensorAttributesT& first = *g.tensors[0];
    first.name = "first";
    first.data_type = fb::DataType::HALF;
    first.strides = {1};
    first.dims = {2, 3};
    first.virtual_ = true;
    first.value.Set(fb::Value8(2));
    // uid 20 belongs to the second tensor, so ragged_uid is fed as position 1.
    first.ragged_uid = 20;
    first.int_a = 8;
    fb::TensorAttributesT& second = *g.tensors[1];
    // A data type of -1 is fed sign-extended as i64(-1).
    second.data_type = static_cast<fb::DataType>(-1);
    second.value.Set(fb::Value64B(-3));
    second.flag = true;
    second.int_b = 4;
    const Bytes bytes = pack(g);
    const fb::Graph* root = rootOf(bytes);

    Hasher firstFeed;
    // A tensor is hashed on its own, using the whole graph's canon to resolve its references.
    fb::cachekey::hashAppend(firstFeed, root->tensors()->Get(0), canonOf(root));
    // The name is not fed; value type 4 is followed by its presence byte and payload 2, and the
    // absent int_b reads as 1.
    EXPECT_EQ(firstFeed.state, fnv(Feed()
                                       .raw({1}).i64(2).u32(1).i64(1).u32(2).i64(2).i64(3)  // type, strides, dims
                                       .raw({1, 4, 1, 2, 0}).raw({1}).ref(true, 1)          // virtual, value, flag, ragged
                                       .i64(8).i64(1)
                                       .bytes));
    Hasher secondFeed;
    fb::cachekey::hashAppend(secondFeed, root->tensors()->Get(1), canonOf(root));
    // No lists feeds two zero counts; value type 7 carries -3 as 64 bits, and the absent int_a
    // reads as 16.
    EXPECT_EQ(secondFeed.state, fnv(Feed()
                                        .raw({1}).i64(-1).u32(0).u32(0)
                                        .raw({0, 7, 1}).i64(-3).raw({1, 0})
                                        .i64(16).i64(4)
                                        .bytes));
}

TEST(UidCanon, ResolvesToTheFirstTensorWithTheUid) {
    fb::GraphT g;
    // 0 is the uid default, so the second tensor is packed without a uid field and still reads as
    // 0.
    for (const std::int64_t uid : {4, 0, 4, 9}) {
        g.tensors.push_back(std::make_unique<fb::TensorAttributesT>());
        g.tensors.back()->uid = uid;
    }
    const Bytes bytes = pack(g);
    const auto canon = canonOf(rootOf(bytes));
    // The duplicate 4 at index 2 is ignored, because the first match wins.
    EXPECT_EQ(canon(4), (fb::cachekey::CanonicalRef{true, 0}));
    EXPECT_EQ(canon(0), (fb::cachekey::CanonicalRef{true, 1}));  // the tensor without a uid field
    EXPECT_EQ(canon(9), (fb::cachekey::CanonicalRef{true, 3}));
    // No tensor has -3, so the uid comes back not found and unchanged.
    EXPECT_EQ(canon(-3), (fb::cachekey::CanonicalRef{false, -3}));
    EXPECT_EQ(fb::cachekey::UidCanon(nullptr)(7), (fb::cachekey::CanonicalRef{false, 7}));
}

}  // namespace
