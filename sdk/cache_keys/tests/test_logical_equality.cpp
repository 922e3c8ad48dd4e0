/*
 * Checks logicallyEqual against the content key. Each case packs two graph buffers and verifies
 * both, then asserts the same equality in both argument orders. It also compares the two key
 * hashes and requires equal graphs to share a hash. Small builders make graphs of tensors with
 * uids 10, 20 and 30 plus one node, where one lambda changes a single field. One sweep writes
 * every field of every attribute table in FIELDS_BY_TYPE absent, changed, defaulted and
 * renumbered, and another matches those fields against the operand table. Random graphs show that
 * names, headers and uid values never matter, while tensor fields do.
 */
#include "sdk/cache_keys/logical_equality.hpp"
#include "sdk/cache_keys/tests/graph_buffers.hpp"
#include "sdk/graph_access/verify.hpp"
#include "tools/common/node_operands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace corvex_test;
using fb::cachekey::logicallyEqual;
using fb::cachekey::detail::FieldKind;
using fb::cachekey::detail::FieldSpec;
using FBB = flatbuffers::FlatBufferBuilder;
using TensorFn = std::function<flatbuffers::Offset<fb::TensorAttributes>(FBB&)>;
using NodeFn = std::function<flatbuffers::Offset<fb::Node>(FBB&)>;

flatbuffers::Offset<fb::TensorAttributes> bare(FBB& fbb, std::int64_t uid) {
    return fb::CreateTensorAttributes(fbb, uid);
}

// The default references 10, 20 and 30 resolve to positions 0, 1 and 2 in the usual three-tensor
// graph.
flatbuffers::Offset<fb::Node> matmul(FBB& fbb, std::int64_t a = 10, std::int64_t b = 20, std::int64_t c = 30) {
    return fb::CreateNode(fbb, 0, fb::DataType::NOT_SET, fb::NodeAttributes::MatmulAttributes,
                          fb::CreateMatmulAttributes(fbb, a, b, c).Union());
}

// Tensors and the node are built before the root; the graph has no name and all three header data
// types are NOT_SET.
Bytes graph(const std::vector<TensorFn>& tensorFns, const NodeFn& node) {
    FBB fbb;
    std::vector<flatbuffers::Offset<fb::TensorAttributes>> tensors;
    for (const TensorFn& make : tensorFns) tensors.push_back(make(fbb));
    const std::vector<flatbuffers::Offset<fb::Node>> nodes{node(fbb)};
    return finish(fbb, fb::CreateGraph(fbb, 0, fb::DataType::NOT_SET, fb::DataType::NOT_SET, fb::DataType::NOT_SET,
                                       fbb.CreateVector(tensors), fbb.CreateVector(nodes)));
}

TensorFn bareTensor(std::int64_t uid) {
    return [uid](FBB& fbb) { return bare(fbb, uid); };
}

// Tensors with uids 10, 20 and 30, the first built by `first`, and one node built by `node`.
Bytes graph(const TensorFn& first, const NodeFn& node) { return graph({first, bareTensor(20), bareTensor(30)}, node); }
// Only the first tensor varies; the node is always the default Matmul.
Bytes withFirstTensor(const TensorFn& first) { return graph(first, [](FBB& fbb) { return matmul(fbb); }); }
// Only the node varies; the tensors are the bare 10, 20 and 30.
Bytes withNode(const NodeFn& node) { return graph(bareTensor(10), node); }

// uid 10 is always added first. `set` may add only scalar fields, because the table is already
// open and FlatBuffers cannot build strings or vectors inside an open table.
TensorFn tensorWith(std::function<void(fb::TensorAttributesBuilder&)> set) {
    return [set](FBB& fbb) {
        fb::TensorAttributesBuilder b(fbb);
        b.add_uid(10);
        set(b);
        return b.Finish();
    };
}

// The list goes into strides when `strides` is true and into dims otherwise; the other list stays
// absent (offset 0).
TensorFn dimsTensor(std::vector<std::int64_t> dims, bool strides = false) {
    return [dims, strides](FBB& fbb) {
        const auto list = fbb.CreateVector(dims);
        return strides ? fb::CreateTensorAttributes(fbb, 10, 0, fb::DataType::NOT_SET, list)
                       : fb::CreateTensorAttributes(fbb, 10, 0, fb::DataType::NOT_SET, 0, list);
    };
}

template <class Struct>
TensorFn valueTensor(std::uint8_t type, Struct payload) {
    return [type, payload](FBB& fbb) {
        return fb::CreateTensorAttributes(fbb, 10, 0, fb::DataType::NOT_SET, 0, 0, false,
                                          static_cast<fb::TensorValue>(type), fbb.CreateStruct(payload).Union());
    };
}

// The table is a Matmul table whatever `type` says; withTable false writes offset 0, so the node
// has no table at all.
NodeFn rawNode(std::uint8_t type, std::int64_t matmulC, bool withTable = true,
               fb::DataType compute = fb::DataType::NOT_SET) {
    return [=](FBB& fbb) {
        const auto table = withTable ? fb::CreateMatmulAttributes(fbb, 10, 20, matmulC).Union() : 0;
        return fb::CreateNode(fbb, 0, compute, static_cast<fb::NodeAttributes>(type), table);
    };
}

// Only the mode and the float after it are written; every other Pointwise field stays absent.
NodeFn pointwiseClip(float clip) {
    return [clip](FBB& fbb) {
        return fb::CreateNode(fbb, 0, fb::DataType::NOT_SET, fb::NodeAttributes::PointwiseAttributes,
                              fb::CreatePointwiseAttributes(fbb, fb::PointwiseMode::NOT_SET, clip).Union());
    };
}

// Name and data are each either an empty value or absent; the two offsets between them stay
// absent.
NodeFn customOp(bool name, bool data) {
    return [=](FBB& fbb) {
        const auto text = name ? fbb.CreateString("") : 0;
        const auto bytes = data ? fbb.CreateVector(std::vector<std::uint8_t>{}) : 0;
        return fb::CreateNode(fbb, 0, fb::DataType::NOT_SET, fb::NodeAttributes::CustomOpAttributes,
                              fb::CreateCustomOpAttributes(fbb, text, 0, 0, bytes).Union());
    };
}

// `equal` is the expected logicallyEqual result, and `sameHash` says whether the two keys' hashes
// must match.
struct Relation {
    const char* name;
    Bytes a;
    Bytes b;
    bool equal;
    bool sameHash;
};

void expectRelation(const Relation& r) {
    SCOPED_TRACE(r.name);
    // Both buffers must verify, so any difference comes from content, not from one side being
    // rejected.
    ASSERT_TRUE(fu::verifyGraphBuffer(r.a.data(), r.a.size()));
    ASSERT_TRUE(fu::verifyGraphBuffer(r.b.data(), r.b.size()));
    const fb::Graph* a = rootOf(r.a);
    const fb::Graph* b = rootOf(r.b);
    // Checked in both orders, so the relation has to be symmetric.
    EXPECT_EQ(logicallyEqual(a, b, canonOf(a), canonOf(b)), r.equal);
    EXPECT_EQ(logicallyEqual(b, a, canonOf(b), canonOf(a)), r.equal);
    // Keys are built from the same buffers, so the hash and the equality describe the same pair.
    EXPECT_EQ(keyOf(r.a).hash == keyOf(r.b).hash, r.sameHash);
    // Equal graphs always share their key.
    if (r.equal) {
        EXPECT_TRUE(r.sameHash);
    }
}

TEST(LogicallyEqual, TensorFieldsCompareAsTheyAreFed) {
    // A quiet NaN with a payload: identical bits must compare equal, even though NaN != NaN as a
    // number.
    const float nan = std::bit_cast<float>(0x7fc00001u);
    // Pairs such as an absent and an explicit int_a 16, or a bool stored as 2 and as 1, come out
    // equal, so fields are read by value, not by how they were written.
    const Relation cases[] = {
        // Absent and empty `dims` hash alike, but an empty list publishes rank 0 and one element.
        {"dims absent / empty", withFirstTensor(dimsTensor({}, false)), withFirstTensor([](FBB& fbb) { return bare(fbb, 10); }), false, true},
        {"strides absent / empty", withFirstTensor(dimsTensor({}, true)), withFirstTensor([](FBB& fbb) { return bare(fbb, 10); }), true, true},
        {"dims differ", withFirstTensor(dimsTensor({2, 3})), withFirstTensor(dimsTensor({2, 4})), false, false},
        {"strides differ", withFirstTensor(dimsTensor({1}, true)), withFirstTensor(dimsTensor({2}, true)), false, false},
        {"data type", withFirstTensor(tensorWith([](auto& b) { b.add_data_type(fb::DataType::HALF); })),
         withFirstTensor(tensorWith([](auto& b) { b.add_data_type(fb::DataType::BFLOAT16); })), false, false},
        {"data type -1 / absent", withFirstTensor(tensorWith([](auto& b) { b.add_data_type(static_cast<fb::DataType>(-1)); })),
         withFirstTensor(tensorWith([](auto&) {})), false, false},
        {"virtual stored 2 / 1",
         withFirstTensor(tensorWith([](auto& b) { b.fbb_.template AddElement<std::uint8_t>(fb::TensorAttributes::VT_VIRTUAL_, 2, 0); })),
         withFirstTensor(tensorWith([](auto& b) { b.add_virtual_(true); })), true, true},
        {"virtual / not", withFirstTensor(tensorWith([](auto& b) { b.add_virtual_(true); })),
         withFirstTensor(tensorWith([](auto&) {})), false, false},
        {"flag / not", withFirstTensor(tensorWith([](auto& b) { b.add_flag(true); })),
         withFirstTensor(tensorWith([](auto&) {})), false, false},
        {"ValueBool 2 / 1", withFirstTensor(valueTensor(8, fb::ValueBool(true))),
         withFirstTensor([](FBB& fbb) {
             const auto off = fbb.CreateStruct(fb::ValueBool(true));
             // The builder grows downward, so the current pointer is at the struct just written;
             // its first byte becomes 2, a bool stored as 2 rather than 1.
             const_cast<std::uint8_t*>(fbb.GetCurrentBufferPointer())[0] = 2;
             return fb::CreateTensorAttributes(fbb, 10, 0, fb::DataType::NOT_SET, 0, 0, false,
                                               fb::TensorValue::ValueBool, off.Union());
         }),
         true, true},
        {"Value8 2 / 1", withFirstTensor(valueTensor(4, fb::Value8(2))), withFirstTensor(valueTensor(4, fb::Value8(1))),
         false, false},
        {"Value32A -0.0 / +0.0", withFirstTensor(valueTensor(1, fb::Value32A(-0.0f))),
         withFirstTensor(valueTensor(1, fb::Value32A(0.0f))), false, false},
        {"Value32A same NaN", withFirstTensor(valueTensor(1, fb::Value32A(nan))), withFirstTensor(valueTensor(1, fb::Value32A(nan))),
         true, true},
        {"Value64B differ", withFirstTensor(valueTensor(7, fb::Value64B(1))), withFirstTensor(valueTensor(7, fb::Value64B(2))),
         false, false},
        {"Value32A / Value32D same bits", withFirstTensor(valueTensor(1, fb::Value32A(1.0f))),
         withFirstTensor(valueTensor(5, fb::Value32D(1.0f))), false, false},
        {"value type 9, other payloads", withFirstTensor(valueTensor(9, fb::Value32A(1.0f))),
         withFirstTensor(valueTensor(9, fb::Value32A(2.0f))), true, true},
        {"ragged absent / present 0", withFirstTensor(tensorWith([](auto& b) { b.add_ragged_uid(0); })),
         withFirstTensor(tensorWith([](auto&) {})), false, false},
        {"ragged to a tensor / dangling", withFirstTensor(tensorWith([](auto& b) { b.add_ragged_uid(20); })),
         withFirstTensor(tensorWith([](auto& b) { b.add_ragged_uid(21); })), false, false},
        {"int_a absent / 16", withFirstTensor(tensorWith([](auto& b) { b.fbb_.template AddElement<std::int64_t>(fb::TensorAttributes::VT_INT_A, 16, 0); })),
         withFirstTensor(tensorWith([](auto&) {})), true, true},
        {"int_b absent / 1", withFirstTensor(tensorWith([](auto& b) { b.fbb_.template AddElement<std::int64_t>(fb::TensorAttributes::VT_INT_B, 1, 0); })),
         withFirstTensor(tensorWith([](auto&) {})), true, true},
        {"int_a 17", withFirstTensor(tensorWith([](auto& b) { b.add_int_a(17); })), withFirstTensor(tensorWith([](auto&) {})),
         false, false},
        {"int_b 2", withFirstTensor(tensorWith([](auto& b) { b.add_int_b(2); })), withFirstTensor(tensorWith([](auto&) {})),
         false, false},
    };
    for (const Relation& r : cases) expectRelation(r);
}

TEST(LogicallyEqual, NodesAndReferencesCompareAsTheyAreFed) {
    // A different NaN payload from the tensor test; only bit-identical values match.
    const float nan = std::bit_cast<float>(0x7fc00002u);
    // Types 0 and 26 compare and hash by their type byte alone, so their tables may differ. A
    // dangling reference compares by its uid, a resolved one by its position.
    const Relation cases[] = {
        {"type 0, different tables", withNode(rawNode(0, 30)), withNode(rawNode(0, 10)), true, true},
        {"type 26, different tables", withNode(rawNode(26, 30)), withNode(rawNode(26, 10)), true, true},
        {"types 26 / 27", withNode(rawNode(26, 30)), withNode(rawNode(27, 30)), false, false},
        {"type 9 without table / with", withNode(rawNode(9, 30, false)), withNode(rawNode(9, 0)), false, false},
        {"compute data type", withNode(rawNode(9, 30, true, fb::DataType::FLOAT)), withNode(rawNode(9, 30)), false, false},
        {"position 1 / dangling uid 1", withNode([](FBB& fbb) { return matmul(fbb, 10, 20, 20); }),
         withNode([](FBB& fbb) { return matmul(fbb, 10, 20, 1); }), false, false},
        {"dangling 40 / 40", withNode([](FBB& fbb) { return matmul(fbb, 10, 20, 40); }),
         withNode([](FBB& fbb) { return matmul(fbb, 10, 20, 40); }), true, true},
        {"dangling 40 / 41", withNode([](FBB& fbb) { return matmul(fbb, 10, 20, 40); }),
         withNode([](FBB& fbb) { return matmul(fbb, 10, 20, 41); }), false, false},
        {"clip -0.0 / +0.0", withNode(pointwiseClip(-0.0f)), withNode(pointwiseClip(0.0f)), false, false},
        {"clip same NaN", withNode(pointwiseClip(nan)), withNode(pointwiseClip(nan)), true, true},
        // The one field equality reads more finely than the feed.
        {"custom name absent / empty", withNode(customOp(false, false)), withNode(customOp(true, false)), false, true},
        {"custom data absent / empty", withNode(customOp(false, false)), withNode(customOp(false, true)), true, true},
        {"swapped tensors", graph({dimsTensor({4}), bareTensor(20), bareTensor(30)}, [](FBB& fbb) { return matmul(fbb); }),
         graph({bareTensor(20), dimsTensor({4}), bareTensor(30)}, [](FBB& fbb) { return matmul(fbb); }), false, false},
    };
    for (const Relation& r : cases) expectRelation(r);
}

TEST(LogicallyEqual, FrameAndListPresence) {
    const Bytes one = withNode(rawNode(9, 30));
    const fb::Graph* g = rootOf(one);
    const fb::cachekey::UidCanon canon = canonOf(g);
    // A graph equals itself, and a null graph equals only another null graph.
    EXPECT_TRUE(logicallyEqual(g, g, canon, canon));
    EXPECT_TRUE(logicallyEqual(static_cast<const fb::Graph*>(nullptr), nullptr, canon, canon));
    EXPECT_FALSE(logicallyEqual(g, nullptr, canon, canon));
    EXPECT_FALSE(logicallyEqual(nullptr, g, canon, canon));

    FBB fbb;
    // Explicit empty lists plus a name, against a GraphT with no lists, to show that list presence
    // and names are not compared.
    const Bytes emptyLists = finish(
        fbb, fb::CreateGraph(fbb, fbb.CreateString("x"), fb::DataType::NOT_SET, fb::DataType::NOT_SET,
                             fb::DataType::NOT_SET, fbb.CreateVector(std::vector<flatbuffers::Offset<fb::TensorAttributes>>{}),
                             fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Node>>{})));
    expectRelation({"absent / empty lists", pack(fb::GraphT{}), emptyLists, true, true});
}

// How one field of an attribute table is written for the per-field comparison: `Changed` differs
// from absent (for an optional field it is present 0), `Other` is a second present value of an
// optional field, `DefaultValue` is the default written explicitly.
enum class Write { Absent, Changed, Other, DefaultValue };

// `shift` is added to every tensor reference written, to match a graph whose tensor uids are
// shifted alike. Plain numbers are 20, a uid that a tensor has, so a number resolved as a
// reference would show.
flatbuffers::Offset<void> tableWithField(FBB& fbb, const FieldSpec& f, Write how, std::int64_t shift = 0) {
    // Strings and vectors are made in the first switch, before StartTable, because FlatBuffers
    // cannot build them inside an open table; the second switch adds the field itself.
    flatbuffers::uoffset_t offset = 0;
    const bool changed = how == Write::Changed;
    using I64s = std::vector<std::int64_t>;
    using I32s = std::vector<std::int32_t>;
    using U8s = std::vector<std::uint8_t>;
    if (how != Write::Absent) {
        switch (f.kind) {
        // Changed writes a one-element list; any other write gives an empty list.
        case FieldKind::UidList: offset = fbb.CreateVector(changed ? I64s{10 + shift} : I64s{}).o; break;
        case FieldKind::Int64List: offset = fbb.CreateVector(changed ? I64s{20} : I64s{}).o; break;
        case FieldKind::Int32List: offset = fbb.CreateVector(changed ? I32s{20} : I32s{}).o; break;
        case FieldKind::ByteList: offset = fbb.CreateVector(changed ? U8s{0} : U8s{}).o; break;
        case FieldKind::String: offset = fbb.CreateString(changed ? "x" : "").o; break;
        default: break;
        }
    }
    const auto start = fbb.StartTable();
    if (how != Write::Absent) {
        const bool other = how == Write::Other;
        // The last argument is the value the builder would leave out; passing another forces a default in.
        switch (f.kind) {
        case FieldKind::TensorUid:
            // For Changed, 20 + shift differs from the passed default 0 and is stored; for
            // DefaultValue, 0 differs from the passed 1 and is stored too, which gives an explicit
            // default.
            fbb.AddElement<std::int64_t>(f.slot, changed ? 20 + shift : 0, changed ? 0 : 1);
            break;
        case FieldKind::Int64: fbb.AddElement<std::int64_t>(f.slot, changed ? 20 : 0, changed ? 0 : 1); break;
        case FieldKind::Int32: fbb.AddElement<std::int32_t>(f.slot, changed ? 20 : 0, changed ? 0 : 1); break;
        // Changed stores a bool as 2, a true that is not 1.
        case FieldKind::Bool: fbb.AddElement<std::uint8_t>(f.slot, changed ? 2 : 0, changed ? 0 : 1); break;
        // -1 in an int8 enum slot, the sign-extending case.
        case FieldKind::Enum: fbb.AddElement<std::int8_t>(f.slot, changed ? -1 : 0, changed ? 0 : 1); break;
        // An optional value is present or not; present 0 is the change, a present non-zero the other value.
        case FieldKind::OptionalTensorUid: fbb.AddElement<std::int64_t>(f.slot, other ? 20 + shift : 0, 1); break;
        case FieldKind::OptionalInt64: fbb.AddElement<std::int64_t>(f.slot, other ? 20 : 0, 1); break;
        case FieldKind::OptionalInt32: fbb.AddElement<std::int32_t>(f.slot, other ? 20 : 0, 1); break;
        // -0.0 equals +0.0 as a number but not as a bit pattern.
        case FieldKind::OptionalFloat: fbb.AddElement<float>(f.slot, other ? -0.0f : 0.0f, 1.0f); break;
        // Other stores 2 and Changed stores 0; both are present, because the passed default is 1.
        case FieldKind::OptionalBool: fbb.AddElement<std::uint8_t>(f.slot, other ? 2 : 0, 1); break;
        case FieldKind::UidList:
        case FieldKind::Int64List:
        case FieldKind::Int32List:
        case FieldKind::ByteList:
        // The offset built before StartTable is attached here.
        case FieldKind::String: fbb.AddOffset(f.slot, flatbuffers::Offset<void>(offset)); break;
        }
    }
    return flatbuffers::Offset<void>(fbb.EndTable(start));
}

bool isOptional(FieldKind k) {
    return k == FieldKind::OptionalTensorUid || k == FieldKind::OptionalInt64 || k == FieldKind::OptionalInt32 ||
           k == FieldKind::OptionalFloat || k == FieldKind::OptionalBool;
}

// The graph of `withNode` with every tensor uid raised by 100, and names and header fields added.
Bytes withShiftedUidsAndNames(const NodeFn& node) {
    FBB fbb;
    std::vector<flatbuffers::Offset<fb::TensorAttributes>> tensors;
    // With shift 100, a reference written as 20 + shift = 120 still names the second tensor,
    // position 1, as 20 does in withNode's graph.
    for (const std::int64_t uid : {110, 120, 130}) {
        tensors.push_back(fb::CreateTensorAttributes(fbb, uid, fbb.CreateString("t" + std::to_string(uid))));
    }
    const std::vector<flatbuffers::Offset<fb::Node>> nodes{node(fbb)};
    const fb::EngineApiVersion version(1, 2, 3);
    return finish(fbb, fb::CreateGraph(fbb, fbb.CreateString("renamed"), fb::DataType::FLOAT, fb::DataType::HALF,
                                       fb::DataType::INT8, fbb.CreateVector(tensors), fbb.CreateVector(nodes), 7, true,
                                       &version));
}

TEST(LogicallyEqual, EveryFieldOfEveryAttributeTableCounts) {
    const auto& byType = fb::cachekey::detail::FIELDS_BY_TYPE;
    // FIELDS_BY_TYPE[type - 1] holds the fields of union type `type`; type 0 has no entry.
    for (std::uint8_t type = 1; type <= byType.size(); ++type) {
        const auto fields = byType[type - 1];
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const FieldSpec f = fields[i];
            // The returned builder captures `f` by reference, so it must run within this
            // iteration, as each withNode call here does.
            const auto nodeWith = [&](Write how, std::int64_t shift = 0, bool named = false) -> NodeFn {
                return [&f, type, how, shift, named](FBB& fbb) {
                    const auto table = tableWithField(fbb, f, how, shift);
                    const auto name = named ? fbb.CreateString("node") : 0;
                    return fb::CreateNode(fbb, name, fb::DataType::NOT_SET, static_cast<fb::NodeAttributes>(type),
                                          table);
                };
            };
            const std::string where = std::string(fb::EnumNamesNodeAttributes()[type]) + " field " + std::to_string(i);
            const Bytes absent = withNode(nodeWith(Write::Absent));
            // Writing any single field away from absent must change both the equality and the
            // hash.
            expectRelation({(where + " changed").c_str(), absent, withNode(nodeWith(Write::Changed)), false, false});
            if (isOptional(f.kind)) {
                // For optional fields, present 0 and present 20 (or -0.0 against 0.0, or 2 against
                // 0) must differ.
                expectRelation({(where + " other value").c_str(), withNode(nodeWith(Write::Changed)),
                                withNode(nodeWith(Write::Other)), false, false});
            } else {
                // Written defaults and empty lists read like absent fields; an empty string is finer.
                const bool string = f.kind == FieldKind::String;
                expectRelation({(where + " default").c_str(), absent, withNode(nodeWith(Write::DefaultValue)), !string, true});
            }
            // Uids renumbered in tensors and references, names and header added: the same graph.
            const Write set = isOptional(f.kind) ? Write::Other : Write::Changed;
            expectRelation({(where + " renamed").c_str(), withNode(nodeWith(set)),
                            withShiftedUidsAndNames(nodeWith(set, 100, true)), true, true});
        }
    }
}

TEST(AttributeFields, AgreeWithTheOperandTable) {
    using corvex_tools::OperandKind;
    const auto& byType = fb::cachekey::detail::FIELDS_BY_TYPE;
    for (std::uint8_t type = 1; type <= byType.size(); ++type) {
        const std::string_view table = fb::EnumNamesNodeAttributes()[type];
        // The operand rows of this node type, kept in table order, because the comparison below is
        // positional.
        std::vector<corvex_tools::node_operands::OperandEntry> rows;
        for (const auto& row : corvex_tools::node_operands::OPERANDS) {
            if (row.nodeType == table) rows.push_back(row);
        }
        std::vector<FieldSpec> published;
        // Strings and byte lists have no operand row, so they are dropped before matching by
        // position.
        for (const FieldSpec& f : byType[type - 1]) {
            if (f.kind != FieldKind::String && f.kind != FieldKind::ByteList) published.push_back(f);
        }
        // Equal counts come first, so indexing `published` by row is in range.
        ASSERT_EQ(rows.size(), published.size()) << table;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const FieldKind k = published[i].kind;
            // Tensor uids map to TENSOR, uid lists to TENSOR_LIST, number lists to ELEMENT_LIST,
            // and every other kind to ATTRIBUTE.
            const OperandKind expected = k == FieldKind::TensorUid || k == FieldKind::OptionalTensorUid ? OperandKind::TENSOR
                                         : k == FieldKind::UidList                                    ? OperandKind::TENSOR_LIST
                                         : k == FieldKind::Int64List || k == FieldKind::Int32List      ? OperandKind::ELEMENT_LIST
                                                                                                       : OperandKind::ATTRIBUTE;
            EXPECT_EQ(rows[i].kind, expected) << table << "." << rows[i].operand;
        }
    }
}

// A random graph drawn from `seed`. `mapUid` renames tensor uids (and the references to them);
// `decorate` adds names and header fields. Neither changes what is drawn.
fb::GraphT randomGraph(std::uint64_t seed, const std::function<std::int64_t(std::int64_t)>& mapUid, bool decorate) {
    // All randomness comes from `draw` calls in a fixed order. mapUid and decorate only change or
    // add values without drawing, so two calls with the same seed draw the same graph.
    std::mt19937_64 rng(seed);
    const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    fb::GraphT g;
    std::vector<std::int64_t> uids;
    const int tensorCount = draw(1, 5);
    for (int i = 0; i < tensorCount; ++i) {
        std::int64_t uid;
        // Redraws until the uid is unused, so all tensor uids differ.
        do uid = draw(1, 50);
        while (std::find(uids.begin(), uids.end(), uid) != uids.end());
        uids.push_back(uid);
    }
    // 1 in 5 references dangles; dangling uids are never renamed.
    const auto ref = [&]() -> std::int64_t {
        // Dangling uids 1000 to 1003 are outside 1 to 50, so they never hit a tensor, even after
        // renumbering by -3.
        return draw(0, 4) == 0 ? draw(1000, 1003) : mapUid(uids[draw(0, tensorCount - 1)]);
    };
    for (int i = 0; i < tensorCount; ++i) {
        auto t = std::make_unique<fb::TensorAttributesT>();
        t->uid = mapUid(uids[i]);
        t->data_type = static_cast<fb::DataType>(draw(0, 3));
        for (int d = draw(0, 3); d > 0; --d) t->dims.push_back(draw(1, 9));
        for (int d = draw(0, 2); d > 0; --d) t->strides.push_back(draw(1, 9));
        t->virtual_ = draw(0, 1) == 1;
        // A ragged reference can dangle too, because it goes through the same `ref`.
        if (draw(0, 3) == 0) t->ragged_uid = ref();
        if (decorate) t->name = "tensor" + std::to_string(seed) + "_" + std::to_string(i);
        g.tensors.push_back(std::move(t));
    }
    // Node attributes come from five table kinds; fields not set here stay absent.
    for (int n = draw(1, 3); n > 0; --n) {
        auto node = std::make_unique<fb::NodeT>();
        node->compute_data_type = static_cast<fb::DataType>(draw(0, 2));
        switch (draw(0, 4)) {
        case 0: {
            fb::MatmulAttributesT a;
            a.a = ref(), a.b = ref(), a.c = ref();
            node->attributes.Set(std::move(a));
            break;
        }
        case 1: {
            fb::PointwiseAttributesT a;
            a.in_0 = ref(), a.out_0 = ref();
            if (draw(0, 1)) a.in_1 = ref();
            a.axis_tensor_uid = draw(0, 3);  // a plain number, never renamed
            node->attributes.Set(std::move(a));
            break;
        }
        case 2: {
            fb::BatchnormAttributesT a;
            a.x = ref(), a.y = ref();
            for (int k = draw(0, 3); k > 0; --k) a.peer_stats.push_back(ref());
            if (draw(0, 1)) a.momentum = ref();
            node->attributes.Set(std::move(a));
            break;
        }
        case 3: {
            fb::SdpaAttributesT a;
            a.q = ref(), a.k = ref(), a.v = ref(), a.o = ref();
            if (draw(0, 1)) a.attn_mask = ref();
            if (draw(0, 1)) a.attn_scale_value = 0.125f;
            a.causal_mask = draw(0, 1) == 1;
            node->attributes.Set(std::move(a));
            break;
        }
        default: {
            fb::CustomOpAttributesT a;
            a.name = draw(0, 1) ? "op" : "";
            for (int k = draw(0, 2); k > 0; --k) a.input.push_back(ref());
            for (int k = draw(0, 2); k > 0; --k) a.data.push_back(static_cast<std::uint8_t>(draw(0, 255)));
            node->attributes.Set(std::move(a));
            break;
        }
        }
        if (decorate) node->name = "node" + std::to_string(n);
        g.nodes.push_back(std::move(node));
    }
    // Header fields are set only when decorating; the plain graph leaves them at their defaults.
    if (decorate) {
        g.name = "graph" + std::to_string(seed);
        g.data_type_1 = fb::DataType::FLOAT;
        g.optional_int = static_cast<std::int64_t>(seed);
        g.flag = true;
        g.engine_api_version = std::make_unique<fb::EngineApiVersion>(1, 2, 3);
    }
    return g;
}

TEST(LogicallyEqual, RandomGraphsDifferingInNamesHeadersOrUidValuesAreEqualAndHashAlike) {
    const auto same = [](std::int64_t uid) { return uid; };
    // -3 * uid maps 1 to 50 onto distinct negative uids, so the tensors stay distinct while every
    // value changes.
    const auto renumber = [](std::int64_t uid) { return -3 * uid; };
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const Bytes plain = pack(randomGraph(seed, same, false));
        const Bytes renamed = pack(randomGraph(seed, renumber, true));
        const fb::Graph* a = rootOf(plain);
        const fb::Graph* b = rootOf(renamed);
        // ASSERT stops at the first failing seed, whose number is reported.
        ASSERT_TRUE(logicallyEqual(a, b, canonOf(a), canonOf(b))) << "seed " << seed;
        ASSERT_EQ(keyOf(plain).hash, keyOf(renamed).hash) << "seed " << seed;
    }
}

TEST(LogicallyEqual, RandomGraphsDifferingInOneTensorFieldAreNotEqual) {
    const auto same = [](std::int64_t uid) { return uid; };
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const fb::GraphT base = randomGraph(seed, same, false);
        fb::GraphT changed = randomGraph(seed, same, false);
        // The seed picks both the tensor (seed % count) and the field (seed % 6); seed 7 with 3
        // tensors changes the strides of tensor 1.
        auto& t = *changed.tensors[seed % changed.tensors.size()];
        switch (seed % 6) {
        // Appending always changes the list length, so the change is always visible.
        case 0: t.dims.push_back(1); break;
        case 1: t.strides.push_back(1); break;
        case 2: t.virtual_ = !t.virtual_; break;
        // The random graph never sets flag, so true is always a change.
        case 3: t.flag = true; break;
        // int_a is never drawn and reads as 16 when absent, so 8 differs.
        case 4: t.int_a = 8; break;
        // Data types are drawn from 0 to 3, so 9 always differs.
        default: t.data_type = static_cast<fb::DataType>(9); break;
        }
        const Bytes a = pack(base);
        const Bytes b = pack(changed);
        EXPECT_FALSE(logicallyEqual(rootOf(a), rootOf(b), canonOf(rootOf(a)), canonOf(rootOf(b)))) << "seed " << seed;
    }
}

}  // namespace
