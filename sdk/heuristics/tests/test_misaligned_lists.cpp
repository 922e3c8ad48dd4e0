// Verified graphs whose [long] lists sit at addresses that are 4 mod 8, read by every reader. The
// verifier accepts both (it checks list alignment relative to the buffer start, and the length field
// only for 4 bytes); a typed 8-byte load of an element stops the sanitizer build.
#include "sdk/cache_keys/logical_equality.hpp"
#include "sdk/graph_access/list_elements.hpp"
#include "sdk/heuristics/feature_cache.hpp"
#include "sdk/heuristics/tests/feature_test_graphs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;
namespace heur = corvex_plugin_sdk::heuristics;
using namespace corvex_heuristics_test;
using Bytes = std::vector<std::uint8_t>;

// A copy of a buffer placed `shift` bytes past an 8-aligned address.
class Placed {
public:
    Placed(const Bytes& bytes, std::size_t shift)
        : storage_((bytes.size() + shift + 7) / 8), data_(reinterpret_cast<std::uint8_t*>(storage_.data()) + shift),
          size_(bytes.size()) {
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    const fb::Graph* root() const { return flatbuffers::GetRoot<fb::Graph>(data_); }

private:
    std::vector<std::uint64_t> storage_;
    std::uint8_t* data_;
    std::size_t size_;
};

std::uintptr_t addressMod8(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 8; }

// One tensor with four strides and one RMS-norm node, the node table sharing the tensor's bytes:
// the strides list starts at byte 64 of the buffer, so its elements start at 4 mod 8.
Bytes hostileGraph() {
    constexpr std::string_view HEX =
        "14000000 10000c00 00000000 00000000 04000400 10000000 04000000 01000000 10000000 0c000c00 00000000 "
        "07000800 0c000000 0000000a 08000000 04000400 04000000 01000000 10000000 00000000 00000e00 1c001000 "
        "00080c00 00000000 00000000";
    Bytes bytes;
    for (std::size_t k = 0; k < HEX.size(); ++k) {
        if (HEX[k] == ' ') continue;
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(HEX.substr(k, 2)), nullptr, 16)));
        ++k;
    }
    return bytes;
}

// A convolution with a stride list, and a batch norm with a peer_stats uid list.
Bytes convolutionGraph() {
    const auto convolution = make<fb::ConvolutionFwdAttributesT>([](auto& t) {
        t.x = 1, t.w = 2, t.y = 3;
        t.pre_padding = {0, 0}, t.post_padding = {0, 0}, t.stride = {2, 3}, t.dilation = {1, 1};
    });
    const auto batchnorm = make<fb::BatchnormAttributesT>([](auto& t) { t.x = 1, t.peer_stats = {3, 1}; });
    const std::vector<TensorSpec> tensors{packed(1, {1, 4, 8, 8}), packed(2, {8, 4, 3, 3}), packed(3, {1, 8, 3, 2})};
    return buildGraph(tensors, std::vector<NodeMaker>{nodeOf(convolution), nodeOf(batchnorm)});
}

// Records what the operand visitor hands over.
struct Calls {
    std::vector<std::string> seen;
    void tensor(std::string_view name, std::int64_t uid, bool) {
        seen.push_back(std::string(name) + "=" + std::to_string(uid));
    }
    template <typename T>
    void scalar(std::string_view, T) {}
    template <typename T>
    void element(std::string_view name, std::uint64_t index, T value) {
        seen.push_back(std::string(name) + "[" + std::to_string(index) + "]=" + std::to_string(value));
    }
};

struct Case {
    const char* name;
    Bytes bytes;
    std::size_t shift;                 // where the buffer starts relative to an 8-aligned address
    std::vector<std::string> visited;  // some visitor calls of the graph's nodes, in order
    Bindings features;                 // some features problemFeatures must publish
};

std::vector<Case> cases() {
    return {
        {"ListInsideAlignedBuffer", hostileGraph(), 0, {"x=0"},
         {{"graph.tensors[0].strides[0]", I(68719476737)},
          {"graph.tensors[0].strides[1]", I(3940649673949184)},
          {"graph.tensors[0].strides[2]", I(3386495814598684)},
          {"graph.tensors[0].strides[3]", I(0)},
          {"graph.nodes[0].x.strides[1]", I(3940649673949184)}}},
        {"PackedBufferAtFourModEight", convolutionGraph(), 4,
         {"x=1", "w=2", "y=3", "pre_padding[0]=0", "post_padding[1]=0", "stride[0]=2", "stride[1]=3", "dilation[0]=1",
          "peer_stats[0]=3", "peer_stats[1]=1"},
         {{"graph.tensors[0].dims[3]", I(8)},
          {"graph.tensors[2].strides[3]", I(1)},
          {"graph.nodes[0].stride[1]", I(3)},
          {"graph.nodes[0].w.numel", I(288)},
          {"graph.nodes[0].flops", D(2.0 * 48 * 288 / 8)},
          {"graph.nodes[1].peer_stats[0].dims[1]", I(8)}}},
    };
}

TEST(MisalignedLists, EveryReaderCopesWithEightByteElementsAtFourModEight) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Placed buffer(c.bytes, c.shift);
        const Placed twin(c.bytes, c.shift);
        const auto* strides = buffer.root()->tensors()->Get(0)->strides();
        ASSERT_NE(strides, nullptr);
        ASSERT_EQ(addressMod8(strides->Data()), 4u) << "the fixture no longer misplaces the list";

        // Wrapper accessors, and the lists read as a consumer reads them.
        const fu::GraphWrapper graph(buffer.data(), buffer.size());
        ASSERT_TRUE(graph.isValid());
        for (const auto& [uid, tensor] : graph.getTensorMap()) {
            for (const std::int64_t d : fu::listElements(tensor->dims())) (void)d;
            for (const std::int64_t s : fu::listElements(tensor->strides())) (void)s;
        }
        EXPECT_TRUE(graph.hasOnlySupportedAttributes({fb::NodeAttributes::ConvolutionFwdAttributes,
                                                      fb::NodeAttributes::BatchnormAttributes,
                                                      fb::NodeAttributes::RMSNormAttributes}));

        // The operand visitor.
        Calls calls;
        for (std::uint32_t i = 0; i < graph.nodeCount(); ++i) {
            EXPECT_TRUE(fb::node_operands::visit(graph.getNodeWrapper(i).node(), calls));
        }
        std::size_t next = 0;
        for (const std::string& call : calls.seen) {
            if (next < c.visited.size() && call == c.visited[next]) ++next;
        }
        EXPECT_EQ(next, c.visited.size()) << "missing or out of order from " << c.visited[next];

        // The content hash over the placed buffer equals the key's over its own copy, and the graph
        // equals an identical copy of itself.
        const fu::GraphContentKey key(graph);
        ASSERT_NE(key.bytes, nullptr);
        fb::cachekey::Hasher h;
        fb::cachekey::hashAppend(h, buffer.root(), fb::cachekey::UidCanon(buffer.root()->tensors()));
        EXPECT_EQ(h.state, key.hash);
        EXPECT_TRUE(fb::cachekey::logicallyEqual(buffer.root(), twin.root(),
                                                 fb::cachekey::UidCanon(buffer.root()->tensors()),
                                                 fb::cachekey::UidCanon(twin.root()->tensors())));

        // Extraction, direct and cached (the second lookup compares against the stored key).
        const Bindings direct = bindingsOf(heur::problemFeatures(graph, DEVICE));
        for (const auto& [name, value] : c.features) {
            const auto found = direct.find(name);
            ASSERT_NE(found, direct.end()) << name;
            EXPECT_EQ(found->second, value) << name;
        }
        const fu::GraphWrapper twinGraph(twin.data(), twin.size());
        EXPECT_EQ(bindingsOf(*heur::cachedProblemFeatures(graph, DEVICE)), direct);
        EXPECT_EQ(bindingsOf(*heur::cachedProblemFeatures(twinGraph, DEVICE)), direct);
    }
}

}  // namespace
