/*
 * Turns one node's attribute table into a sequence of visitor calls, so a caller can read operands
 * without knowing each generated table's accessors. The Node overload at the end reads the union's
 * type tag, casts the untyped table pointer to the matching generated type through visitTable, and
 * hands it to that type's visit overload. Each table overload is a fixed run of calls to the small
 * detail helpers. Overload choice decides whether a field is always passed or only when present.
 * Shared helpers cover the field runs common to the convolution, resample, attention and gated
 * delta-rule tables. Nothing is kept between calls; everything goes straight to the visitor.
 */
#pragma once
// Walks the operands and attributes of a node, field by field in schema order, handing each to a
// visitor:
//   visitor.tensor(std::string_view name, std::int64_t uid, bool dataDependent)
//   visitor.scalar(std::string_view name, T value)        T = std::int64_t, double or bool
//   visitor.element(std::string_view name, std::uint64_t index, std::int64_t value)
// Required fields are always handed over (absent ones with their default), optional fields and list
// elements only when present. Names are views of constant text, except a tensor-list element's
// ("peer_stats[0]"), which lives only for the call. Reads verified buffers only; allocates nothing.

#include "sdk/graph_access/list_elements.hpp"
#include "sdk/graph_schema/graph_generated.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvex_flatbuffers_sdk::data_objects::node_operands {

namespace detail {

using flatbuffer_utilities::listElement;

// Given as the last argument of tensor to set the visitor's dataDependent flag; a named constant
// says at the call site what a bare true would not.
inline constexpr bool DATA_DEPENDENT = true;

// Used for a required uid field, so the visitor always gets a call, with the table's default when
// the field is absent. An exact std::int64_t argument picks this overload over the optional one
// below.
template <typename Visitor>
void tensor(Visitor& visitor, std::string_view name, std::int64_t uid, bool dataDependent = false) {
    visitor.tensor(name, uid, dataDependent);
}

// Used for an optional uid field: an absent field makes no call, so the visitor never sees a
// made-up uid.
template <typename Visitor>
void tensor(Visitor& visitor, std::string_view name, const std::optional<std::int64_t>& uid,
            bool dataDependent = false) {
    if (uid) visitor.tensor(name, *uid, dataDependent);
}

// Hands each uid of a list field over as its own tensor, named by field and position. For example,
// peer_stats with three uids gives peer_stats[0], peer_stats[1] and peer_stats[2]. List elements
// are never flagged data-dependent.
template <typename Visitor>
void tensorList(Visitor& visitor, std::string_view name, const flatbuffers::Vector<std::int64_t>* uids) {
    // An absent list makes no calls, the same as a present empty list, for which the loop never
    // runs.
    if (uids == nullptr) return;
    // Field name, '[', at most ten digits (a vector length is 32 bits), ']'.
    constexpr std::size_t NAME_CAPACITY = 32;  // every list field name is far shorter
    // A 44-byte stack buffer holds up to 32 name bytes, '[', ten digits and ']', so the function
    // allocates nothing and every 32-bit index fits.
    char text[NAME_CAPACITY + 12];
    // A longer name is cut to 32 bytes so the digits always have room; the visitor then sees the
    // shortened name.
    if (name.size() > NAME_CAPACITY) name = name.substr(0, NAME_CAPACITY);
    name.copy(text, name.size());
    // The prefix and '[' are written once, before the loop; each element rewrites only the digits
    // and ']'. For peer_stats (10 bytes), '[' lands in text[10] and the digits start at text[11].
    char* const digits = text + name.size() + 1;
    digits[-1] = '[';
    for (flatbuffers::uoffset_t i = 0; i < uids->size(); ++i) {
        // to_chars writes i in decimal and stops one byte short of the buffer's end, which keeps
        // that byte for ']'. With i = 3 it writes text[11] and returns text + 12, where ']' goes.
        char* const close = std::to_chars(digits, text + sizeof text - 1, i).ptr;
        *close = ']';
        // The view covers name, bracket, digits and ']' (13 bytes for peer_stats[3]). It points
        // into text, which the next pass overwrites, so a visitor must copy it to keep it.
        // listElement copies the 8-byte uid out without relying on its alignment.
        visitor.tensor(std::string_view(text, static_cast<std::size_t>(close + 1 - text)), listElement(*uids, i),
                       false);
    }
}

// Hands over each element of an integer list with its position; an absent list makes no calls.
template <typename Visitor, typename Int>
void integers(Visitor& visitor, std::string_view name, const flatbuffers::Vector<Int>* values) {
    if (values == nullptr) return;
    for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i) {
        // The element is read through listElement, which copies its bytes instead of loading a
        // possibly misaligned value, then converted to std::int64_t. The position is widened to
        // std::uint64_t.
        visitor.element(name, static_cast<std::uint64_t>(i), static_cast<std::int64_t>(listElement(*values, i)));
    }
}

// Enumerations (int8) and integers, sign-extended.
template <typename Visitor, typename Value>
void integer(Visitor& visitor, std::string_view name, Value value) {
    // Value is an integral or enumeration type, and the cast sign-extends signed ones. For an
    // optional argument, partial ordering prefers the overload below because it is more
    // specialized.
    visitor.scalar(name, static_cast<std::int64_t>(value));
}

template <typename Visitor, typename Int>
void integer(Visitor& visitor, std::string_view name, const std::optional<Int>& value) {
    // An absent value makes no call; a present one is converted just as in the overload above.
    if (value) visitor.scalar(name, static_cast<std::int64_t>(*value));
}

template <typename Visitor>
void flag(Visitor& visitor, std::string_view name, bool value) {
    // A required flag always reaches the bool form of visitor.scalar, with its default when the
    // field is absent.
    visitor.scalar(name, value);
}

template <typename Visitor>
void flag(Visitor& visitor, std::string_view name, const std::optional<bool>& value) {
    // An absent optional flag makes no call; a present one reaches the same bool form of
    // visitor.scalar.
    if (value) visitor.scalar(name, *value);
}

// This is the only helper for real fields. A present value is widened to double, which keeps every
// float value exactly. A plain float argument would also bind here, through an implicit conversion
// to a present optional.
template <typename Visitor>
void real(Visitor& visitor, std::string_view name, const std::optional<float>& value) {
    if (value) visitor.scalar(name, static_cast<double>(*value));
}

// Padding, stride, dilation and mode, shared by the three convolution tables.
template <typename Table, typename Visitor>
void convolutionGeometry(const Table& t, Visitor& v) {
    // Each list is handed over element by element, and an absent one adds nothing. conv_mode goes
    // through integer, so an enumeration arrives as a sign-extended std::int64_t.
    detail::integers(v, "pre_padding", t.pre_padding());
    detail::integers(v, "post_padding", t.post_padding());
    detail::integers(v, "stride", t.stride());
    detail::integers(v, "dilation", t.dilation());
    detail::integer(v, "conv_mode", t.conv_mode());
}

// Padding, stride, window and modes, shared by the two resample tables.
template <typename Table, typename Visitor>
void resampleGeometry(const Table& t, Visitor& v) {
    // Same pattern as convolutionGeometry, with window in place of dilation and two mode values.
    // Table needs only accessors with these names, so both resample tables fit.
    detail::integers(v, "pre_padding", t.pre_padding());
    detail::integers(v, "post_padding", t.post_padding());
    detail::integers(v, "stride", t.stride());
    detail::integers(v, "window", t.window());
    detail::integer(v, "resample_mode", t.resample_mode());
    detail::integer(v, "padding_mode", t.padding_mode());
}

// Mask flags, dropout, scale and band bounds, shared by the two attention tables.
template <typename Table, typename Visitor>
void attentionMasking(const Table& t, Visitor& v) {
    // Four flags, two reals and two integers, always in this order. The two attention visits call
    // this at different points in their own field runs.
    detail::flag(v, "alibi_mask", t.alibi_mask());
    detail::flag(v, "padding_mask", t.padding_mask());
    detail::flag(v, "causal_mask", t.causal_mask());
    detail::flag(v, "causal_mask_bottom_right", t.causal_mask_bottom_right());
    detail::real(v, "dropout_probability", t.dropout_probability());
    detail::real(v, "attn_scale_value", t.attn_scale_value());
    detail::integer(v, "left_bound", t.left_bound());
    detail::integer(v, "right_bound", t.right_bound());
}

}  // namespace detail

// Each overload below is a fixed run of helper calls. Reordering lines changes the order in which
// the visitor sees fields, and a field left out is never reported.
template <typename Visitor>
void visit(const BatchnormInferenceAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "mean", t.mean());
    detail::tensor(v, "inv_variance", t.inv_variance());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "bias", t.bias());
    detail::tensor(v, "y", t.y());
}

// This table mixes scalars and tensors. operation arrives as std::int64_t, and the clip and
// activation parameters go through real, so they arrive as double and only when present.
template <typename Visitor>
void visit(const PointwiseAttributes& t, Visitor& v) {
    detail::integer(v, "operation", t.operation());
    detail::real(v, "relu_lower_clip", t.relu_lower_clip());
    detail::real(v, "relu_upper_clip", t.relu_upper_clip());
    detail::real(v, "relu_lower_clip_slope", t.relu_lower_clip_slope());
    detail::integer(v, "axis_tensor_uid", t.axis_tensor_uid());  // a number, never a tensor
    detail::tensor(v, "in_0", t.in_0());
    detail::tensor(v, "in_1", t.in_1());
    detail::tensor(v, "in_2", t.in_2());
    detail::tensor(v, "out_0", t.out_0());
    detail::real(v, "swish_beta", t.swish_beta());
    detail::real(v, "elu_alpha", t.elu_alpha());
    detail::real(v, "softplus_beta", t.softplus_beta());
}

template <typename Visitor>
void visit(const BatchnormBackwardAttributes& t, Visitor& v) {
    detail::tensor(v, "dy", t.dy());
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "mean", t.mean());
    detail::tensor(v, "inv_variance", t.inv_variance());
    detail::tensor(v, "scale", t.scale());
    // peer_stats is a list, so each of its uids arrives as a tensor named peer_stats[i], between
    // scale and dx.
    detail::tensorList(v, "peer_stats", t.peer_stats());
    detail::tensor(v, "dx", t.dx());
    detail::tensor(v, "dscale", t.dscale());
    detail::tensor(v, "dbias", t.dbias());
}

template <typename Visitor>
void visit(const BatchnormAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "bias", t.bias());
    detail::tensor(v, "epsilon", t.epsilon());
    // Same list handling as in the backward table: one tensor call per element, named with its
    // position.
    detail::tensorList(v, "peer_stats", t.peer_stats());
    detail::tensor(v, "prev_running_mean", t.prev_running_mean());
    detail::tensor(v, "prev_running_variance", t.prev_running_variance());
    detail::tensor(v, "momentum", t.momentum());
    detail::tensor(v, "y", t.y());
    detail::tensor(v, "mean", t.mean());
    detail::tensor(v, "inv_variance", t.inv_variance());
    detail::tensor(v, "next_running_mean", t.next_running_mean());
    detail::tensor(v, "next_running_variance", t.next_running_variance());
}

template <typename Visitor>
void visit(const ConvolutionFwdAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "w", t.w());
    detail::tensor(v, "y", t.y());
    // The shared geometry comes after the three tensors here and in the two tables below, so all
    // three hand over these fields in the same order.
    detail::convolutionGeometry(t, v);
}

template <typename Visitor>
void visit(const ConvolutionBwdAttributes& t, Visitor& v) {
    detail::tensor(v, "dy", t.dy());
    detail::tensor(v, "w", t.w());
    detail::tensor(v, "dx", t.dx());
    detail::convolutionGeometry(t, v);
}

template <typename Visitor>
void visit(const ConvolutionWrwAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "dy", t.dy());
    detail::tensor(v, "dw", t.dw());
    detail::convolutionGeometry(t, v);
}

template <typename Visitor>
void visit(const BatchnormInferenceAttributesVarianceExt& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "mean", t.mean());
    detail::tensor(v, "variance", t.variance());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "bias", t.bias());
    detail::tensor(v, "y", t.y());
    detail::tensor(v, "epsilon", t.epsilon());
}

template <typename Visitor>
void visit(const MatmulAttributes& t, Visitor& v) {
    detail::tensor(v, "a", t.a());
    detail::tensor(v, "b", t.b());
    detail::tensor(v, "c", t.c());
}

template <typename Visitor>
void visit(const RMSNormAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "epsilon", t.epsilon());
    detail::tensor(v, "y", t.y());
    detail::tensor(v, "bias", t.bias());
    detail::tensor(v, "inv_rms", t.inv_rms());
    detail::integer(v, "forward_phase", t.forward_phase());
}

template <typename Visitor>
void visit(const LayernormAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "bias", t.bias());
    detail::tensor(v, "epsilon", t.epsilon());
    detail::tensor(v, "y", t.y());
    detail::integer(v, "normalized_dim_count", t.normalized_dim_count());
    detail::tensor(v, "mean", t.mean());
    detail::tensor(v, "inv_variance", t.inv_variance());
    detail::integer(v, "forward_phase", t.forward_phase());
}

template <typename Visitor>
void visit(const SdpaAttributes& t, Visitor& v) {
    detail::tensor(v, "q", t.q());
    detail::tensor(v, "k", t.k());
    detail::tensor(v, "v", t.v());
    detail::tensor(v, "o", t.o());
    detail::tensor(v, "attn_mask", t.attn_mask());
    detail::tensor(v, "scale", t.scale());
    // In this table seven fields are flagged data-dependent: the two seq_len fields, the two page
    // tables, block_mask and the two cu_seq_len fields. Every other tensor gets false.
    detail::tensor(v, "seq_len_q", t.seq_len_q(), detail::DATA_DEPENDENT);
    detail::tensor(v, "seq_len_kv", t.seq_len_kv(), detail::DATA_DEPENDENT);
    detail::tensor(v, "seed", t.seed());
    detail::tensor(v, "offset", t.offset());
    detail::tensor(v, "dropout_mask", t.dropout_mask());
    detail::tensor(v, "dropout_scale", t.dropout_scale());
    detail::tensor(v, "page_table_k", t.page_table_k(), detail::DATA_DEPENDENT);
    detail::tensor(v, "page_table_v", t.page_table_v(), detail::DATA_DEPENDENT);
    detail::tensor(v, "block_mask", t.block_mask(), detail::DATA_DEPENDENT);
    detail::tensor(v, "sink_token", t.sink_token());
    detail::tensor(v, "descale_q", t.descale_q());
    detail::tensor(v, "descale_k", t.descale_k());
    detail::tensor(v, "descale_v", t.descale_v());
    detail::tensor(v, "descale_s", t.descale_s());
    detail::tensor(v, "scale_s", t.scale_s());
    detail::tensor(v, "scale_o", t.scale_o());
    detail::tensor(v, "stats", t.stats());
    detail::tensor(v, "max", t.max());
    detail::tensor(v, "sum_exp", t.sum_exp());
    detail::tensor(v, "rng_dump", t.rng_dump());
    detail::tensor(v, "amax_s", t.amax_s());
    detail::tensor(v, "amax_o", t.amax_o());
    detail::flag(v, "generate_stats", t.generate_stats());
    // The shared masking run falls between generate_stats and max_seq_len_kv, so the visitor sees
    // it partway through this table.
    detail::attentionMasking(t, v);
    detail::integer(v, "max_seq_len_kv", t.max_seq_len_kv());
    detail::integer(v, "diagonal_alignment", t.diagonal_alignment());
    detail::integer(v, "mma_core_mode", t.mma_core_mode());
    detail::integer(v, "implementation", t.implementation());
    detail::tensor(v, "cu_seq_len_q", t.cu_seq_len_q(), detail::DATA_DEPENDENT);
    detail::tensor(v, "cu_seq_len_kv", t.cu_seq_len_kv(), detail::DATA_DEPENDENT);
}

template <typename Visitor>
void visit(const BlockScaleDequantizeAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "y", t.y());
    // block_size is a list here, handed over through element calls. The quantize table below
    // passes its block_size through integer, as a single scalar.
    detail::integers(v, "block_size", t.block_size());
    detail::flag(v, "is_negative_scale", t.is_negative_scale());
}

template <typename Visitor>
void visit(const BlockScaleQuantizeAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "y", t.y());
    detail::tensor(v, "scale", t.scale());
    detail::integer(v, "block_size", t.block_size());
    detail::integer(v, "axis", t.axis());
    detail::flag(v, "transpose", t.transpose());
}

template <typename Visitor>
void visit(const SdpaBackwardAttributes& t, Visitor& v) {
    detail::tensor(v, "q", t.q());
    detail::tensor(v, "k", t.k());
    detail::tensor(v, "v", t.v());
    detail::tensor(v, "o", t.o());
    // The accessor has a trailing underscore because do is a C++ keyword; the visitor still gets
    // the name "do".
    detail::tensor(v, "do", t.do_());
    detail::tensor(v, "stats", t.stats());
    detail::tensor(v, "dq", t.dq());
    detail::tensor(v, "dk", t.dk());
    detail::tensor(v, "dv", t.dv());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "attn_mask", t.attn_mask());
    detail::tensor(v, "seq_len_q", t.seq_len_q(), detail::DATA_DEPENDENT);
    detail::tensor(v, "seq_len_kv", t.seq_len_kv(), detail::DATA_DEPENDENT);
    detail::tensor(v, "seed", t.seed());
    detail::tensor(v, "offset", t.offset());
    detail::tensor(v, "dropout_mask", t.dropout_mask());
    detail::tensor(v, "dropout_scale", t.dropout_scale());
    detail::tensor(v, "dropout_scale_inv", t.dropout_scale_inv());
    detail::tensor(v, "dbias", t.dbias());
    // Here the masking run comes after dbias and before diagonal_alignment, near the end of this
    // table's sequence.
    detail::attentionMasking(t, v);
    detail::integer(v, "diagonal_alignment", t.diagonal_alignment());
}

// `name` and `data` are carried but not operands.
template <typename Visitor>
void visit(const CustomOpAttributes& t, Visitor& v) {
    // Both lists go element by element. A custom op with two inputs, for example, reports input[0]
    // and input[1] as tensors, then its outputs as output[i].
    detail::tensorList(v, "input", t.input());
    detail::tensorList(v, "output", t.output());
}

template <typename Visitor>
void visit(const RMSNormBackwardAttributes& t, Visitor& v) {
    detail::tensor(v, "dy", t.dy());
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "inv_rms", t.inv_rms());
    detail::tensor(v, "dx", t.dx());
    detail::tensor(v, "dscale", t.dscale());
    detail::tensor(v, "dbias", t.dbias());
}

template <typename Visitor>
void visit(const ReductionAttributes& t, Visitor& v) {
    detail::integer(v, "mode", t.mode());
    detail::tensor(v, "in", t.in());
    detail::tensor(v, "out", t.out());
    detail::flag(v, "is_deterministic", t.is_deterministic());
}

template <typename Visitor>
void visit(const ResampleFwdAttributes& t, Visitor& v) {
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "y", t.y());
    detail::tensor(v, "index", t.index());
    detail::resampleGeometry(t, v);
    detail::flag(v, "generate_index", t.generate_index());
}

template <typename Visitor>
void visit(const LayernormBackwardAttributes& t, Visitor& v) {
    detail::tensor(v, "dy", t.dy());
    detail::tensor(v, "x", t.x());
    detail::tensor(v, "scale", t.scale());
    detail::tensor(v, "mean", t.mean());
    detail::tensor(v, "inv_variance", t.inv_variance());
    detail::tensor(v, "epsilon", t.epsilon());
    detail::tensor(v, "dx", t.dx());
    detail::tensor(v, "dscale", t.dscale());
    detail::tensor(v, "dbias", t.dbias());
    detail::integer(v, "normalized_dim_count", t.normalized_dim_count());
}

template <typename Visitor>
void visit(const ResampleBwdAttributes& t, Visitor& v) {
    detail::tensor(v, "dy", t.dy());
    detail::tensor(v, "dx", t.dx());
    detail::tensor(v, "index", t.index());
    detail::resampleGeometry(t, v);
}

template <typename Visitor>
void visit(const MoeGroupedMatmulAttributes& t, Visitor& v) {
    detail::tensor(v, "token", t.token());
    detail::tensor(v, "weight", t.weight());
    // In both grouped-matmul tables, only first_token_offset is flagged data-dependent.
    detail::tensor(v, "first_token_offset", t.first_token_offset(), detail::DATA_DEPENDENT);
    detail::tensor(v, "token_index", t.token_index());
    detail::tensor(v, "token_ks", t.token_ks());
    detail::tensor(v, "output", t.output());
    detail::integer(v, "mode", t.mode());
    detail::integer(v, "top_k", t.top_k());
}

template <typename Visitor>
void visit(const MoeGroupedMatmulBwdAttributes& t, Visitor& v) {
    detail::tensor(v, "doutput", t.doutput());
    detail::tensor(v, "token", t.token());
    detail::tensor(v, "first_token_offset", t.first_token_offset(), detail::DATA_DEPENDENT);
    detail::tensor(v, "dweight", t.dweight());
}

namespace detail {

// The fields that the two gated delta-rule tables share, up to gate_domain.
template <typename Table, typename Visitor>
void gatedDeltaHead(const Table& t, Visitor& v) {
    // Both tables share these fields in this order up to gate_domain. Each caller adds its own
    // remaining fields after this call returns.
    detail::tensor(v, "q", t.q());
    detail::tensor(v, "k", t.k());
    detail::tensor(v, "v", t.v());
    detail::tensor(v, "g", t.g());
    detail::tensor(v, "beta", t.beta());
    detail::tensor(v, "cu_seqlens", t.cu_seqlens());
    detail::tensor(v, "initial_state", t.initial_state());
    detail::tensor(v, "a_log", t.a_log());
    detail::tensor(v, "dt_bias", t.dt_bias());
    detail::tensor(v, "state_indices", t.state_indices());
    detail::tensor(v, "o", t.o());
    detail::tensor(v, "final_state", t.final_state());
    detail::tensor(v, "state_checkpoints", t.state_checkpoints());
    detail::real(v, "scale", t.scale());
    detail::flag(v, "output_final_state", t.output_final_state());
    detail::flag(v, "use_qk_l2norm", t.use_qk_l2norm());
    detail::integer(v, "checkpoint_every_n_tokens", t.checkpoint_every_n_tokens());
    detail::flag(v, "use_beta_sigmoid", t.use_beta_sigmoid());
    detail::flag(v, "allow_neg_eigval", t.allow_neg_eigval());
    detail::flag(v, "safe_gate", t.safe_gate());
    detail::integer(v, "gate_domain", t.gate_domain());
}

}  // namespace detail

template <typename Visitor>
void visit(const GdnAttributes& t, Visitor& v) {
    detail::gatedDeltaHead(t, v);
    detail::flag(v, "batch_invariant", t.batch_invariant());
    detail::flag(v, "overwrite_initial_state", t.overwrite_initial_state());
}

template <typename Visitor>
void visit(const KdaAttributes& t, Visitor& v) {
    detail::gatedDeltaHead(t, v);
    // gate_lower_bound falls between the shared run and the two flags that both tables end with.
    detail::real(v, "gate_lower_bound", t.gate_lower_bound());
    detail::flag(v, "batch_invariant", t.batch_invariant());
    detail::flag(v, "overwrite_initial_state", t.overwrite_initial_state());
}

namespace detail {

// Reinterprets the union's table pointer as Table. This is correct only when Table matches the
// node's type tag, as each case of the switch below ensures. It always returns true, so each case
// can return its result directly.
template <typename Table, typename Visitor>
bool visitTable(const void* table, Visitor& visitor) {
    // The qualified call resolves by overload to the visit written for Table.
    node_operands::visit(*static_cast<const Table*>(table), visitor);
    return true;
}

}  // namespace detail

// Hands over the node's operands; false, with no call, for a node without attributes type, with a
// type outside the 25 members, or without its attribute table.
template <typename Visitor>
bool visit(const Node& node, Visitor&& visitor) {
    // Each of the 25 cases is instantiated, so a Visitor given here must accept tensor, element,
    // and scalar with std::int64_t, double and bool. The forwarding reference is passed on as an
    // lvalue, so a temporary visitor works and is never moved from.
    const void* table = node.attributes();
    // This is checked before the tag, so a node whose tag names a member but whose table is
    // missing makes no visitor call.
    if (table == nullptr) return false;
    using A = NodeAttributes;
    // Each case pairs a tag with the generated table type of the same name. A new union member
    // needs its own case and visit overload, or it falls to default.
    switch (node.attributes_type()) {
        case A::BatchnormInferenceAttributes: return detail::visitTable<BatchnormInferenceAttributes>(table, visitor);
        case A::PointwiseAttributes: return detail::visitTable<PointwiseAttributes>(table, visitor);
        case A::BatchnormBackwardAttributes: return detail::visitTable<BatchnormBackwardAttributes>(table, visitor);
        case A::BatchnormAttributes: return detail::visitTable<BatchnormAttributes>(table, visitor);
        case A::ConvolutionFwdAttributes: return detail::visitTable<ConvolutionFwdAttributes>(table, visitor);
        case A::ConvolutionBwdAttributes: return detail::visitTable<ConvolutionBwdAttributes>(table, visitor);
        case A::ConvolutionWrwAttributes: return detail::visitTable<ConvolutionWrwAttributes>(table, visitor);
        case A::BatchnormInferenceAttributesVarianceExt:
            return detail::visitTable<BatchnormInferenceAttributesVarianceExt>(table, visitor);
        case A::MatmulAttributes: return detail::visitTable<MatmulAttributes>(table, visitor);
        case A::RMSNormAttributes: return detail::visitTable<RMSNormAttributes>(table, visitor);
        case A::LayernormAttributes: return detail::visitTable<LayernormAttributes>(table, visitor);
        case A::SdpaAttributes: return detail::visitTable<SdpaAttributes>(table, visitor);
        case A::BlockScaleDequantizeAttributes:
            return detail::visitTable<BlockScaleDequantizeAttributes>(table, visitor);
        case A::BlockScaleQuantizeAttributes: return detail::visitTable<BlockScaleQuantizeAttributes>(table, visitor);
        case A::SdpaBackwardAttributes: return detail::visitTable<SdpaBackwardAttributes>(table, visitor);
        case A::CustomOpAttributes: return detail::visitTable<CustomOpAttributes>(table, visitor);
        case A::RMSNormBackwardAttributes: return detail::visitTable<RMSNormBackwardAttributes>(table, visitor);
        case A::ReductionAttributes: return detail::visitTable<ReductionAttributes>(table, visitor);
        case A::ResampleFwdAttributes: return detail::visitTable<ResampleFwdAttributes>(table, visitor);
        case A::LayernormBackwardAttributes: return detail::visitTable<LayernormBackwardAttributes>(table, visitor);
        case A::ResampleBwdAttributes: return detail::visitTable<ResampleBwdAttributes>(table, visitor);
        case A::MoeGroupedMatmulAttributes: return detail::visitTable<MoeGroupedMatmulAttributes>(table, visitor);
        case A::MoeGroupedMatmulBwdAttributes: return detail::visitTable<MoeGroupedMatmulBwdAttributes>(table, visitor);
        case A::GdnAttributes: return detail::visitTable<GdnAttributes>(table, visitor);
        case A::KdaAttributes: return detail::visitTable<KdaAttributes>(table, visitor);
        // A tag outside the listed members ends here, returning false without any visitor call.
        default: return false;
    }
}

}  // namespace corvex_flatbuffers_sdk::data_objects::node_operands
