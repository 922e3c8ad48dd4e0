/*
 * Walks two graphs in the order the content hash feeds them: the tensor list position by position,
 * then each node's compute data type and attribute union, with attribute tables compared through
 * the same field lists the hash uses. Each side resolves its uids through its own UidCanon, so
 * each canon must be the one built over that graph's tensor list, as GraphContentKey keeps. Every
 * check returns false at the first difference. Some checks are finer than the feed (absent versus
 * empty strings and dims), so a shared hash does not by itself mean equal graphs.
 */
#pragma once
// Logical equality of graphs: compares exactly what the content hash feeds, field for field, with
// tensor references compared by the position they resolve to in their own graph. Equal graphs
// therefore always share a content hash.

#include "sdk/cache_keys/attribute_fields.hpp"
#include "sdk/cache_keys/content_key.hpp"
#include "sdk/graph_access/list_elements.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace corvex_flatbuffers_sdk::data_objects::cachekey {

namespace detail {

using flatbuffer_utilities::listElement;

// A missing list counts as size 0, so a null list equals an empty one, as in feedScalarList.
// Otherwise the raw buffer bytes are compared: two int32 lists of 3 elements compare 12 bytes.
template <class V>
bool scalarListsEqual(const V* a, const V* b) noexcept {
    const flatbuffers::uoffset_t na = a ? a->size() : 0;
    const flatbuffers::uoffset_t nb = b ? b->size() : 0;
    if (na != nb) return false;
    return na == 0 || std::memcmp(a->Data(), b->Data(), na * sizeof(typename V::return_type)) == 0;
}

// Presence must match first; two absent fields are equal whatever their defaults.
template <class T>
bool optionalsEqual(const flatbuffers::Table& a, const flatbuffers::Table& b, flatbuffers::voffset_t slot) noexcept {
    const bool hasA = a.CheckField(slot);
    if (hasA != b.CheckField(slot)) return false;
    if (!hasA) return true;
    // One-byte values compare truthiness only, so a stored 2 equals a stored 1, mirroring
    // feedOptional's single 0/1 byte; wider values must match exactly.
    if constexpr (sizeof(T) == 1) {
        return (a.GetField<T>(slot, 0) != 0) == (b.GetField<T>(slot, 0) != 0);
    } else {
        return a.GetField<T>(slot, 0) == b.GetField<T>(slot, 0);
    }
}

// Present on both sides and resolving alike, or absent on both.
inline bool optionalRefsEqual(std::optional<std::int64_t> a, std::optional<std::int64_t> b, const UidCanon& canonA,
                              const UidCanon& canonB) noexcept {
    if (a.has_value() != b.has_value()) return false;
    // When both are absent, neither canon is consulted.
    return !a || canonA(*a) == canonB(*b);
}

// Each case mirrors the feedField case of the same kind, so fields reported equal feed the same
// bytes, String excepted as noted below.
inline bool fieldsEqual(const flatbuffers::Table& a, const flatbuffers::Table& b, const FieldSpec& f,
                        const UidCanon& canonA, const UidCanon& canonB) noexcept {
    const auto slot = f.slot;
    switch (f.kind) {
    case FieldKind::TensorUid:
        // A uid with no tensor resolves to {false, uid}: unresolved 7 equals unresolved 7 but
        // never a tensor at position 7, because the found flags differ.
        return canonA(a.GetField<std::int64_t>(slot, 0)) == canonB(b.GetField<std::int64_t>(slot, 0));
    case FieldKind::OptionalTensorUid:
        return optionalRefsEqual(optionalUid(a, slot), optionalUid(b, slot), canonA, canonB);
    case FieldKind::UidList: {
        const auto* la = a.GetPointer<const flatbuffers::Vector<std::int64_t>*>(slot);
        const auto* lb = b.GetPointer<const flatbuffers::Vector<std::int64_t>*>(slot);
        const flatbuffers::uoffset_t n = la ? la->size() : 0;
        // A missing uid list counts as size 0, matching the count the hash feeds.
        if (n != (lb ? lb->size() : 0)) return false;
        for (flatbuffers::uoffset_t i = 0; i < n; ++i) {
            // Elements are paired by index, so the same uids in another order are unequal.
            if (canonA(listElement(*la, i)) != canonB(listElement(*lb, i))) return false;
        }
        return true;
    }
    case FieldKind::Int64: return a.GetField<std::int64_t>(slot, 0) == b.GetField<std::int64_t>(slot, 0);
    case FieldKind::OptionalInt64: return optionalsEqual<std::int64_t>(a, b, slot);
    case FieldKind::Int32: return a.GetField<std::int32_t>(slot, 0) == b.GetField<std::int32_t>(slot, 0);
    case FieldKind::OptionalInt32: return optionalsEqual<std::int32_t>(a, b, slot);
    // Bit patterns, not numbers: -0.0 and +0.0 differ, a NaN equals the same NaN.
    case FieldKind::OptionalFloat: return optionalsEqual<std::uint32_t>(a, b, slot);
    case FieldKind::Bool: return (a.GetField<std::uint8_t>(slot, 0) != 0) == (b.GetField<std::uint8_t>(slot, 0) != 0);
    case FieldKind::OptionalBool: return optionalsEqual<std::uint8_t>(a, b, slot);
    case FieldKind::Int64List:
        return scalarListsEqual(a.GetPointer<const flatbuffers::Vector<std::int64_t>*>(slot),
                                b.GetPointer<const flatbuffers::Vector<std::int64_t>*>(slot));
    case FieldKind::Int32List:
        return scalarListsEqual(a.GetPointer<const flatbuffers::Vector<std::int32_t>*>(slot),
                                b.GetPointer<const flatbuffers::Vector<std::int32_t>*>(slot));
    case FieldKind::String: {
        // Finer than the feed: an absent string differs from an empty one.
        const auto* sa = a.GetPointer<const flatbuffers::String*>(slot);
        const auto* sb = b.GetPointer<const flatbuffers::String*>(slot);
        // Both null gives true; exactly one null gives false even when the other string is empty.
        if (!sa || !sb) return sa == sb;
        return sa->size() == sb->size() && std::memcmp(sa->data(), sb->data(), sa->size()) == 0;
    }
    case FieldKind::ByteList:
        return scalarListsEqual(a.GetPointer<const flatbuffers::Vector<std::uint8_t>*>(slot),
                                b.GetPointer<const flatbuffers::Vector<std::uint8_t>*>(slot));
    case FieldKind::Enum: return a.GetField<std::int8_t>(slot, 0) == b.GetField<std::int8_t>(slot, 0);
    }
    // Reached only by a kind value outside the listed cases, which counts as unequal.
    return false;
}

inline bool attributeTablesEqual(const flatbuffers::Table* a, const flatbuffers::Table* b,
                                 std::span<const FieldSpec> fields, const UidCanon& canonA,
                                 const UidCanon& canonB) noexcept {
    // The same table pointer, including both null, is equal without reading any field.
    if (a == b) return true;
    if (!a || !b) return false;
    for (const FieldSpec& f : fields) {
        if (!fieldsEqual(*a, *b, f, canonA, canonB)) return false;
    }
    return true;
}

}  // namespace detail

template <class Table>
    requires requires { detail::AttributeFields<Table>::FIELDS; }
bool logicallyEqual(const Table* a, const Table* b, const UidCanon& canonA, const UidCanon& canonB) noexcept {
    return detail::attributeTablesEqual(detail::asTable(a), detail::asTable(b), detail::AttributeFields<Table>::FIELDS,
                                        canonA, canonB);
}

inline bool logicallyEqual(NodeAttributes typeA, const void* a, NodeAttributes typeB, const void* b,
                           const UidCanon& canonA, const UidCanon& canonB) noexcept {
    const auto n = static_cast<std::uint8_t>(typeA);
    // Union types must match before any table is read.
    if (n != static_cast<std::uint8_t>(typeB)) return false;
    // A type outside 1 to ATTRIBUTE_TABLE_COUNT, such as 0, has no field list, so matching types
    // alone decide, just as hashAppend feeds only the type byte.
    if (n < 1 || n > detail::ATTRIBUTE_TABLE_COUNT) return true;
    return detail::attributeTablesEqual(static_cast<const flatbuffers::Table*>(a),
                                        static_cast<const flatbuffers::Table*>(b), detail::FIELDS_BY_TYPE[n - 1],
                                        canonA, canonB);
}

inline bool logicallyEqual(TensorValue typeA, const void* a, TensorValue typeB, const void* b, const UidCanon&,
                           const UidCanon&) noexcept {
    const auto n = static_cast<std::uint8_t>(typeA);
    if (n != static_cast<std::uint8_t>(typeB)) return false;
    // As with attributes, a type with no payload entry is decided by the type byte alone.
    if (n < 1 || n > detail::TENSOR_VALUE_LAST) return true;
    if (a == b) return true;
    if (!a || !b) return false;
    const auto* pa = static_cast<const std::uint8_t*>(a);
    const auto* pb = static_cast<const std::uint8_t*>(b);
    // The bool member compares truthiness, as its feed is one 0/1 byte; every other member
    // compares TENSOR_VALUE_WIDTH[n] raw bytes, e.g. 8 bytes for member 6.
    if (n == detail::TENSOR_VALUE_BOOL) return (*pa != 0) == (*pb != 0);
    return std::memcmp(pa, pb, detail::TENSOR_VALUE_WIDTH[n]) == 0;
}

inline bool logicallyEqual(const TensorAttributes* a, const TensorAttributes* b, const UidCanon& canonA,
                           const UidCanon& canonB) noexcept {
    // Fields are checked in the order hashAppend feeds them for a tensor.
    if (a == b) return true;
    if (!a || !b) return false;
    if (a->data_type() != b->data_type()) return false;
    if (!detail::scalarListsEqual(a->strides(), b->strides())) return false;
    // An absent `dims` and an empty one hash alike but publish different features (an empty list
    // has rank 0 and one element), so they must not share a cache entry.
    if ((a->dims() == nullptr) != (b->dims() == nullptr)) return false;
    if (!detail::scalarListsEqual(a->dims(), b->dims())) return false;
    if (a->virtual_() != b->virtual_()) return false;
    if (!logicallyEqual(a->value_type(), a->value(), b->value_type(), b->value(), canonA, canonB)) return false;
    if (a->flag() != b->flag()) return false;
    if (!detail::optionalRefsEqual(a->ragged_uid(), b->ragged_uid(), canonA, canonB)) return false;
    // Both integers are compared as plain values, matching their two 64-bit feeds.
    return a->int_a() == b->int_a() && a->int_b() == b->int_b();
}

inline bool logicallyEqual(const Graph* a, const Graph* b, const UidCanon& canonA, const UidCanon& canonB) noexcept {
    if (a == b) return true;
    if (!a || !b) return false;
    const auto* tensorsA = a->tensors();
    const auto* tensorsB = b->tensors();
    const flatbuffers::uoffset_t tensorCount = tensorsA ? tensorsA->size() : 0;
    // A missing tensor list counts as 0 tensors, so it equals an empty list.
    if (tensorCount != (tensorsB ? tensorsB->size() : 0)) return false;
    // Tensors are paired by position; the same tensors in a different order differ, just as their
    // positions change what uids resolve to.
    for (flatbuffers::uoffset_t i = 0; i < tensorCount; ++i) {
        if (!logicallyEqual(tensorsA->Get(i), tensorsB->Get(i), canonA, canonB)) return false;
    }
    const auto* nodesA = a->nodes();
    const auto* nodesB = b->nodes();
    const flatbuffers::uoffset_t nodeCount = nodesA ? nodesA->size() : 0;
    if (nodeCount != (nodesB ? nodesB->size() : 0)) return false;
    for (flatbuffers::uoffset_t i = 0; i < nodeCount; ++i) {
        const Node* na = nodesA->Get(i);
        const Node* nb = nodesB->Get(i);
        // The same node pointer is skipped without reading it.
        if (na == nb) continue;
        if (na->compute_data_type() != nb->compute_data_type()) return false;
        if (!logicallyEqual(na->attributes_type(), na->attributes(), nb->attributes_type(), nb->attributes(), canonA,
                            canonB)) {
            return false;
        }
    }
    return true;
}

}  // namespace corvex_flatbuffers_sdk::data_objects::cachekey
