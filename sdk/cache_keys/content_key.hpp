#pragma once
// Content hash of a graph (FNV-1a, 64 bits) over a canonical byte feed that ignores names, the graph
// header and tensor uid values, and the content key that keeps a verified copy of the graph's bytes.

#include "sdk/cache_keys/attribute_fields.hpp"
#include "sdk/graph_access/graph_wrappers.hpp"
#include "sdk/graph_access/list_elements.hpp"
#include "sdk/graph_access/tensor_index.hpp"
#include "sdk/graph_access/verify.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvex_flatbuffers_sdk::data_objects::cachekey {

using TensorList = flatbuffers::Vector<flatbuffers::Offset<TensorAttributes>>;

// FNV-1a, 64-bit variant; multi-byte values go in least significant byte first.
struct Hasher {
    static constexpr std::uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
    static constexpr std::uint64_t PRIME = 0x100000001b3ULL;

    std::uint64_t state = OFFSET_BASIS;

    constexpr void feedByte(std::uint8_t b) noexcept { state = (state ^ b) * PRIME; }
    void feed32(std::uint32_t v) noexcept {
        for (int i = 0; i < 4; ++i) feedByte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void feed64(std::uint64_t v) noexcept {
        for (int i = 0; i < 8; ++i) feedByte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void feedBytes(const std::uint8_t* p, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) feedByte(p[i]);
    }
};

// Where a tensor uid points: the position of the first tensor with that uid, or the uid itself.
struct CanonicalRef {
    bool found = false;
    std::int64_t value = 0;
    friend bool operator==(const CanonicalRef&, const CanonicalRef&) = default;
};

// Resolves tensor uids against one graph's tensor list, which its index borrows (index.tensors()).
// Build one per graph and reuse it: a long list is indexed on construction.
struct UidCanon {
    flatbuffer_utilities::TensorIndex index;

    explicit UidCanon(const TensorList* list) : index(list) {}

    CanonicalRef operator()(std::int64_t uid) const noexcept {
        const flatbuffers::uoffset_t position = index.find(uid);
        if (position == flatbuffer_utilities::TensorIndex::NOT_FOUND) return {false, uid};
        return {true, static_cast<std::int64_t>(position)};
    }
};

namespace detail {

inline void feedRef(Hasher& h, CanonicalRef ref) noexcept {
    h.feedByte(ref.found ? 1 : 0);
    h.feed64(static_cast<std::uint64_t>(ref.value));
}

// A presence byte, then the reference when there is one.
inline void feedOptionalRef(Hasher& h, std::optional<std::int64_t> uid, const UidCanon& canon) noexcept {
    h.feedByte(uid ? 1 : 0);
    if (uid) feedRef(h, canon(*uid));
}

// An optional tensor-uid field of an attribute table.
inline std::optional<std::int64_t> optionalUid(const flatbuffers::Table& t, flatbuffers::voffset_t slot) noexcept {
    if (!t.CheckField(slot)) return std::nullopt;
    return t.GetField<std::int64_t>(slot, 0);
}

inline void feedEnum(Hasher& h, std::int8_t v) noexcept {
    h.feed64(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

inline void feedCount(Hasher& h, flatbuffers::uoffset_t n) noexcept { h.feed32(n); }

// Scalar vectors are little-endian in the buffer, so their bytes are already the feed.
template <class V>
void feedScalarList(Hasher& h, const V* list) noexcept {
    if (!list) {
        feedCount(h, 0);
        return;
    }
    feedCount(h, list->size());
    h.feedBytes(list->Data(), list->size() * sizeof(typename V::return_type));
}

template <class T>
void feedOptional(Hasher& h, const flatbuffers::Table& t, flatbuffers::voffset_t slot) noexcept {
    if (!t.CheckField(slot)) {
        h.feedByte(0);
        return;
    }
    h.feedByte(1);
    const T v = t.GetField<T>(slot, 0);
    if constexpr (sizeof(T) == 8) {
        h.feed64(static_cast<std::uint64_t>(v));
    } else if constexpr (sizeof(T) == 4) {
        h.feed32(static_cast<std::uint32_t>(v));
    } else {
        h.feedByte(v != 0 ? 1 : 0);
    }
}

inline void feedField(Hasher& h, const flatbuffers::Table& t, const FieldSpec& f, const UidCanon& canon) noexcept {
    const auto slot = f.slot;
    switch (f.kind) {
    case FieldKind::TensorUid: feedRef(h, canon(t.GetField<std::int64_t>(slot, 0))); break;
    case FieldKind::OptionalTensorUid: feedOptionalRef(h, optionalUid(t, slot), canon); break;
    case FieldKind::UidList: {
        const auto* list = t.GetPointer<const flatbuffers::Vector<std::int64_t>*>(slot);
        feedCount(h, list ? list->size() : 0);
        for (const std::int64_t uid : flatbuffer_utilities::listElements(list)) feedRef(h, canon(uid));
        break;
    }
    case FieldKind::Int64: h.feed64(static_cast<std::uint64_t>(t.GetField<std::int64_t>(slot, 0))); break;
    case FieldKind::OptionalInt64: feedOptional<std::int64_t>(h, t, slot); break;
    case FieldKind::Int32: h.feed32(static_cast<std::uint32_t>(t.GetField<std::int32_t>(slot, 0))); break;
    case FieldKind::OptionalInt32: feedOptional<std::int32_t>(h, t, slot); break;
    // The float's bit pattern, read as an integer so that no value conversion touches it.
    case FieldKind::OptionalFloat: feedOptional<std::uint32_t>(h, t, slot); break;
    case FieldKind::Bool: h.feedByte(t.GetField<std::uint8_t>(slot, 0) != 0 ? 1 : 0); break;
    case FieldKind::OptionalBool: feedOptional<std::uint8_t>(h, t, slot); break;
    case FieldKind::Int64List:
        feedScalarList(h, t.GetPointer<const flatbuffers::Vector<std::int64_t>*>(slot));
        break;
    case FieldKind::Int32List:
        feedScalarList(h, t.GetPointer<const flatbuffers::Vector<std::int32_t>*>(slot));
        break;
    case FieldKind::String: {
        const auto* s = t.GetPointer<const flatbuffers::String*>(slot);
        feedCount(h, s ? s->size() : 0);
        if (s) h.feedBytes(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
        break;
    }
    case FieldKind::ByteList:
        feedScalarList(h, t.GetPointer<const flatbuffers::Vector<std::uint8_t>*>(slot));
        break;
    case FieldKind::Enum: feedEnum(h, t.GetField<std::int8_t>(slot, 0)); break;
    }
}

inline void feedAttributeTable(Hasher& h, const flatbuffers::Table* t, std::span<const FieldSpec> fields,
                               const UidCanon& canon) noexcept {
    if (!t) {
        h.feedByte(0);
        return;
    }
    h.feedByte(1);
    for (const FieldSpec& f : fields) feedField(h, *t, f, canon);
}

// Payload width of the `TensorValue` members 1 to 8; 0 marks the bool member.
inline constexpr std::size_t TENSOR_VALUE_WIDTH[9] = {0, 4, 4, 4, 1, 4, 8, 8, 0};
inline constexpr std::uint8_t TENSOR_VALUE_BOOL = 8;
inline constexpr std::uint8_t TENSOR_VALUE_LAST = 8;

}  // namespace detail

// One attribute table; the 25 tables share this rule, each reading its own field list.
template <class Table>
    requires requires { detail::AttributeFields<Table>::FIELDS; }
void hashAppend(Hasher& h, const Table* table, const UidCanon& canon) noexcept {
    detail::feedAttributeTable(h, detail::asTable(table), detail::AttributeFields<Table>::FIELDS, canon);
}

inline void hashAppend(Hasher& h, NodeAttributes type, const void* table, const UidCanon& canon) noexcept {
    const auto n = static_cast<std::uint8_t>(type);
    h.feedByte(n);
    if (n >= 1 && n <= detail::ATTRIBUTE_TABLE_COUNT) {
        detail::feedAttributeTable(h, static_cast<const flatbuffers::Table*>(table), detail::FIELDS_BY_TYPE[n - 1],
                                   canon);
    }
}

inline void hashAppend(Hasher& h, TensorValue type, const void* value, const UidCanon&) noexcept {
    const auto n = static_cast<std::uint8_t>(type);
    h.feedByte(n);
    if (n < 1 || n > detail::TENSOR_VALUE_LAST) return;
    if (!value) {
        h.feedByte(0);
        return;
    }
    h.feedByte(1);
    const auto* payload = static_cast<const std::uint8_t*>(value);
    if (n == detail::TENSOR_VALUE_BOOL) {
        h.feedByte(*payload != 0 ? 1 : 0);
    } else {
        h.feedBytes(payload, detail::TENSOR_VALUE_WIDTH[n]);
    }
}

inline void hashAppend(Hasher& h, const TensorAttributes* tensor, const UidCanon& canon) noexcept {
    if (!tensor) {
        h.feedByte(0);
        return;
    }
    h.feedByte(1);
    detail::feedEnum(h, static_cast<std::int8_t>(tensor->data_type()));
    detail::feedScalarList(h, tensor->strides());
    detail::feedScalarList(h, tensor->dims());
    h.feedByte(tensor->virtual_() ? 1 : 0);
    hashAppend(h, tensor->value_type(), tensor->value(), canon);
    h.feedByte(tensor->flag() ? 1 : 0);
    detail::feedOptionalRef(h, tensor->ragged_uid(), canon);
    h.feed64(static_cast<std::uint64_t>(tensor->int_a()));
    h.feed64(static_cast<std::uint64_t>(tensor->int_b()));
}

inline void hashAppend(Hasher& h, const Graph* graph, const UidCanon& canon) noexcept {
    if (!graph) {
        h.feedByte(0);
        return;
    }
    h.feedByte(1);
    const auto* tensors = graph->tensors();
    detail::feedCount(h, tensors ? tensors->size() : 0);
    if (tensors) {
        for (const TensorAttributes* tensor : *tensors) hashAppend(h, tensor, canon);
    }
    const auto* nodes = graph->nodes();
    detail::feedCount(h, nodes ? nodes->size() : 0);
    if (nodes) {
        for (const Node* node : *nodes) {
            h.feedByte(1);
            detail::feedEnum(h, static_cast<std::int8_t>(node->compute_data_type()));
            hashAppend(h, node->attributes_type(), node->attributes(), canon);
        }
    }
}

}  // namespace corvex_flatbuffers_sdk::data_objects::cachekey

namespace corvex_flatbuffers_sdk::flatbuffer_utilities {

// A verified, immutable copy of a graph buffer and the content hash of that copy. A key whose
// buffer did not verify holds no copy and the hash 0.
struct GraphContentKey {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::uint64_t hash = 0;
    // Resolves the copy's tensor uids. Built for the hash and kept, so that comparing two keys
    // builds nothing; it shares the copy's allocation. Null when there is no copy.
    std::shared_ptr<const data_objects::cachekey::UidCanon> canon;

    explicit GraphContentKey(const IGraph& graph) {
        const auto [data, size] = graph.bytes();
        // Too large to verify: reject before copying.
        if (data == nullptr || size == 0 || size >= VERIFIER_SIZE_LIMIT) return;
        // Verify the copy, not the caller's buffer: only bytes that passed verification are kept.
        auto copy = std::make_shared<Copy>(std::vector<std::uint8_t>(data, data + size));
        if (!verifyGraphBuffer(copy->bytes.data(), copy->bytes.size())) return;
        const data_objects::Graph* root = flatbuffers::GetRoot<data_objects::Graph>(copy->bytes.data());
        copy->canon = data_objects::cachekey::UidCanon(root->tensors());
        data_objects::cachekey::Hasher h;
        data_objects::cachekey::hashAppend(h, root, copy->canon);
        hash = h.state;
        bytes = std::shared_ptr<const std::vector<std::uint8_t>>(copy, &copy->bytes);
        canon = std::shared_ptr<const data_objects::cachekey::UidCanon>(copy, &copy->canon);
    }

    // Root table of the copy; null when the key holds none.
    const data_objects::Graph* root() const noexcept {
        return bytes && !bytes->empty() ? flatbuffers::GetRoot<data_objects::Graph>(bytes->data()) : nullptr;
    }

private:
    struct Copy {
        explicit Copy(std::vector<std::uint8_t> b) noexcept : bytes(std::move(b)) {}
        std::vector<std::uint8_t> bytes;
        data_objects::cachekey::UidCanon canon{nullptr};
    };
};

}  // namespace corvex_flatbuffers_sdk::flatbuffer_utilities
