// Graph, node, engine-configuration and knob wrappers: validity, messages, check order, caches.
#include "sdk/graph_access/engine_config_wrappers.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "tests/support/allocation_counter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

using Bytes = std::vector<std::uint8_t>;

// An interface is neither copied nor moved through a reference to it (that would copy nothing);
// the wrappers keep their own copies (node and knob views) and moves (buffer views).
template <typename Interface>
constexpr bool ASSIGNABLE = std::is_copy_assignable_v<Interface> || std::is_move_assignable_v<Interface>;
// Neither interface can be copy-assigned or move-assigned, so code that holds only an IGraph,
// INodeWrapper, IEngineConfig or IKnobSetting reference cannot overwrite the wrapper behind it.
static_assert(!ASSIGNABLE<fu::IGraph> && !ASSIGNABLE<fu::INodeWrapper>);
static_assert(!ASSIGNABLE<fu::IEngineConfig> && !ASSIGNABLE<fu::IKnobSetting>);
// COPIES needs both nothrow copy construction and nothrow copy assignment, so node and knob
// wrappers can be stored and copied without a throw path.
template <typename Wrapper>
constexpr bool COPIES = std::is_nothrow_copy_constructible_v<Wrapper> && std::is_nothrow_copy_assignable_v<Wrapper>;
// ONLY_MOVES needs nothrow moves and forbids every copy, so a graph or engine-config wrapper, with
// its caches, is handed over and never duplicated.
template <typename Wrapper>
constexpr bool ONLY_MOVES = std::is_nothrow_move_constructible_v<Wrapper> && std::is_nothrow_move_assignable_v<Wrapper> &&
                            !std::is_copy_constructible_v<Wrapper> && !std::is_copy_assignable_v<Wrapper>;
static_assert(COPIES<fu::NodeWrapper> && COPIES<fu::KnobSettingWrapper>);
static_assert(ONLY_MOVES<fu::GraphWrapper> && ONLY_MOVES<fu::EngineConfigWrapper>);

// Finishes the builder with the given root and copies the finished bytes into an owned vector, so
// the buffer outlives the builder; every buffer helper below returns through here.
Bytes finish(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<void> root) {
    builder.Finish(root);
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Passes only if the call throws E, or a type derived from it, whose what() equals message. No
// throw, or another std::exception type, records a failure. The label goes into the failure trace.
template <typename E>
void expectThrows(const std::function<void()>& call, std::string_view message, const std::string& what) {
    SCOPED_TRACE(what);
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(std::string_view(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type: " << e.what();
    }
}

// Chooses whether moveInto exercises the move constructor or the move assignment operator.
enum class Move { Construct, Assign };

// Moves `source` into `target`: by construction, or by assignment onto a wrapper over `previous`
// that `warm` filled first, so that the assignment has caches to destroy.
template <class Wrapper, class Warm>
const Wrapper& moveInto(std::optional<Wrapper>& target, Wrapper& source, Move how, const Bytes& previous, Warm warm) {
    // Construction path: target starts empty and is built straight from the moved source.
    if (how == Move::Construct) return target.emplace(std::move(source));
    // Assignment path: a wrapper over other bytes is built and warmed first, so the assignment
    // must release filled caches and not empty ones.
    warm(target.emplace(previous.data(), previous.size()));
    *target = std::move(source);
    return *target;
}

// ---- GraphWrapper / NodeWrapper ----

// Two named nodes (Matmul, Convolution forward without table), two tensors with uid 7 and one
// without uid.
Bytes twoNodeGraph() {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::TensorAttributes>> tensors{
        fb::CreateTensorAttributes(b, 7, b.CreateString("first")),
        fb::CreateTensorAttributes(b, 7, b.CreateString("second")),
        fb::CreateTensorAttributes(b, 0, b.CreateString("no uid")),
    };
    // Built before the node list because a FlatBufferBuilder must finish each child table before
    // it starts the parent table that refers to it.
    const auto matmul = fb::CreateMatmulAttributes(b, 1, 2, 3);
    std::vector<flatbuffers::Offset<fb::Node>> nodes{
        fb::CreateNode(b, b.CreateString("mm"), fb::DataType::FLOAT, fb::NodeAttributes::MatmulAttributes,
                       matmul.Union()),
        fb::CreateNode(b, b.CreateString("conv"), fb::DataType::HALF, fb::NodeAttributes::ConvolutionFwdAttributes),
    };
    // A name offset of 0 leaves the graph name absent, and the three data types stay NOT_SET. Only
    // the tensor and node vectors are filled.
    return finish(b, fb::CreateGraph(b, 0, fb::DataType::NOT_SET, fb::DataType::NOT_SET, fb::DataType::NOT_SET,
                                     b.CreateVector(tensors), b.CreateVector(nodes))
                         .Union());
}

// One unnamed node, one tensor with uid 3.
Bytes oneNodeGraph() {
    flatbuffers::FlatBufferBuilder b;
    // The tensor has uid 3 and no name, and the node has no fields at all. This gives moveInto
    // previous caches that differ from the source's.
    const auto tensors = b.CreateVector(std::vector{fb::CreateTensorAttributes(b, 3)});
    const auto nodes = b.CreateVector(std::vector{fb::CreateNode(b)});
    return finish(b, fb::CreateGraph(b, 0, fb::DataType::NOT_SET, fb::DataType::NOT_SET, fb::DataType::NOT_SET,
                                     tensors, nodes)
                         .Union());
}

// Only the name "g" is written, so the tensor and node vectors are absent. The wrappers report
// that case differently from an empty vector.
Bytes graphWithoutNodes() {
    flatbuffers::FlatBufferBuilder b;
    return finish(b, fb::CreateGraph(b, b.CreateString("g")).Union());
}

// Both lists present but empty (the direct builders only).
Bytes graphWithEmptyLists() {
    flatbuffers::FlatBufferBuilder b;
    // Empty vectors are still written, so both fields are present with length zero, unlike in
    // graphWithoutNodes.
    const auto tensors = b.CreateVector(std::vector<flatbuffers::Offset<fb::TensorAttributes>>{});
    const auto nodes = b.CreateVector(std::vector<flatbuffers::Offset<fb::Node>>{});
    return finish(b, fb::CreateGraph(b, 0, fb::DataType::NOT_SET, fb::DataType::NOT_SET, fb::DataType::NOT_SET,
                                     tensors, nodes)
                         .Union());
}

// Checks the contract for a graph that failed validation: isValid() is false, bytes() is a null
// pointer with size zero, and each accessor throws std::invalid_argument "Graph is not valid".
void expectEveryGraphOperationRejects(const fu::IGraph& graph) {
    EXPECT_FALSE(graph.isValid());
    // bytes() gives {nullptr, 0} even when the wrapper was built with a nonzero size, as the
    // null-pointer input below shows.
    EXPECT_EQ(graph.bytes(), (std::pair<const std::uint8_t*, std::size_t>{nullptr, 0}));
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"getGraph", [&] { (void)graph.getGraph(); }},
        {"nodeCount", [&] { (void)graph.nodeCount(); }},
        {"hasOnlySupportedAttributes", [&] { (void)graph.hasOnlySupportedAttributes({}); }},
        {"getNode", [&] { (void)graph.getNode(0); }},
        {"getNodeWrapper", [&] { (void)graph.getNodeWrapper(0); }},
        {"nodeWrappers", [&] { (void)graph.nodeWrappers(); }},
        {"getTensorMap", [&] { (void)graph.getTensorMap(); }},
    };
    // Each accessor runs through expectThrows, so a failure names the accessor that did not throw.
    for (const auto& [name, call] : calls) expectThrows<std::invalid_argument>(call, "Graph is not valid", name);
}

TEST(GraphWrapper, InvalidBuffersMakeAnInvalidWrapperWhoseAccessorsThrow) {
    const Bytes valid = twoNodeGraph();
    Bytes zeroRoot = valid;
    // Zeroing the four-byte root offset makes the root point at the start of the buffer. The
    // wrapper is expected to reject this buffer.
    zeroRoot[0] = zeroRoot[1] = zeroRoot[2] = zeroRoot[3] = 0;
    // Keeps only the first eleven bytes, a truncated copy of a valid graph.
    const Bytes eleven(valid.begin(), valid.begin() + 11);

    // A null pointer with a nonzero size must give an invalid wrapper and must not be read
    // through.
    expectEveryGraphOperationRejects(fu::GraphWrapper(nullptr, valid.size()));
    expectEveryGraphOperationRejects(fu::GraphWrapper(eleven.data(), eleven.size()));
    expectEveryGraphOperationRejects(fu::GraphWrapper(zeroRoot.data(), zeroRoot.size()));
    // The same bytes, verified, make a valid wrapper that keeps exactly them.
    const fu::GraphWrapper good(valid.data(), valid.size());
    EXPECT_TRUE(good.isValid());
    // bytes() returns the caller's own pointer and size, so the wrapper refers to valid's storage,
    // and valid must outlive it.
    EXPECT_EQ(good.bytes(), (std::pair<const std::uint8_t*, std::size_t>{valid.data(), valid.size()}));
}

TEST(GraphWrapper, GraphWithoutNodesVector) {
    const Bytes buffer = graphWithoutNodes();
    const fu::GraphWrapper graph(buffer.data(), buffer.size());
    ASSERT_TRUE(graph.isValid());
    // With the nodes vector absent, nodeCount is 0. The graph passes even an empty attribute set
    // because no node needs a check, and the tensor map is empty.
    EXPECT_EQ(graph.nodeCount(), 0u);
    EXPECT_TRUE(graph.hasOnlySupportedAttributes({}));
    EXPECT_TRUE(graph.getTensorMap().empty());
    // Absent nodes vector: each node accessor throws std::out_of_range "No nodes in graph", unlike
    // the empty-vector case below.
    expectThrows<std::out_of_range>([&] { (void)graph.getNode(0); }, "No nodes in graph", "getNode");
    expectThrows<std::out_of_range>([&] { (void)graph.getNodeWrapper(0); }, "No nodes in graph", "getNodeWrapper");
    expectThrows<std::out_of_range>([&] { (void)graph.nodeWrappers(); }, "No nodes in graph", "nodeWrappers");
}

TEST(GraphWrapper, GraphWithEmptyNodesVector) {
    const Bytes buffer = graphWithEmptyLists();
    const fu::GraphWrapper graph(buffer.data(), buffer.size());
    ASSERT_TRUE(graph.isValid());
    EXPECT_EQ(graph.nodeCount(), 0u);
    // Called twice: with an empty but present vector, nodeWrappers returns an empty list instead
    // of throwing, and the second call returns the cached list.
    EXPECT_TRUE(graph.nodeWrappers().empty());
    EXPECT_TRUE(graph.nodeWrappers().empty());
    // With a present, empty vector, index 0 fails with the general range message and not "No nodes
    // in graph".
    expectThrows<std::out_of_range>([&] { (void)graph.getNode(0); }, "Index out of range for graph nodes", "getNode");
    expectThrows<std::out_of_range>([&] { (void)graph.getNodeWrapper(0); }, "Index out of range for graph nodes",
                                    "getNodeWrapper");
}

// Caches that stay empty once filled still count as filled: a warmed wrapper never writes again,
// so threads may share it, with lists empty or not.
TEST(GraphWrapper, WarmedWrapperOnlyReads) {
    // Runs once with empty lists and once with filled ones, because an empty cache must also count
    // as filled.
    for (const Bytes& buffer : {graphWithEmptyLists(), twoNodeGraph()}) {
        const fu::GraphWrapper graph(buffer.data(), buffer.size());
        // These first calls fill both caches. The references are kept to check that later calls
        // hand back the very same objects.
        const fu::IGraph::TensorMap& map = graph.getTensorMap();
        const fu::IGraph::NodeWrapperList& list = graph.nodeWrappers();
        const std::size_t tensors = map.size();
        // The first node wrapper's address, or null for an empty list, lets the threads below
        // check that they see the same cached object.
        const fu::INodeWrapper* first = list.empty() ? nullptr : list.front().get();
        // A different bucket count after the loop would show that the map was rebuilt or rehashed.
        const auto buckets = map.bucket_count();
        // allocationsOf counts heap allocations made inside the lambda. A thousand repeated reads
        // must allocate nothing, which shows that no cache is rebuilt.
        const auto allocations = corvex_test::allocationsOf([&] {
            for (int i = 0; i < 1000; ++i) {
                EXPECT_EQ(&graph.getTensorMap(), &map);
                EXPECT_EQ(&graph.nodeWrappers(), &list);
            }
        });
        EXPECT_EQ(allocations.calls, 0u) << tensors << " tensors";
        EXPECT_EQ(map.bucket_count(), buckets);

        // ASan and UBSan see no race as such: a warmed wrapper that still wrote would show in the
        // allocation count above and, in the ASan build, as a double free when threads here
        // replace the same cache at once.
        std::vector<std::thread> threads;
        // Eight threads each read both caches a thousand times and compare them with the values
        // seen first.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    const fu::IGraph::NodeWrapperList& nodes = graph.nodeWrappers();
                    if (graph.getTensorMap().size() != tensors || (nodes.empty() ? nullptr : nodes.front().get()) != first) {
                        // Aborts the whole process on a mismatch instead of using an EXPECT from a
                        // worker thread.
                        std::abort();
                    }
                }
            });
        }
        // Joined before the loop iteration ends, because the threads capture graph, tensors and
        // first by reference.
        for (std::thread& thread : threads) thread.join();
    }
}

// Fills both lazy caches of a graph wrapper. It is the warm step for moveInto and runs before the
// self-move.
void warmGraph(const fu::GraphWrapper& graph) {
    (void)graph.getTensorMap();
    (void)graph.nodeWrappers();
}

// The moved-to wrapper keeps the filled caches; the moved-from one answers from its buffer as a
// fresh wrapper would.
TEST(GraphWrapper, MoveHandsOverTheCachesAndTheSourceStillAnswers) {
    const Bytes buffer = twoNodeGraph();
    const Bytes previous = oneNodeGraph();
    // The moved wrapper must report this same pointer and size, since it reads the caller's
    // buffer.
    const std::pair<const std::uint8_t*, std::size_t> bytes{buffer.data(), buffer.size()};
    for (const Move how : {Move::Construct, Move::Assign}) {
        SCOPED_TRACE(how == Move::Construct ? "by construction" : "by assignment");
        fu::GraphWrapper source(buffer.data(), buffer.size());
        warmGraph(source);
        // A cached node wrapper's address and a cached map entry's address, compared after the
        // move to show that the caches were transferred and not rebuilt.
        const fu::INodeWrapper* first = &source.getNodeWrapper(0);
        const auto* entry = &source.getTensorMap().at(7);
        std::optional<fu::GraphWrapper> target;
        const fu::GraphWrapper& moved = moveInto(target, source, how, previous, warmGraph);

        // Zero allocations while querying moved shows that each answer came from the transferred
        // caches.
        const auto allocations = corvex_test::allocationsOf([&] {
            EXPECT_TRUE(moved.isValid());
            EXPECT_EQ(moved.bytes(), bytes);
            EXPECT_EQ(moved.nodeCount(), 2u);
            EXPECT_EQ(moved.getTensorMap().size(), 2u);
            EXPECT_EQ(&moved.getTensorMap().at(7), entry);
            ASSERT_EQ(moved.nodeWrappers().size(), 2u);
            EXPECT_EQ(moved.nodeWrappers()[0].get(), first);
            EXPECT_EQ(&moved.getNodeWrapper(0), first);
        });
        EXPECT_EQ(allocations.calls, 0u);

        // The moved-from source stays valid over the same buffer and rebuilds its caches on
        // demand.
        EXPECT_TRUE(source.isValid());
        EXPECT_EQ(source.bytes(), bytes);
        EXPECT_EQ(source.nodeCount(), 2u);
        const fu::IGraph::TensorMap& map = source.getTensorMap();
        ASSERT_EQ(map.size(), 2u);
        // Map values point at tensors inside the shared buffer, so source's new map and moved's
        // transferred map hold equal pointers for uid 7.
        EXPECT_EQ(map.at(7), moved.getTensorMap().at(7));
        EXPECT_EQ(map.at(0)->name()->str(), "no uid");
        const fu::IGraph::NodeWrapperList& nodes = source.nodeWrappers();
        ASSERT_EQ(nodes.size(), 2u);
        // Source built new node wrappers, so the address differs from first. The loop below still
        // finds each one wrapping the same buffer node as moved's.
        EXPECT_NE(nodes[0].get(), first);
        for (std::uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(&source.getNodeWrapper(i), nodes[i].get());
            EXPECT_EQ(&nodes[i]->node(), &moved.getNodeWrapper(i).node());
        }
    }

    // A self-move keeps what the wrapper holds.
    fu::GraphWrapper graph(buffer.data(), buffer.size());
    warmGraph(graph);
    const fu::INodeWrapper* first = &graph.getNodeWrapper(0);
    // Aliasing through a reference hides the self-move from compiler warnings. The assignment must
    // leave the caches in place, which the saved address of node wrapper 0 confirms.
    fu::GraphWrapper& alias = graph;  // a self-move the compiler does not warn of
    graph = std::move(alias);
    EXPECT_EQ(graph.nodeCount(), 2u);
    EXPECT_EQ(graph.getTensorMap().size(), 2u);
    EXPECT_EQ(&graph.getNodeWrapper(0), first);
}

// An index past the end throws before the node cache is filled: on a wrapper warmed only through
// getTensorMap(), such calls write nothing and so may overlap.
TEST(GraphWrapper, OutOfRangeNodeWrapperLeavesTheNodeCacheUnfilled) {
    const Bytes buffer = twoNodeGraph();
    // Baseline: the number of allocations a fresh wrapper needs to build its node-wrapper list.
    const auto buildAllocations = [&] {
        const fu::GraphWrapper fresh(buffer.data(), buffer.size());
        return corvex_test::allocationsOf([&] { (void)fresh.nodeWrappers(); }).calls;
    }();
    // The baseline must be positive, or the comparison below could not tell a built cache from a
    // filled one.
    ASSERT_GT(buildAllocations, 0u);
    // Index 2 is the first index past the end of the two-node graph, and 99 is far past it.
    for (const std::uint32_t index : {2u, 99u}) {
        const fu::GraphWrapper graph(buffer.data(), buffer.size());
        (void)graph.getTensorMap();
        expectThrows<std::out_of_range>([&] { (void)graph.getNodeWrapper(index); },
                                        "Index out of range for graph nodes", std::to_string(index));
        // Had the failed getNodeWrapper built the node cache, this call would allocate nothing.
        // Matching the baseline shows that the cache was still empty.
        EXPECT_EQ(corvex_test::allocationsOf([&] { (void)graph.nodeWrappers(); }).calls, buildAllocations) << index;
    }
}

TEST(GraphWrapper, NodesAndNodeWrappers) {
    const Bytes buffer = twoNodeGraph();
    const fu::GraphWrapper graph(buffer.data(), buffer.size());
    ASSERT_TRUE(graph.isValid());
    EXPECT_EQ(graph.nodeCount(), 2u);
    // getNode returns the buffer's Node by reference, and index 1 is "conv".
    EXPECT_EQ(graph.getNode(1).name()->str(), "conv");
    expectThrows<std::out_of_range>([&] { (void)graph.getNode(2); }, "Index out of range for graph nodes", "getNode");
    expectThrows<std::out_of_range>([&] { (void)graph.getNodeWrapper(2); }, "Index out of range for graph nodes",
                                    "getNodeWrapper");

    // The first nodeWrappers call builds the list. Later calls return the same object, and
    // getNodeWrapper(i) returns its element i.
    const auto& first = graph.nodeWrappers();
    ASSERT_EQ(first.size(), 2u);
    const fu::INodeWrapper* second = first[1].get();
    EXPECT_EQ(&graph.nodeWrappers(), &first);
    EXPECT_EQ(graph.nodeWrappers()[1].get(), second);
    EXPECT_EQ(&graph.getNodeWrapper(1), second);
    // A node wrapper's node() is the same buffer object that getNode returns.
    EXPECT_EQ(&graph.getNodeWrapper(1).node(), &graph.getNode(1));

    const fu::INodeWrapper& mm = graph.getNodeWrapper(0);
    EXPECT_TRUE(mm.isValid());
    EXPECT_EQ(mm.name(), "mm");
    EXPECT_EQ(mm.attributesType(), fb::NodeAttributes::MatmulAttributes);
    // attributes() gives the union table pointer, equal to the one from the generated typed
    // accessor.
    EXPECT_EQ(mm.attributes(), graph.getNode(0).attributes_as_MatmulAttributes());
    EXPECT_EQ(mm.computeDataType(), fb::DataType::FLOAT);

    // Type set, no table: the type stays, the table is null.
    EXPECT_EQ(second->name(), "conv");
    EXPECT_EQ(second->attributesType(), fb::NodeAttributes::ConvolutionFwdAttributes);
    EXPECT_EQ(second->attributes(), nullptr);
    EXPECT_EQ(second->computeDataType(), fb::DataType::HALF);
}

TEST(GraphWrapper, NodeWithoutFieldsReadsDefaults) {
    flatbuffers::FlatBufferBuilder b;
    // The node is created with no fields, and the graph below gets a tensors offset of 0, so no
    // tensor vector is written.
    const auto nodes = b.CreateVector(std::vector<flatbuffers::Offset<fb::Node>>{fb::CreateNode(b)});
    const Bytes buffer = finish(
        b,
        fb::CreateGraph(b, 0, fb::DataType::NOT_SET, fb::DataType::NOT_SET, fb::DataType::NOT_SET, 0, nodes).Union());
    const fu::GraphWrapper graph(buffer.data(), buffer.size());
    const fu::INodeWrapper& node = graph.getNodeWrapper(0);
    // An absent name reads as an empty string, absent attributes as null, an absent type as NONE
    // and an absent data type as NOT_SET.
    EXPECT_EQ(node.name(), "");
    EXPECT_EQ(node.attributes(), nullptr);
    EXPECT_EQ(node.attributesType(), fb::NodeAttributes::NONE);
    EXPECT_EQ(node.computeDataType(), fb::DataType::NOT_SET);
    // A node without a type counts as NONE.
    EXPECT_TRUE(graph.hasOnlySupportedAttributes({fb::NodeAttributes::NONE}));
    // When only MatmulAttributes is allowed, the NONE-typed node makes the check fail.
    EXPECT_FALSE(graph.hasOnlySupportedAttributes({fb::NodeAttributes::MatmulAttributes}));
}

TEST(GraphWrapper, HasOnlySupportedAttributes) {
    const Bytes buffer = twoNodeGraph();
    const fu::GraphWrapper graph(buffer.data(), buffer.size());
    using A = fb::NodeAttributes;
    // An empty set rejects any graph that has nodes. Each single type also fails, because both
    // node types must appear in the set.
    EXPECT_FALSE(graph.hasOnlySupportedAttributes({}));
    EXPECT_FALSE(graph.hasOnlySupportedAttributes({A::MatmulAttributes}));
    EXPECT_FALSE(graph.hasOnlySupportedAttributes({A::ConvolutionFwdAttributes}));
    EXPECT_TRUE(graph.hasOnlySupportedAttributes({A::MatmulAttributes, A::ConvolutionFwdAttributes}));
    // Extra allowed types do no harm; only each node's own type has to be in the set.
    EXPECT_TRUE(
        graph.hasOnlySupportedAttributes({A::SdpaAttributes, A::MatmulAttributes, A::ConvolutionFwdAttributes}));
}

TEST(GraphWrapper, TensorMapKeepsTheLastTensorOfAUid) {
    const Bytes buffer = twoNodeGraph();
    const fu::GraphWrapper graph(buffer.data(), buffer.size());
    const auto& map = graph.getTensorMap();
    ASSERT_EQ(map.size(), 2u);
    // Both uid-7 tensors share one key, and the later one, "second", is kept. The tensor written
    // with uid 0 is still stored under key 0.
    EXPECT_EQ(map.at(7)->name()->str(), "second");
    EXPECT_EQ(map.at(0)->name()->str(), "no uid");
    // The map is cached: a second call returns the same object.
    EXPECT_EQ(&graph.getTensorMap(), &map);
}

// Validity is always asked through the virtual isValid().
class RefusingGraphWrapper : public fu::GraphWrapper {
public:
    using fu::GraphWrapper::GraphWrapper;
    // Forcing isValid() to false over a valid buffer shows that each accessor checks through the
    // virtual call and not through a stored flag.
    bool isValid() const override { return false; }
};

class RenamedNodeWrapper : public fu::NodeWrapper {
public:
    // Wraps one node but reports another through node(). name() reading "conv" shows that name()
    // reads through the virtual node().
    RenamedNodeWrapper(const fb::Node* own, const fb::Node* shown) : fu::NodeWrapper(own), shown_(shown) {}
    const fb::Node& node() const override { return *shown_; }

private:
    // Not owned; it points into the caller's buffer.
    const fb::Node* shown_;
};

TEST(GraphWrapper, ChecksGoThroughTheVirtualAccessors) {
    const Bytes buffer = twoNodeGraph();
    const RefusingGraphWrapper refusing(buffer.data(), buffer.size());
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { (void)refusing.getGraph(); }, [&] { (void)refusing.nodeCount(); },
             [&] { (void)refusing.getNodeWrapper(0); }, [&] { (void)refusing.getTensorMap(); }}) {
        // Each accessor throws even though the bytes verify, because refusing reports itself as
        // invalid.
        expectThrows<std::invalid_argument>(call, "Graph is not valid", "refusing");
    }
    const fu::GraphWrapper graph(buffer.data(), buffer.size());
    // own is node 0 ("mm") and shown is node 1 ("conv").
    const RenamedNodeWrapper renamed(&graph.getNode(0), &graph.getNode(1));
    EXPECT_EQ(renamed.name(), "conv");
}

// ---- EngineConfigWrapper / KnobSettingWrapper ----

struct Knob {
    // Chooses how engineConfig writes the value table: no table, an int with a value, an int table
    // without fields, a float, a string with text, or a string table without text.
    enum class Value { NONE, INT, INT_EMPTY, FLOAT, STRING, STRING_EMPTY };
    // With the defaults, a knob given only an id has type NONE and no value table.
    Knob(std::string id_, fb::KnobValue type_ = fb::KnobValue::NONE, Value value_ = Value::NONE, std::int64_t i_ = 0,
         double f_ = 0.0, std::string s_ = {})
        : id(std::move(id_)), type(type_), value(value_), i(i_), f(f_), s(std::move(s_)) {}
    std::string id;  // "\x01" leaves knob_id absent
    // The type is written apart from the value, so a knob can pair a type with a missing or
    // differently shaped value.
    fb::KnobValue type;
    Value value;
    std::int64_t i;
    double f;
    std::string s;
};

// Builds an EngineConfig buffer holding engineId and one KnobSetting per Knob, in order. If
// withList is false, the knob vector is left out entirely.
Bytes engineConfig(std::int64_t engineId, const std::vector<Knob>& knobs, bool withList = true) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::KnobSetting>> offsets;
    for (const Knob& knob : knobs) {
        // A default offset of 0 leaves the value absent for Value::NONE.
        flatbuffers::Offset<void> value;
        switch (knob.value) {
            case Knob::Value::NONE: break;
            case Knob::Value::INT: value = fb::CreateIntValue(b, knob.i).Union(); break;
            case Knob::Value::INT_EMPTY: value = fb::CreateIntValue(b).Union(); break;
            case Knob::Value::FLOAT: value = fb::CreateFloatValue(b, knob.f).Union(); break;
            case Knob::Value::STRING: value = fb::CreateStringValue(b, b.CreateString(knob.s)).Union(); break;
            case Knob::Value::STRING_EMPTY: value = fb::CreateStringValue(b).Union(); break;
        }
        // Only the sentinel id leaves knob_id absent; every other id, the empty one included, is
        // written as a string.
        const auto id = knob.id == "\x01" ? flatbuffers::Offset<flatbuffers::String>() : b.CreateString(knob.id);
        offsets.push_back(fb::CreateKnobSetting(b, id, knob.type, value));
    }
    // An offset of 0 leaves the knob_settings field out of the table.
    const auto list = withList ? b.CreateVector(offsets) : 0;
    return finish(b, fb::CreateEngineConfig(b, engineId, list).Union());
}

// As for graphs: an empty knob list, once looked up, is never built again.
TEST(EngineConfigWrapper, WarmedWrapperOverAnEmptyKnobListOnlyReads) {
    const Bytes buffer = engineConfig(3, {});
    const fu::EngineConfigWrapper config(buffer.data(), buffer.size());
    // The first call builds the cached, empty knob list.
    const fu::IEngineConfig::KnobSettingList& list = config.knobSettingWrappers();
    // The id string is built outside the measured lambda, so only the wrapper's own work is
    // counted.
    const std::string id = "k";
    const auto allocations = corvex_test::allocationsOf([&] {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(&config.knobSettingWrappers(), &list);
            EXPECT_FALSE(config.hasKnobSetting(id));
        }
    });
    // Neither the list nor the lookup allocated during the loop, so the empty list counts as
    // filled.
    EXPECT_EQ(allocations.calls, 0u);
}

// Unlike a graph wrapper's, a lookup that throws "not found" has filled the list and index: it
// needed the index to know. Later calls only read.
TEST(EngineConfigWrapper, ALookupThatFindsNothingFillsTheKnobs) {
    const Bytes buffer = engineConfig(3, {{"a", fb::KnobValue::IntValue, Knob::Value::INT, 1}});
    const fu::EngineConfigWrapper config(buffer.data(), buffer.size());
    const std::string a = "a", missing = "missing";
    // The first call, on an unfilled wrapper, throws "not found".
    expectThrows<std::out_of_range>([&] { (void)config.getKnobSettingByName(missing); },
                                    "KnobSetting with name 'missing' not found", "unfilled wrapper");
    const auto allocations = corvex_test::allocationsOf([&] {
        EXPECT_EQ(config.knobSettingWrappers().size(), 1u);
        EXPECT_TRUE(config.hasKnobSetting(a));
        EXPECT_EQ(&config.getKnobSettingByName(a), config.knobSettingWrappers()[0].get());
    });
    // No allocations for the list or the lookups afterwards, so the throwing call already filled
    // them.
    EXPECT_EQ(allocations.calls, 0u);
}

// Fills the knob-list cache of an engine-config wrapper, as the warm step for moveInto and before
// the self-move.
void warmConfig(const fu::EngineConfigWrapper& config) { (void)config.knobSettingWrappers(); }

// As for graphs: the moved-to wrapper keeps the knobs and their index, the moved-from one looks
// them up afresh.
TEST(EngineConfigWrapper, MoveHandsOverTheKnobsAndTheSourceStillAnswers) {
    const Bytes buffer = engineConfig(3, {{"a", fb::KnobValue::IntValue, Knob::Value::INT, 1},
                                          {"b", fb::KnobValue::StringValue, Knob::Value::STRING, 0, 0, "x"}});
    const Bytes previous = engineConfig(9, {{"z", fb::KnobValue::IntValue, Knob::Value::INT, 5}});
    const std::string a = "a", b = "b", z = "z";
    for (const Move how : {Move::Construct, Move::Assign}) {
        SCOPED_TRACE(how == Move::Construct ? "by construction" : "by assignment");
        fu::EngineConfigWrapper source(buffer.data(), buffer.size());
        warmConfig(source);
        // Address of the cached wrapper for knob "a", compared after the move.
        const fu::IKnobSetting* knobA = &source.getKnobSettingByName(a);
        std::optional<fu::EngineConfigWrapper> target;
        const fu::EngineConfigWrapper& moved = moveInto(target, source, how, previous, warmConfig);

        const auto allocations = corvex_test::allocationsOf([&] {
            EXPECT_TRUE(moved.isValid());
            EXPECT_EQ(moved.engineId(), 3);
            EXPECT_EQ(moved.knobSettingCount(), 2u);
            ASSERT_EQ(moved.knobSettingWrappers().size(), 2u);
            EXPECT_EQ(moved.knobSettingWrappers()[0].get(), knobA);
            EXPECT_EQ(&moved.getKnobSettingByName(a), knobA);
            EXPECT_TRUE(moved.hasKnobSetting(b));
            // Knob z exists only in previous, so after assignment the index must be the source's
            // and not the one it replaced.
            EXPECT_FALSE(moved.hasKnobSetting(z));
        });
        // Zero allocations means the knob list and its index were transferred.
        EXPECT_EQ(allocations.calls, 0u);

        EXPECT_TRUE(source.isValid());
        EXPECT_EQ(source.engineId(), 3);
        EXPECT_EQ(source.knobSettingCount(), 2u);
        const fu::IEngineConfig::KnobSettingList& knobs = source.knobSettingWrappers();
        ASSERT_EQ(knobs.size(), 2u);
        // The source built a new wrapper for "a", but it wraps the same KnobSetting in the buffer.
        EXPECT_NE(knobs[0].get(), knobA);
        EXPECT_EQ(&knobs[0]->getKnobSetting(), &knobA->getKnobSetting());
        EXPECT_EQ(&source.getKnobSettingByName(b), knobs[1].get());
        EXPECT_EQ(source.getKnobSettingByName(a).valueAs<fb::IntValue>().value(), 1);
        EXPECT_TRUE(source.hasKnobSetting(a));
        EXPECT_FALSE(source.hasKnobSetting(z));
        // The moved-from source also never sees the previous buffer's "z".
        expectThrows<std::out_of_range>([&] { (void)source.getKnobSettingByName(z); },
                                        "KnobSetting with name 'z' not found", "moved-from");
    }

    // A self-move keeps what the wrapper holds.
    fu::EngineConfigWrapper config(buffer.data(), buffer.size());
    warmConfig(config);
    const fu::IKnobSetting* knobA = &config.getKnobSettingByName(a);
    // Same self-move check as for graphs: the saved address of knob "a" must survive.
    fu::EngineConfigWrapper& alias = config;  // a self-move the compiler does not warn of
    config = std::move(alias);
    EXPECT_EQ(config.knobSettingWrappers().size(), 2u);
    EXPECT_EQ(&config.getKnobSettingByName(a), knobA);
}

TEST(EngineConfigWrapper, InvalidBuffersMakeAnInvalidWrapperWhoseAccessorsThrow) {
    const Bytes valid = engineConfig(3, {{"k", fb::KnobValue::IntValue, Knob::Value::INT, 5}});
    const Bytes eleven(valid.begin(), valid.begin() + 11);
    Bytes badRoot = valid;
    badRoot[0] = 0xF0;                   // root offset beyond the end
    const Bytes graph = twoNodeGraph();  // a graph is no engine configuration
    // Confirms that the unmodified bytes verify, so each failure below comes from the damage
    // alone.
    ASSERT_TRUE(fu::EngineConfigWrapper(valid.data(), valid.size()).isValid());

    // A null pointer with a real size, a truncated copy and a bad root offset.
    const std::vector<std::pair<const std::uint8_t*, std::size_t>> inputs{
        {nullptr, valid.size()}, {eleven.data(), eleven.size()}, {badRoot.data(), badRoot.size()}};
    for (const auto& [data, size] : inputs) {
        const fu::EngineConfigWrapper config(data, size);
        EXPECT_FALSE(config.isValid());
        const std::vector<std::pair<std::string, std::function<void()>>> calls{
            {"getEngineConfig", [&] { (void)config.getEngineConfig(); }},
            {"engineId", [&] { (void)config.engineId(); }},
            {"knobSettingCount", [&] { (void)config.knobSettingCount(); }},
            {"knobSettingWrappers", [&] { (void)config.knobSettingWrappers(); }},
            {"getKnobSettingByName", [&] { (void)config.getKnobSettingByName("k"); }},
            {"hasKnobSetting", [&] { (void)config.hasKnobSetting("k"); }},
        };
        for (const auto& [name, call] : calls) {
            // Each accessor must throw std::invalid_argument "Engine config is not valid".
            expectThrows<std::invalid_argument>(call, "Engine config is not valid", name);
        }
    }
}

TEST(EngineConfigWrapper, ConfigurationWithoutKnobs) {
    // An absent knob list and an empty one behave the same here, unlike graphs, where an absent
    // nodes vector throws "No nodes in graph".
    for (const bool withList : {false, true}) {
        SCOPED_TRACE(withList);
        const Bytes buffer = engineConfig(1, {}, withList);
        const fu::EngineConfigWrapper config(buffer.data(), buffer.size());
        ASSERT_TRUE(config.isValid());
        EXPECT_EQ(config.engineId(), 1);
        EXPECT_EQ(config.knobSettingCount(), 0u);
        EXPECT_TRUE(config.knobSettingWrappers().empty());
        EXPECT_FALSE(config.hasKnobSetting("global.workspace_size_limit"));
        // With no knobs, even the empty id is not found.
        EXPECT_FALSE(config.hasKnobSetting(""));
        expectThrows<std::out_of_range>([&] { (void)config.getKnobSettingByName("a"); },
                                        "KnobSetting with name 'a' not found", "getKnobSettingByName");
    }
}

TEST(EngineConfigWrapper, LaterKnobWithTheSameIdWinsLookups) {
    // "dup" has value 1, an id-less knob has value 9, and "dup" again has value 2.
    const Bytes buffer = engineConfig(0, {{"dup", fb::KnobValue::IntValue, Knob::Value::INT, 1},
                                          {"\x01", fb::KnobValue::IntValue, Knob::Value::INT, 9},
                                          {"dup", fb::KnobValue::IntValue, Knob::Value::INT, 2}});
    const fu::EngineConfigWrapper config(buffer.data(), buffer.size());
    EXPECT_EQ(config.engineId(), 0);
    // The count and the list keep all three knobs; duplicates are not merged.
    EXPECT_EQ(config.knobSettingCount(), 3u);
    const auto& knobs = config.knobSettingWrappers();
    ASSERT_EQ(knobs.size(), 3u);
    EXPECT_EQ(knobs[0]->valueAs<fb::IntValue>().value(), 1);
    EXPECT_EQ(knobs[2]->valueAs<fb::IntValue>().value(), 2);
    // The name lookup resolves "dup" to the later knob.
    EXPECT_EQ(&config.getKnobSettingByName("dup"), knobs[2].get());
    EXPECT_TRUE(config.hasKnobSetting("dup"));
    // A knob without id is found under the empty id.
    EXPECT_EQ(knobs[1]->knobId(), "");
    EXPECT_EQ(&config.getKnobSettingByName(""), knobs[1].get());
    // The list is cached and returned by reference.
    EXPECT_EQ(&config.knobSettingWrappers(), &knobs);
}

TEST(KnobSettingWrapper, ValueAsChecksTypeThenPresence) {
    const Bytes buffer = engineConfig(0, {{"float", fb::KnobValue::FloatValue, Knob::Value::FLOAT, 0, 2.5},
                                          {"typed-no-value", fb::KnobValue::IntValue},
                                          {"type-7", static_cast<fb::KnobValue>(7), Knob::Value::INT, 4},
                                          {"int-empty", fb::KnobValue::IntValue, Knob::Value::INT_EMPTY},
                                          {"string", fb::KnobValue::StringValue, Knob::Value::STRING, 0, 0, "x"}});
    const fu::EngineConfigWrapper config(buffer.data(), buffer.size());
    // Shared message that each type mismatch below must carry.
    const std::string_view wrongType = "Value is not of the expected type";

    const fu::IKnobSetting& f = config.getKnobSettingByName("float");
    EXPECT_EQ(f.valueType(), fb::KnobValue::FloatValue);
    // A float knob asked for as an int fails on its type.
    expectThrows<std::invalid_argument>([&] { (void)f.valueAs<fb::IntValue>(); }, wrongType, "float as int");
    // valueAs returns a reference to the same table that value() points to.
    EXPECT_EQ(&f.valueAs<fb::FloatValue>(), f.value());
    EXPECT_EQ(f.valueAs<fb::FloatValue>().value(), 2.5);

    const fu::IKnobSetting& noValue = config.getKnobSettingByName("typed-no-value");
    EXPECT_EQ(noValue.value(), nullptr);
    // The type matches but the table is absent, so the error is "Value is null".
    expectThrows<std::invalid_argument>([&] { (void)noValue.valueAs<fb::IntValue>(); }, "Value is null", "no value");
    // Wrong type and no table gives the type message, which shows that the type is checked before
    // presence.
    expectThrows<std::invalid_argument>([&] { (void)noValue.valueAs<fb::StringValue>(); }, wrongType, "type first");

    const fu::IKnobSetting& seven = config.getKnobSettingByName("type-7");
    EXPECT_EQ(static_cast<int>(seven.valueType()), 7);
    // A type value that matches none of the requested table types fails for each of IntValue,
    // FloatValue and StringValue, even though an int table is present.
    expectThrows<std::invalid_argument>([&] { (void)seven.valueAs<fb::IntValue>(); }, wrongType, "7 as int");
    expectThrows<std::invalid_argument>([&] { (void)seven.valueAs<fb::FloatValue>(); }, wrongType, "7 as float");
    expectThrows<std::invalid_argument>([&] { (void)seven.valueAs<fb::StringValue>(); }, wrongType, "7 as string");

    // An int table written without its field reads the schema default of 0.
    EXPECT_EQ(config.getKnobSettingByName("int-empty").valueAs<fb::IntValue>().value(), 0);
    EXPECT_EQ(config.getKnobSettingByName("string").valueAs<fb::StringValue>().value()->str(), "x");
}

TEST(KnobSettingWrapper, ToKnobSettingTCopiesByValueType) {
    const Bytes buffer = engineConfig(0, {{"i", fb::KnobValue::IntValue, Knob::Value::INT, -4},
                                          {"f", fb::KnobValue::FloatValue, Knob::Value::FLOAT, 0, 0.25},
                                          {"s", fb::KnobValue::StringValue, Knob::Value::STRING, 0, 0, "abc"},
                                          {"s-empty", fb::KnobValue::StringValue, Knob::Value::STRING_EMPTY},
                                          {"typed-no-value", fb::KnobValue::IntValue},
                                          {"type-7", static_cast<fb::KnobValue>(7), Knob::Value::INT, 4},
                                          {"untyped-value", fb::KnobValue::NONE, Knob::Value::INT, 4},
                                          {"\x01"}});
    const fu::EngineConfigWrapper config(buffer.data(), buffer.size());
    const auto& knobs = config.knobSettingWrappers();

    // toKnobSettingT returns an owning object-API copy, with knob_id and the typed value copied
    // out of the buffer.
    auto i = knobs[0]->toKnobSettingT();
    EXPECT_EQ(i->knob_id, "i");
    ASSERT_EQ(i->value.type, fb::KnobValue::IntValue);
    EXPECT_EQ(i->value.AsIntValue()->value, -4);

    auto f = knobs[1]->toKnobSettingT();
    ASSERT_EQ(f->value.type, fb::KnobValue::FloatValue);
    EXPECT_EQ(f->value.AsFloatValue()->value, 0.25);

    auto s = knobs[2]->toKnobSettingT();
    ASSERT_EQ(s->value.type, fb::KnobValue::StringValue);
    EXPECT_EQ(s->value.AsStringValue()->value, "abc");

    auto sEmpty = knobs[3]->toKnobSettingT();
    ASSERT_EQ(sEmpty->value.type, fb::KnobValue::StringValue);
    // A string table without text still gives a value object whose string is empty.
    ASSERT_NE(sEmpty->value.value, nullptr);
    EXPECT_EQ(sEmpty->value.AsStringValue()->value, "");

    // The generated UnPack would keep the type byte here; the copy must not.
    auto noValue = knobs[4]->toKnobSettingT();
    EXPECT_EQ(noValue->knob_id, "typed-no-value");
    // No value table, so the copy's type falls back to NONE and its value is null.
    EXPECT_EQ(noValue->value.type, fb::KnobValue::NONE);
    EXPECT_EQ(noValue->value.value, nullptr);

    auto seven = knobs[5]->toKnobSettingT();
    // Here the unmatched type value is kept while the value is left null, so a present table whose
    // type matches no known table is not copied.
    EXPECT_EQ(static_cast<int>(seven->value.type), 7);
    EXPECT_EQ(seven->value.value, nullptr);

    auto untyped = knobs[6]->toKnobSettingT();
    // A present int table under type NONE is dropped, and the copy has type NONE with no value.
    EXPECT_EQ(untyped->value.type, fb::KnobValue::NONE);
    EXPECT_EQ(untyped->value.value, nullptr);

    auto bare = knobs[7]->toKnobSettingT();
    // A knob with neither id nor value copies as an empty id with type NONE.
    EXPECT_EQ(bare->knob_id, "");
    EXPECT_EQ(bare->value.type, fb::KnobValue::NONE);
}

TEST(KnobSettingWrapper, NullKnobRejectsEveryAccessor) {
    // A wrapper over a null KnobSetting pointer is invalid, and each accessor below throws
    // "KnobSetting is not valid".
    const fu::KnobSettingWrapper knob(nullptr);
    EXPECT_FALSE(knob.isValid());
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"getKnobSetting", [&] { (void)knob.getKnobSetting(); }},
        {"knobId", [&] { (void)knob.knobId(); }},
        {"valueType", [&] { (void)knob.valueType(); }},
        {"toKnobSettingT", [&] { (void)knob.toKnobSettingT(); }},
        {"value", [&] { (void)knob.value(); }},
        {"valueAs", [&] { (void)knob.valueAs<fb::IntValue>(); }},
    };
    for (const auto& [name, call] : calls) expectThrows<std::invalid_argument>(call, "KnobSetting is not valid", name);
}

class RefusingEngineConfigWrapper : public fu::EngineConfigWrapper {
public:
    using fu::EngineConfigWrapper::EngineConfigWrapper;
    // Like RefusingGraphWrapper: every engine-config check must go through this override.
    bool isValid() const override { return false; }
};

TEST(EngineConfigWrapper, ChecksGoThroughTheVirtualIsValid) {
    const Bytes buffer = engineConfig(2, {{"k", fb::KnobValue::IntValue, Knob::Value::INT, 5}});
    const RefusingEngineConfigWrapper config(buffer.data(), buffer.size());
    // engineId and hasKnobSetting would succeed over this valid buffer, but both throw because
    // isValid() reports false.
    expectThrows<std::invalid_argument>([&] { (void)config.engineId(); }, "Engine config is not valid", "engineId");
    expectThrows<std::invalid_argument>([&] { (void)config.hasKnobSetting("k"); }, "Engine config is not valid",
                                        "hasKnobSetting");
}

}  // namespace
