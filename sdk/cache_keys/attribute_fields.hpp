/*
 * Records, for every node attribute table, a compile-time list of vtable slot and field kind pairs
 * built by macros from the generated schema, and rejects at compile time any list that disagrees
 * with the generated code. Each entry is checked against the return type of the generated accessor
 * it names, and each list's slots must run 4, 6, 8 and so on with no gap. A table that fails
 * either check stops the build with its own name in the message. The tables are then gathered in
 * union order, checked against the union's type numbers and exposed as one array of spans indexed
 * by type number minus one.
 */
#pragma once
// Field layout of the 25 node attribute tables as the content hash and logical equality see it:
// every field in declaration order with its kind. Hashing and comparison both walk these lists, so
// the two can never disagree about which fields count or how.

#include "sdk/graph_schema/graph_generated.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace corvex_flatbuffers_sdk::data_objects::cachekey::detail {

// How a field's stored value is read. Pairs such as TensorUid and Int64, or UidList and Int64List,
// read the same storage (see kindFits) but are kept as separate kinds. The Optional kinds match
// accessors that return flatbuffers::Optional, which can tell an absent field from its default.
enum class FieldKind : std::uint8_t {
    TensorUid,
    OptionalTensorUid,
    UidList,
    Int64,
    OptionalInt64,
    Int32,
    OptionalInt32,
    OptionalFloat,
    Bool,
    OptionalBool,
    Int64List,
    Int32List,
    String,
    ByteList,
    Enum,
};

// slot is the field's vtable offset, the value of the generated VT_ constant.
struct FieldSpec {
    flatbuffers::voffset_t slot;
    FieldKind kind;
    bool accessorMatchesKind;  // checked at compile time against the generated accessor's type
};

// Whether the generated accessor's return type R is the storage that kind K reads.
template <FieldKind K, class R>
constexpr bool kindFits() {
    using flatbuffers::Optional;
    using flatbuffers::Vector;
    // K is a template argument, so each instantiation keeps one case and returns a constant.
    switch (K) {
    case FieldKind::TensorUid:
    case FieldKind::Int64: return std::is_same_v<R, std::int64_t>;
    case FieldKind::Int32: return std::is_same_v<R, std::int32_t>;
    case FieldKind::OptionalTensorUid:
    case FieldKind::OptionalInt64: return std::is_same_v<R, Optional<std::int64_t>>;
    case FieldKind::OptionalInt32: return std::is_same_v<R, Optional<std::int32_t>>;
    case FieldKind::OptionalFloat: return std::is_same_v<R, Optional<float>>;
    case FieldKind::Bool: return std::is_same_v<R, bool>;
    case FieldKind::OptionalBool: return std::is_same_v<R, Optional<bool>>;
    case FieldKind::UidList:
    case FieldKind::Int64List: return std::is_same_v<R, const Vector<std::int64_t>*>;
    case FieldKind::Int32List: return std::is_same_v<R, const Vector<std::int32_t>*>;
    case FieldKind::String: return std::is_same_v<R, const flatbuffers::String*>;
    case FieldKind::ByteList: return std::is_same_v<R, const Vector<std::uint8_t>*>;
    // The if constexpr is needed because underlying_type_t is ill-formed for a non-enum type. An
    // enum backed by std::int8_t passes; one backed by std::uint8_t does not.
    case FieldKind::Enum:
        if constexpr (std::is_enum_v<R>) {
            return std::is_same_v<std::underlying_type_t<R>, std::int8_t>;
        } else {
            return false;
        }
    }
    // Reached only for a value outside the enumerators, which never fits.
    return false;
}

// declval lets decltype name the accessor's return type without a table object, and Table::vt
// names the generated slot constant, so a misspelled accessor or slot fails to compile.
#define CORVEX_CACHEKEY_FIELD(Table, accessor, vt, kind)                                                  \
    FieldSpec {                                                                                           \
        Table::vt, FieldKind::kind,                                                                       \
            kindFits<FieldKind::kind, decltype(std::declval<const Table&>().accessor())>()                \
    }

// Slots must follow declaration order without gaps: slot of field n (from 0) is 4 + 2n.
template <std::size_t N>
constexpr bool wellFormed(const std::array<FieldSpec, N>& fields) {
    // For example, c is field 2 of MatmulAttributes, so VT_C must be 8. A wrong kind on any field
    // also makes the list ill formed.
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].slot != 4 + 2 * i || !fields[i].accessorMatchesKind) return false;
    }
    return true;
}

// Only declared, so using a table that has no specialization below is a compile error.
template <class Table>
struct AttributeFields;

// to_array takes its length from the argument count. The alias T lets the F shorthand name the
// table, and #Table puts the table's name into the assertion message.
#define CORVEX_CACHEKEY_TABLE(Table, ...)                                                                 \
    template <>                                                                                           \
    struct AttributeFields<Table> {                                                                       \
        using T = Table;                                                                                  \
        static constexpr auto FIELDS = std::to_array<FieldSpec>({__VA_ARGS__});                           \
        static_assert(wellFormed(FIELDS), #Table ": field order or kind differs from the schema");         \
    }
// Relies on the alias T inside each specialization, so it is usable only within
// CORVEX_CACHEKEY_TABLE.
#define F(accessor, vt, kind) CORVEX_CACHEKEY_FIELD(T, accessor, vt, kind)

CORVEX_CACHEKEY_TABLE(BatchnormInferenceAttributes,
    F(x, VT_X, TensorUid), F(mean, VT_MEAN, TensorUid), F(inv_variance, VT_INV_VARIANCE, TensorUid),
    F(scale, VT_SCALE, TensorUid), F(bias, VT_BIAS, TensorUid), F(y, VT_Y, TensorUid));

CORVEX_CACHEKEY_TABLE(PointwiseAttributes,
    F(operation, VT_OPERATION, Enum),
    F(relu_lower_clip, VT_RELU_LOWER_CLIP, OptionalFloat), F(relu_upper_clip, VT_RELU_UPPER_CLIP, OptionalFloat),
    F(relu_lower_clip_slope, VT_RELU_LOWER_CLIP_SLOPE, OptionalFloat),
    F(axis_tensor_uid, VT_AXIS_TENSOR_UID, OptionalInt64),
    F(in_0, VT_IN_0, TensorUid),
    F(in_1, VT_IN_1, OptionalTensorUid), F(in_2, VT_IN_2, OptionalTensorUid),
    F(out_0, VT_OUT_0, TensorUid),
    F(swish_beta, VT_SWISH_BETA, OptionalFloat), F(elu_alpha, VT_ELU_ALPHA, OptionalFloat),
    F(softplus_beta, VT_SOFTPLUS_BETA, OptionalFloat));

CORVEX_CACHEKEY_TABLE(BatchnormBackwardAttributes,
    F(dy, VT_DY, TensorUid), F(x, VT_X, TensorUid),
    F(mean, VT_MEAN, OptionalTensorUid), F(inv_variance, VT_INV_VARIANCE, OptionalTensorUid),
    F(scale, VT_SCALE, TensorUid),
    F(peer_stats, VT_PEER_STATS, UidList),
    F(dx, VT_DX, TensorUid), F(dscale, VT_DSCALE, TensorUid), F(dbias, VT_DBIAS, TensorUid));

// epsilon and momentum are recorded as tensor uids, not as numbers, matching their generated
// accessors.
CORVEX_CACHEKEY_TABLE(BatchnormAttributes,
    F(x, VT_X, TensorUid), F(scale, VT_SCALE, TensorUid), F(bias, VT_BIAS, TensorUid),
    F(epsilon, VT_EPSILON, TensorUid),
    F(peer_stats, VT_PEER_STATS, UidList),
    F(prev_running_mean, VT_PREV_RUNNING_MEAN, OptionalTensorUid),
    F(prev_running_variance, VT_PREV_RUNNING_VARIANCE, OptionalTensorUid),
    F(momentum, VT_MOMENTUM, OptionalTensorUid),
    F(y, VT_Y, TensorUid),
    F(mean, VT_MEAN, OptionalTensorUid), F(inv_variance, VT_INV_VARIANCE, OptionalTensorUid),
    F(next_running_mean, VT_NEXT_RUNNING_MEAN, OptionalTensorUid),
    F(next_running_variance, VT_NEXT_RUNNING_VARIANCE, OptionalTensorUid));

// The three convolution tables differ only in their three tensor fields. Each is passed in lower
// and upper case, the upper case pasted into a slot name, so x and X give x() and VT_X. The four
// Int64List fields and conv_mode then occupy slots 10 to 18.
#define CORVEX_CACHEKEY_CONVOLUTION(Table, a, A, b, B, c, C)                                             \
    CORVEX_CACHEKEY_TABLE(Table,                                                                          \
        F(a, VT_##A, TensorUid), F(b, VT_##B, TensorUid), F(c, VT_##C, TensorUid),                        \
        F(pre_padding, VT_PRE_PADDING, Int64List), F(post_padding, VT_POST_PADDING, Int64List),           \
        F(stride, VT_STRIDE, Int64List), F(dilation, VT_DILATION, Int64List),                             \
        F(conv_mode, VT_CONV_MODE, Enum))

// Forward takes x, w and y.
CORVEX_CACHEKEY_CONVOLUTION(ConvolutionFwdAttributes, x, X, w, W, y, Y);
// Backward data takes dy, w and dx.
CORVEX_CACHEKEY_CONVOLUTION(ConvolutionBwdAttributes, dy, DY, w, W, dx, DX);
// Weight gradient takes x, dy and dw.
CORVEX_CACHEKEY_CONVOLUTION(ConvolutionWrwAttributes, x, X, dy, DY, dw, DW);
#undef CORVEX_CACHEKEY_CONVOLUTION

CORVEX_CACHEKEY_TABLE(BatchnormInferenceAttributesVarianceExt,
    F(x, VT_X, TensorUid), F(mean, VT_MEAN, TensorUid), F(variance, VT_VARIANCE, TensorUid),
    F(scale, VT_SCALE, TensorUid), F(bias, VT_BIAS, TensorUid), F(y, VT_Y, TensorUid),
    F(epsilon, VT_EPSILON, TensorUid));

CORVEX_CACHEKEY_TABLE(MatmulAttributes,
    F(a, VT_A, TensorUid), F(b, VT_B, TensorUid), F(c, VT_C, TensorUid));

CORVEX_CACHEKEY_TABLE(RMSNormAttributes,
    F(x, VT_X, TensorUid), F(scale, VT_SCALE, TensorUid), F(epsilon, VT_EPSILON, TensorUid),
    F(y, VT_Y, TensorUid),
    F(bias, VT_BIAS, OptionalTensorUid), F(inv_rms, VT_INV_RMS, OptionalTensorUid),
    F(forward_phase, VT_FORWARD_PHASE, Enum));

CORVEX_CACHEKEY_TABLE(LayernormAttributes,
    F(x, VT_X, TensorUid), F(scale, VT_SCALE, TensorUid), F(bias, VT_BIAS, TensorUid),
    F(epsilon, VT_EPSILON, TensorUid), F(y, VT_Y, TensorUid),
    F(normalized_dim_count, VT_NORMALIZED_DIM_COUNT, Int64),
    F(mean, VT_MEAN, OptionalTensorUid), F(inv_variance, VT_INV_VARIANCE, OptionalTensorUid),
    F(forward_phase, VT_FORWARD_PHASE, Enum));

// The longest list: 43 fields, so the last one, cu_seq_len_kv at index 42, must sit at slot 4 + 2
// * 42 = 88.
CORVEX_CACHEKEY_TABLE(SdpaAttributes,
    F(q, VT_Q, TensorUid), F(k, VT_K, TensorUid), F(v, VT_V, TensorUid), F(o, VT_O, TensorUid),
    F(attn_mask, VT_ATTN_MASK, OptionalTensorUid), F(scale, VT_SCALE, OptionalTensorUid),
    F(seq_len_q, VT_SEQ_LEN_Q, OptionalTensorUid), F(seq_len_kv, VT_SEQ_LEN_KV, OptionalTensorUid),
    F(seed, VT_SEED, OptionalTensorUid), F(offset, VT_OFFSET, OptionalTensorUid),
    F(dropout_mask, VT_DROPOUT_MASK, OptionalTensorUid), F(dropout_scale, VT_DROPOUT_SCALE, OptionalTensorUid),
    F(page_table_k, VT_PAGE_TABLE_K, OptionalTensorUid), F(page_table_v, VT_PAGE_TABLE_V, OptionalTensorUid),
    F(block_mask, VT_BLOCK_MASK, OptionalTensorUid), F(sink_token, VT_SINK_TOKEN, OptionalTensorUid),
    F(descale_q, VT_DESCALE_Q, OptionalTensorUid), F(descale_k, VT_DESCALE_K, OptionalTensorUid),
    F(descale_v, VT_DESCALE_V, OptionalTensorUid), F(descale_s, VT_DESCALE_S, OptionalTensorUid),
    F(scale_s, VT_SCALE_S, OptionalTensorUid), F(scale_o, VT_SCALE_O, OptionalTensorUid),
    F(stats, VT_STATS, OptionalTensorUid), F(max, VT_MAX, OptionalTensorUid),
    F(sum_exp, VT_SUM_EXP, OptionalTensorUid), F(rng_dump, VT_RNG_DUMP, OptionalTensorUid),
    F(amax_s, VT_AMAX_S, OptionalTensorUid), F(amax_o, VT_AMAX_O, OptionalTensorUid),
    F(generate_stats, VT_GENERATE_STATS, OptionalBool),
    F(alibi_mask, VT_ALIBI_MASK, Bool), F(padding_mask, VT_PADDING_MASK, Bool),
    F(causal_mask, VT_CAUSAL_MASK, Bool), F(causal_mask_bottom_right, VT_CAUSAL_MASK_BOTTOM_RIGHT, Bool),
    F(dropout_probability, VT_DROPOUT_PROBABILITY, OptionalFloat),
    F(attn_scale_value, VT_ATTN_SCALE_VALUE, OptionalFloat),
    F(left_bound, VT_LEFT_BOUND, OptionalInt64), F(right_bound, VT_RIGHT_BOUND, OptionalInt64),
    F(max_seq_len_kv, VT_MAX_SEQ_LEN_KV, OptionalInt32),
    F(diagonal_alignment, VT_DIAGONAL_ALIGNMENT, Enum),
    F(mma_core_mode, VT_MMA_CORE_MODE, Enum),
    F(implementation, VT_IMPLEMENTATION, Enum),
    F(cu_seq_len_q, VT_CU_SEQ_LEN_Q, OptionalTensorUid), F(cu_seq_len_kv, VT_CU_SEQ_LEN_KV, OptionalTensorUid));

CORVEX_CACHEKEY_TABLE(BlockScaleDequantizeAttributes,
    F(x, VT_X, TensorUid), F(scale, VT_SCALE, TensorUid), F(y, VT_Y, TensorUid),
    F(block_size, VT_BLOCK_SIZE, Int32List),
    F(is_negative_scale, VT_IS_NEGATIVE_SCALE, Bool));

// block_size is a single Int32 here but an Int32List in the dequantize table; each kind is checked
// against its own table's accessor.
CORVEX_CACHEKEY_TABLE(BlockScaleQuantizeAttributes,
    F(x, VT_X, TensorUid), F(y, VT_Y, TensorUid), F(scale, VT_SCALE, TensorUid),
    F(block_size, VT_BLOCK_SIZE, Int32),
    F(axis, VT_AXIS, OptionalInt64),
    F(transpose, VT_TRANSPOSE, Bool));

CORVEX_CACHEKEY_TABLE(SdpaBackwardAttributes,
    F(q, VT_Q, TensorUid), F(k, VT_K, TensorUid), F(v, VT_V, TensorUid), F(o, VT_O, TensorUid),
    F(do_, VT_DO_, TensorUid), F(stats, VT_STATS, TensorUid), F(dq, VT_DQ, TensorUid),
    F(dk, VT_DK, TensorUid), F(dv, VT_DV, TensorUid),
    F(scale, VT_SCALE, OptionalTensorUid), F(attn_mask, VT_ATTN_MASK, OptionalTensorUid),
    F(seq_len_q, VT_SEQ_LEN_Q, OptionalTensorUid), F(seq_len_kv, VT_SEQ_LEN_KV, OptionalTensorUid),
    F(seed, VT_SEED, OptionalTensorUid), F(offset, VT_OFFSET, OptionalTensorUid),
    F(dropout_mask, VT_DROPOUT_MASK, OptionalTensorUid), F(dropout_scale, VT_DROPOUT_SCALE, OptionalTensorUid),
    F(dropout_scale_inv, VT_DROPOUT_SCALE_INV, OptionalTensorUid), F(dbias, VT_DBIAS, OptionalTensorUid),
    F(alibi_mask, VT_ALIBI_MASK, Bool), F(padding_mask, VT_PADDING_MASK, Bool),
    F(causal_mask, VT_CAUSAL_MASK, Bool), F(causal_mask_bottom_right, VT_CAUSAL_MASK_BOTTOM_RIGHT, Bool),
    F(dropout_probability, VT_DROPOUT_PROBABILITY, OptionalFloat),
    F(attn_scale_value, VT_ATTN_SCALE_VALUE, OptionalFloat),
    F(left_bound, VT_LEFT_BOUND, OptionalInt64), F(right_bound, VT_RIGHT_BOUND, OptionalInt64),
    F(diagonal_alignment, VT_DIAGONAL_ALIGNMENT, Enum));

// The only table with String and ByteList fields; its inputs and outputs are uid lists, not single
// uids.
CORVEX_CACHEKEY_TABLE(CustomOpAttributes,
    F(name, VT_NAME, String),
    F(input, VT_INPUT, UidList), F(output, VT_OUTPUT, UidList),
    F(data, VT_DATA, ByteList));

CORVEX_CACHEKEY_TABLE(RMSNormBackwardAttributes,
    F(dy, VT_DY, TensorUid), F(x, VT_X, TensorUid), F(scale, VT_SCALE, TensorUid),
    F(inv_rms, VT_INV_RMS, TensorUid), F(dx, VT_DX, TensorUid), F(dscale, VT_DSCALE, TensorUid),
    F(dbias, VT_DBIAS, OptionalTensorUid));

CORVEX_CACHEKEY_TABLE(ReductionAttributes,
    F(mode, VT_MODE, Enum),
    F(in, VT_IN, TensorUid), F(out, VT_OUT, TensorUid),
    F(is_deterministic, VT_IS_DETERMINISTIC, Bool));

CORVEX_CACHEKEY_TABLE(ResampleFwdAttributes,
    F(x, VT_X, TensorUid), F(y, VT_Y, TensorUid),
    F(index, VT_INDEX, OptionalTensorUid),
    F(pre_padding, VT_PRE_PADDING, Int64List), F(post_padding, VT_POST_PADDING, Int64List),
    F(stride, VT_STRIDE, Int64List), F(window, VT_WINDOW, Int64List),
    F(resample_mode, VT_RESAMPLE_MODE, Enum), F(padding_mode, VT_PADDING_MODE, Enum),
    F(generate_index, VT_GENERATE_INDEX, OptionalBool));

CORVEX_CACHEKEY_TABLE(LayernormBackwardAttributes,
    F(dy, VT_DY, TensorUid), F(x, VT_X, TensorUid), F(scale, VT_SCALE, TensorUid),
    F(mean, VT_MEAN, OptionalTensorUid), F(inv_variance, VT_INV_VARIANCE, OptionalTensorUid),
    F(epsilon, VT_EPSILON, OptionalTensorUid),
    F(dx, VT_DX, TensorUid), F(dscale, VT_DSCALE, TensorUid), F(dbias, VT_DBIAS, TensorUid),
    F(normalized_dim_count, VT_NORMALIZED_DIM_COUNT, Int64));

CORVEX_CACHEKEY_TABLE(ResampleBwdAttributes,
    F(dy, VT_DY, TensorUid), F(dx, VT_DX, TensorUid),
    F(index, VT_INDEX, OptionalTensorUid),
    F(pre_padding, VT_PRE_PADDING, Int64List), F(post_padding, VT_POST_PADDING, Int64List),
    F(stride, VT_STRIDE, Int64List), F(window, VT_WINDOW, Int64List),
    F(resample_mode, VT_RESAMPLE_MODE, Enum), F(padding_mode, VT_PADDING_MODE, Enum));

CORVEX_CACHEKEY_TABLE(MoeGroupedMatmulAttributes,
    F(token, VT_TOKEN, TensorUid), F(weight, VT_WEIGHT, TensorUid),
    F(first_token_offset, VT_FIRST_TOKEN_OFFSET, TensorUid),
    F(token_index, VT_TOKEN_INDEX, OptionalTensorUid), F(token_ks, VT_TOKEN_KS, OptionalTensorUid),
    F(output, VT_OUTPUT, TensorUid),
    F(mode, VT_MODE, Enum),
    F(top_k, VT_TOP_K, Int32));

CORVEX_CACHEKEY_TABLE(MoeGroupedMatmulBwdAttributes,
    F(doutput, VT_DOUTPUT, TensorUid), F(token, VT_TOKEN, TensorUid),
    F(first_token_offset, VT_FIRST_TOKEN_OFFSET, TensorUid), F(dweight, VT_DWEIGHT, TensorUid));

// The delta-rule tables share their head; the second adds `gate_lower_bound` before the last two flags.
#define CORVEX_CACHEKEY_DELTA_RULE_HEAD                                                                   \
    F(q, VT_Q, TensorUid), F(k, VT_K, TensorUid), F(v, VT_V, TensorUid), F(g, VT_G, TensorUid),           \
        F(beta, VT_BETA, TensorUid), F(cu_seqlens, VT_CU_SEQLENS, TensorUid),                             \
        F(initial_state, VT_INITIAL_STATE, OptionalTensorUid), F(a_log, VT_A_LOG, OptionalTensorUid),     \
        F(dt_bias, VT_DT_BIAS, OptionalTensorUid), F(state_indices, VT_STATE_INDICES, OptionalTensorUid), \
        F(o, VT_O, TensorUid),                                                                            \
        F(final_state, VT_FINAL_STATE, OptionalTensorUid),                                                \
        F(state_checkpoints, VT_STATE_CHECKPOINTS, OptionalTensorUid),                                    \
        F(scale, VT_SCALE, OptionalFloat),                                                                \
        F(output_final_state, VT_OUTPUT_FINAL_STATE, Bool), F(use_qk_l2norm, VT_USE_QK_L2NORM, Bool),     \
        F(checkpoint_every_n_tokens, VT_CHECKPOINT_EVERY_N_TOKENS, Int64),                                \
        F(use_beta_sigmoid, VT_USE_BETA_SIGMOID, Bool), F(allow_neg_eigval, VT_ALLOW_NEG_EIGVAL, Bool),   \
        F(safe_gate, VT_SAFE_GATE, Bool),                                                                 \
        F(gate_domain, VT_GATE_DOMAIN, Enum)

// The shared head holds 21 fields (slots 4 to 44), so batch_invariant must be at slot 46 here.
CORVEX_CACHEKEY_TABLE(GdnAttributes,
    CORVEX_CACHEKEY_DELTA_RULE_HEAD,
    F(batch_invariant, VT_BATCH_INVARIANT, Bool), F(overwrite_initial_state, VT_OVERWRITE_INITIAL_STATE, Bool));

// gate_lower_bound takes slot 46, which moves batch_invariant to 48 and overwrite_initial_state to
// 50.
CORVEX_CACHEKEY_TABLE(KdaAttributes,
    CORVEX_CACHEKEY_DELTA_RULE_HEAD,
    F(gate_lower_bound, VT_GATE_LOWER_BOUND, OptionalFloat),
    F(batch_invariant, VT_BATCH_INVARIANT, Bool), F(overwrite_initial_state, VT_OVERWRITE_INITIAL_STATE, Bool));

#undef CORVEX_CACHEKEY_DELTA_RULE_HEAD
#undef F
#undef CORVEX_CACHEKEY_TABLE
#undef CORVEX_CACHEKEY_FIELD

// The attribute tables in `NodeAttributes` order: type number n is element n - 1.
using AttributeTables = std::tuple<
    BatchnormInferenceAttributes, PointwiseAttributes, BatchnormBackwardAttributes, BatchnormAttributes,
    ConvolutionFwdAttributes, ConvolutionBwdAttributes, ConvolutionWrwAttributes,
    BatchnormInferenceAttributesVarianceExt, MatmulAttributes, RMSNormAttributes, LayernormAttributes,
    SdpaAttributes, BlockScaleDequantizeAttributes, BlockScaleQuantizeAttributes, SdpaBackwardAttributes,
    CustomOpAttributes, RMSNormBackwardAttributes, ReductionAttributes, ResampleFwdAttributes,
    LayernormBackwardAttributes, ResampleBwdAttributes, MoeGroupedMatmulAttributes,
    MoeGroupedMatmulBwdAttributes, GdnAttributes, KdaAttributes>;

// 25, one per listed table.
inline constexpr std::size_t ATTRIBUTE_TABLE_COUNT = std::tuple_size_v<AttributeTables>;

template <std::size_t... I>
constexpr bool unionOrderMatches(std::index_sequence<I...>) {
    // The fold joins every index with &&, so a single misplaced table fails the assertion below.
    return ((static_cast<std::size_t>(NodeAttributesTraits<std::tuple_element_t<I, AttributeTables>>::enum_value) ==
             I + 1) && ...);
}
static_assert(unionOrderMatches(std::make_index_sequence<ATTRIBUTE_TABLE_COUNT>{}),
              "attribute tables out of NodeAttributes order");

// Spans give every table's list the same element type despite their different lengths. Each span
// points at that table's static constexpr FIELDS, so nothing is copied. FIELDS_BY_TYPE has no
// entry for type 0 or for numbers above 25.
template <std::size_t... I>
constexpr auto fieldsByType(std::index_sequence<I...>) {
    return std::array<std::span<const FieldSpec>, sizeof...(I)>{
        std::span<const FieldSpec>(AttributeFields<std::tuple_element_t<I, AttributeTables>>::FIELDS)...};
}

// Field list of the attribute table with the given `NodeAttributes` type number (1 to 25).
inline constexpr auto FIELDS_BY_TYPE = fieldsByType(std::make_index_sequence<ATTRIBUTE_TABLE_COUNT>{});

// Attribute tables privately derive from the generic table view they are read through.
template <class T>
const flatbuffers::Table* asTable(const T* table) noexcept {
    // The result is the same address viewed as a flatbuffers::Table, whose by-slot getters take
    // the offsets stored in FieldSpec::slot.
    return reinterpret_cast<const flatbuffers::Table*>(table);
}

}  // namespace corvex_flatbuffers_sdk::data_objects::cachekey::detail
