#pragma once
// Walks the operands and attributes of a node, field by field in schema order, handing each to a
// visitor:
//   visitor.tensor(std::string_view name, std::int64_t uid, bool dataDependent)
//   visitor.scalar(std::string_view name, T value)        T = std::int64_t, double or bool
//   visitor.element(std::string_view name, std::uint64_t index, std::int64_t value)
// Required fields are always handed over (absent ones with their default), optional fields and list
// elements only when present. Names are views of constant text, except a tensor-list element's
// ("peer_stats[0]"), which lives only for the call. Reads verified buffers only; allocates nothing.

#include "sdk/graph_schema/graph_generated.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvex_flatbuffers_sdk::data_objects::node_operands {

namespace detail {

inline constexpr bool DATA_DEPENDENT = true;

template <typename Visitor>
void tensor(Visitor& visitor, std::string_view name, std::int64_t uid, bool dataDependent = false) {
    visitor.tensor(name, uid, dataDependent);
}

template <typename Visitor>
void tensor(Visitor& visitor, std::string_view name, const std::optional<std::int64_t>& uid,
            bool dataDependent = false) {
    if (uid) visitor.tensor(name, *uid, dataDependent);
}

template <typename Visitor>
void tensorList(Visitor& visitor, std::string_view name, const flatbuffers::Vector<std::int64_t>* uids) {
    if (uids == nullptr) return;
    // Field name, '[', at most ten digits (a vector length is 32 bits), ']'.
    constexpr std::size_t NAME_CAPACITY = 32;  // every list field name is far shorter
    char text[NAME_CAPACITY + 12];
    if (name.size() > NAME_CAPACITY) name = name.substr(0, NAME_CAPACITY);
    name.copy(text, name.size());
    char* const digits = text + name.size() + 1;
    digits[-1] = '[';
    for (flatbuffers::uoffset_t i = 0; i < uids->size(); ++i) {
        char* const close = std::to_chars(digits, text + sizeof text - 1, i).ptr;
        *close = ']';
        visitor.tensor(std::string_view(text, static_cast<std::size_t>(close + 1 - text)), uids->Get(i), false);
    }
}

template <typename Visitor, typename Int>
void integers(Visitor& visitor, std::string_view name, const flatbuffers::Vector<Int>* values) {
    if (values == nullptr) return;
    for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i) {
        visitor.element(name, static_cast<std::uint64_t>(i), static_cast<std::int64_t>(values->Get(i)));
    }
}

// Enumerations (int8) and integers, sign-extended.
template <typename Visitor, typename Value>
void integer(Visitor& visitor, std::string_view name, Value value) {
    visitor.scalar(name, static_cast<std::int64_t>(value));
}

template <typename Visitor, typename Int>
void integer(Visitor& visitor, std::string_view name, const std::optional<Int>& value) {
    if (value) visitor.scalar(name, static_cast<std::int64_t>(*value));
}

template <typename Visitor>
void flag(Visitor& visitor, std::string_view name, bool value) {
    visitor.scalar(name, value);
}

template <typename Visitor>
void flag(Visitor& visitor, std::string_view name, const std::optional<bool>& value) {
    if (value) visitor.scalar(name, *value);
}

template <typename Visitor>
void real(Visitor& visitor, std::string_view name, const std::optional<float>& value) {
    if (value) visitor.scalar(name, static_cast<double>(*value));
}

// Padding, stride, dilation and mode, shared by the three convolution tables.
template <typename Table, typename Visitor>
void convolutionGeometry(const Table& t, Visitor& v) {
    integers(v, "pre_padding", t.pre_padding());
    integers(v, "post_padding", t.post_padding());
    integers(v, "stride", t.stride());
    integers(v, "dilation", t.dilation());
    integer(v, "conv_mode", t.conv_mode());
}

// Padding, stride, window and modes, shared by the two resample tables.
template <typename Table, typename Visitor>
void resampleGeometry(const Table& t, Visitor& v) {
    integers(v, "pre_padding", t.pre_padding());
    integers(v, "post_padding", t.post_padding());
    integers(v, "stride", t.stride());
    integers(v, "window", t.window());
    integer(v, "resample_mode", t.resample_mode());
    integer(v, "padding_mode", t.padding_mode());
}

// Mask flags, dropout, scale and band bounds, shared by the two attention tables.
template <typename Table, typename Visitor>
void attentionMasking(const Table& t, Visitor& v) {
    flag(v, "alibi_mask", t.alibi_mask());
    flag(v, "padding_mask", t.padding_mask());
    flag(v, "causal_mask", t.causal_mask());
    flag(v, "causal_mask_bottom_right", t.causal_mask_bottom_right());
    real(v, "dropout_probability", t.dropout_probability());
    real(v, "attn_scale_value", t.attn_scale_value());
    integer(v, "left_bound", t.left_bound());
    integer(v, "right_bound", t.right_bound());
}

}  // namespace detail

template <typename Visitor>
void visit(const BatchnormInferenceAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "mean", t.mean());
    tensor(v, "inv_variance", t.inv_variance());
    tensor(v, "scale", t.scale());
    tensor(v, "bias", t.bias());
    tensor(v, "y", t.y());
}

template <typename Visitor>
void visit(const PointwiseAttributes& t, Visitor& v) {
    using namespace detail;
    integer(v, "operation", t.operation());
    real(v, "relu_lower_clip", t.relu_lower_clip());
    real(v, "relu_upper_clip", t.relu_upper_clip());
    real(v, "relu_lower_clip_slope", t.relu_lower_clip_slope());
    integer(v, "axis_tensor_uid", t.axis_tensor_uid());  // a number, never a tensor
    tensor(v, "in_0", t.in_0());
    tensor(v, "in_1", t.in_1());
    tensor(v, "in_2", t.in_2());
    tensor(v, "out_0", t.out_0());
    real(v, "swish_beta", t.swish_beta());
    real(v, "elu_alpha", t.elu_alpha());
    real(v, "softplus_beta", t.softplus_beta());
}

template <typename Visitor>
void visit(const BatchnormBackwardAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "dy", t.dy());
    tensor(v, "x", t.x());
    tensor(v, "mean", t.mean());
    tensor(v, "inv_variance", t.inv_variance());
    tensor(v, "scale", t.scale());
    tensorList(v, "peer_stats", t.peer_stats());
    tensor(v, "dx", t.dx());
    tensor(v, "dscale", t.dscale());
    tensor(v, "dbias", t.dbias());
}

template <typename Visitor>
void visit(const BatchnormAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "scale", t.scale());
    tensor(v, "bias", t.bias());
    tensor(v, "epsilon", t.epsilon());
    tensorList(v, "peer_stats", t.peer_stats());
    tensor(v, "prev_running_mean", t.prev_running_mean());
    tensor(v, "prev_running_variance", t.prev_running_variance());
    tensor(v, "momentum", t.momentum());
    tensor(v, "y", t.y());
    tensor(v, "mean", t.mean());
    tensor(v, "inv_variance", t.inv_variance());
    tensor(v, "next_running_mean", t.next_running_mean());
    tensor(v, "next_running_variance", t.next_running_variance());
}

template <typename Visitor>
void visit(const ConvolutionFwdAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "w", t.w());
    tensor(v, "y", t.y());
    convolutionGeometry(t, v);
}

template <typename Visitor>
void visit(const ConvolutionBwdAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "dy", t.dy());
    tensor(v, "w", t.w());
    tensor(v, "dx", t.dx());
    convolutionGeometry(t, v);
}

template <typename Visitor>
void visit(const ConvolutionWrwAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "dy", t.dy());
    tensor(v, "dw", t.dw());
    convolutionGeometry(t, v);
}

template <typename Visitor>
void visit(const BatchnormInferenceAttributesVarianceExt& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "mean", t.mean());
    tensor(v, "variance", t.variance());
    tensor(v, "scale", t.scale());
    tensor(v, "bias", t.bias());
    tensor(v, "y", t.y());
    tensor(v, "epsilon", t.epsilon());
}

template <typename Visitor>
void visit(const MatmulAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "a", t.a());
    tensor(v, "b", t.b());
    tensor(v, "c", t.c());
}

template <typename Visitor>
void visit(const RMSNormAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "scale", t.scale());
    tensor(v, "epsilon", t.epsilon());
    tensor(v, "y", t.y());
    tensor(v, "bias", t.bias());
    tensor(v, "inv_rms", t.inv_rms());
    integer(v, "forward_phase", t.forward_phase());
}

template <typename Visitor>
void visit(const LayernormAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "scale", t.scale());
    tensor(v, "bias", t.bias());
    tensor(v, "epsilon", t.epsilon());
    tensor(v, "y", t.y());
    integer(v, "normalized_dim_count", t.normalized_dim_count());
    tensor(v, "mean", t.mean());
    tensor(v, "inv_variance", t.inv_variance());
    integer(v, "forward_phase", t.forward_phase());
}

template <typename Visitor>
void visit(const SdpaAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "q", t.q());
    tensor(v, "k", t.k());
    tensor(v, "v", t.v());
    tensor(v, "o", t.o());
    tensor(v, "attn_mask", t.attn_mask());
    tensor(v, "scale", t.scale());
    tensor(v, "seq_len_q", t.seq_len_q(), DATA_DEPENDENT);
    tensor(v, "seq_len_kv", t.seq_len_kv(), DATA_DEPENDENT);
    tensor(v, "seed", t.seed());
    tensor(v, "offset", t.offset());
    tensor(v, "dropout_mask", t.dropout_mask());
    tensor(v, "dropout_scale", t.dropout_scale());
    tensor(v, "page_table_k", t.page_table_k(), DATA_DEPENDENT);
    tensor(v, "page_table_v", t.page_table_v(), DATA_DEPENDENT);
    tensor(v, "block_mask", t.block_mask(), DATA_DEPENDENT);
    tensor(v, "sink_token", t.sink_token());
    tensor(v, "descale_q", t.descale_q());
    tensor(v, "descale_k", t.descale_k());
    tensor(v, "descale_v", t.descale_v());
    tensor(v, "descale_s", t.descale_s());
    tensor(v, "scale_s", t.scale_s());
    tensor(v, "scale_o", t.scale_o());
    tensor(v, "stats", t.stats());
    tensor(v, "max", t.max());
    tensor(v, "sum_exp", t.sum_exp());
    tensor(v, "rng_dump", t.rng_dump());
    tensor(v, "amax_s", t.amax_s());
    tensor(v, "amax_o", t.amax_o());
    flag(v, "generate_stats", t.generate_stats());
    attentionMasking(t, v);
    integer(v, "max_seq_len_kv", t.max_seq_len_kv());
    integer(v, "diagonal_alignment", t.diagonal_alignment());
    integer(v, "mma_core_mode", t.mma_core_mode());
    integer(v, "implementation", t.implementation());
    tensor(v, "cu_seq_len_q", t.cu_seq_len_q(), DATA_DEPENDENT);
    tensor(v, "cu_seq_len_kv", t.cu_seq_len_kv(), DATA_DEPENDENT);
}

template <typename Visitor>
void visit(const BlockScaleDequantizeAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "scale", t.scale());
    tensor(v, "y", t.y());
    integers(v, "block_size", t.block_size());
    flag(v, "is_negative_scale", t.is_negative_scale());
}

template <typename Visitor>
void visit(const BlockScaleQuantizeAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "y", t.y());
    tensor(v, "scale", t.scale());
    integer(v, "block_size", t.block_size());
    integer(v, "axis", t.axis());
    flag(v, "transpose", t.transpose());
}

template <typename Visitor>
void visit(const SdpaBackwardAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "q", t.q());
    tensor(v, "k", t.k());
    tensor(v, "v", t.v());
    tensor(v, "o", t.o());
    tensor(v, "do", t.do_());
    tensor(v, "stats", t.stats());
    tensor(v, "dq", t.dq());
    tensor(v, "dk", t.dk());
    tensor(v, "dv", t.dv());
    tensor(v, "scale", t.scale());
    tensor(v, "attn_mask", t.attn_mask());
    tensor(v, "seq_len_q", t.seq_len_q(), DATA_DEPENDENT);
    tensor(v, "seq_len_kv", t.seq_len_kv(), DATA_DEPENDENT);
    tensor(v, "seed", t.seed());
    tensor(v, "offset", t.offset());
    tensor(v, "dropout_mask", t.dropout_mask());
    tensor(v, "dropout_scale", t.dropout_scale());
    tensor(v, "dropout_scale_inv", t.dropout_scale_inv());
    tensor(v, "dbias", t.dbias());
    attentionMasking(t, v);
    integer(v, "diagonal_alignment", t.diagonal_alignment());
}

// `name` and `data` are carried but not operands.
template <typename Visitor>
void visit(const CustomOpAttributes& t, Visitor& v) {
    using namespace detail;
    tensorList(v, "input", t.input());
    tensorList(v, "output", t.output());
}

template <typename Visitor>
void visit(const RMSNormBackwardAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "dy", t.dy());
    tensor(v, "x", t.x());
    tensor(v, "scale", t.scale());
    tensor(v, "inv_rms", t.inv_rms());
    tensor(v, "dx", t.dx());
    tensor(v, "dscale", t.dscale());
    tensor(v, "dbias", t.dbias());
}

template <typename Visitor>
void visit(const ReductionAttributes& t, Visitor& v) {
    using namespace detail;
    integer(v, "mode", t.mode());
    tensor(v, "in", t.in());
    tensor(v, "out", t.out());
    flag(v, "is_deterministic", t.is_deterministic());
}

template <typename Visitor>
void visit(const ResampleFwdAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "x", t.x());
    tensor(v, "y", t.y());
    tensor(v, "index", t.index());
    resampleGeometry(t, v);
    flag(v, "generate_index", t.generate_index());
}

template <typename Visitor>
void visit(const LayernormBackwardAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "dy", t.dy());
    tensor(v, "x", t.x());
    tensor(v, "scale", t.scale());
    tensor(v, "mean", t.mean());
    tensor(v, "inv_variance", t.inv_variance());
    tensor(v, "epsilon", t.epsilon());
    tensor(v, "dx", t.dx());
    tensor(v, "dscale", t.dscale());
    tensor(v, "dbias", t.dbias());
    integer(v, "normalized_dim_count", t.normalized_dim_count());
}

template <typename Visitor>
void visit(const ResampleBwdAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "dy", t.dy());
    tensor(v, "dx", t.dx());
    tensor(v, "index", t.index());
    resampleGeometry(t, v);
}

template <typename Visitor>
void visit(const MoeGroupedMatmulAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "token", t.token());
    tensor(v, "weight", t.weight());
    tensor(v, "first_token_offset", t.first_token_offset(), DATA_DEPENDENT);
    tensor(v, "token_index", t.token_index());
    tensor(v, "token_ks", t.token_ks());
    tensor(v, "output", t.output());
    integer(v, "mode", t.mode());
    integer(v, "top_k", t.top_k());
}

template <typename Visitor>
void visit(const MoeGroupedMatmulBwdAttributes& t, Visitor& v) {
    using namespace detail;
    tensor(v, "doutput", t.doutput());
    tensor(v, "token", t.token());
    tensor(v, "first_token_offset", t.first_token_offset(), DATA_DEPENDENT);
    tensor(v, "dweight", t.dweight());
}

namespace detail {

// The fields that the two gated delta-rule tables share, up to gate_domain.
template <typename Table, typename Visitor>
void gatedDeltaHead(const Table& t, Visitor& v) {
    tensor(v, "q", t.q());
    tensor(v, "k", t.k());
    tensor(v, "v", t.v());
    tensor(v, "g", t.g());
    tensor(v, "beta", t.beta());
    tensor(v, "cu_seqlens", t.cu_seqlens());
    tensor(v, "initial_state", t.initial_state());
    tensor(v, "a_log", t.a_log());
    tensor(v, "dt_bias", t.dt_bias());
    tensor(v, "state_indices", t.state_indices());
    tensor(v, "o", t.o());
    tensor(v, "final_state", t.final_state());
    tensor(v, "state_checkpoints", t.state_checkpoints());
    real(v, "scale", t.scale());
    flag(v, "output_final_state", t.output_final_state());
    flag(v, "use_qk_l2norm", t.use_qk_l2norm());
    integer(v, "checkpoint_every_n_tokens", t.checkpoint_every_n_tokens());
    flag(v, "use_beta_sigmoid", t.use_beta_sigmoid());
    flag(v, "allow_neg_eigval", t.allow_neg_eigval());
    flag(v, "safe_gate", t.safe_gate());
    integer(v, "gate_domain", t.gate_domain());
}

}  // namespace detail

template <typename Visitor>
void visit(const GdnAttributes& t, Visitor& v) {
    using namespace detail;
    gatedDeltaHead(t, v);
    flag(v, "batch_invariant", t.batch_invariant());
    flag(v, "overwrite_initial_state", t.overwrite_initial_state());
}

template <typename Visitor>
void visit(const KdaAttributes& t, Visitor& v) {
    using namespace detail;
    gatedDeltaHead(t, v);
    real(v, "gate_lower_bound", t.gate_lower_bound());
    flag(v, "batch_invariant", t.batch_invariant());
    flag(v, "overwrite_initial_state", t.overwrite_initial_state());
}

namespace detail {

template <typename Table, typename Visitor>
bool visitTable(const void* table, Visitor& visitor) {
    node_operands::visit(*static_cast<const Table*>(table), visitor);
    return true;
}

}  // namespace detail

// Hands over the node's operands; false, with no call, for a node without attributes type, with a
// type outside the 25 members, or without its attribute table.
template <typename Visitor>
bool visit(const Node& node, Visitor&& visitor) {
    const void* table = node.attributes();
    if (table == nullptr) return false;
    using A = NodeAttributes;
    using namespace detail;
    switch (node.attributes_type()) {
        case A::BatchnormInferenceAttributes: return visitTable<BatchnormInferenceAttributes>(table, visitor);
        case A::PointwiseAttributes: return visitTable<PointwiseAttributes>(table, visitor);
        case A::BatchnormBackwardAttributes: return visitTable<BatchnormBackwardAttributes>(table, visitor);
        case A::BatchnormAttributes: return visitTable<BatchnormAttributes>(table, visitor);
        case A::ConvolutionFwdAttributes: return visitTable<ConvolutionFwdAttributes>(table, visitor);
        case A::ConvolutionBwdAttributes: return visitTable<ConvolutionBwdAttributes>(table, visitor);
        case A::ConvolutionWrwAttributes: return visitTable<ConvolutionWrwAttributes>(table, visitor);
        case A::BatchnormInferenceAttributesVarianceExt:
            return visitTable<BatchnormInferenceAttributesVarianceExt>(table, visitor);
        case A::MatmulAttributes: return visitTable<MatmulAttributes>(table, visitor);
        case A::RMSNormAttributes: return visitTable<RMSNormAttributes>(table, visitor);
        case A::LayernormAttributes: return visitTable<LayernormAttributes>(table, visitor);
        case A::SdpaAttributes: return visitTable<SdpaAttributes>(table, visitor);
        case A::BlockScaleDequantizeAttributes: return visitTable<BlockScaleDequantizeAttributes>(table, visitor);
        case A::BlockScaleQuantizeAttributes: return visitTable<BlockScaleQuantizeAttributes>(table, visitor);
        case A::SdpaBackwardAttributes: return visitTable<SdpaBackwardAttributes>(table, visitor);
        case A::CustomOpAttributes: return visitTable<CustomOpAttributes>(table, visitor);
        case A::RMSNormBackwardAttributes: return visitTable<RMSNormBackwardAttributes>(table, visitor);
        case A::ReductionAttributes: return visitTable<ReductionAttributes>(table, visitor);
        case A::ResampleFwdAttributes: return visitTable<ResampleFwdAttributes>(table, visitor);
        case A::LayernormBackwardAttributes: return visitTable<LayernormBackwardAttributes>(table, visitor);
        case A::ResampleBwdAttributes: return visitTable<ResampleBwdAttributes>(table, visitor);
        case A::MoeGroupedMatmulAttributes: return visitTable<MoeGroupedMatmulAttributes>(table, visitor);
        case A::MoeGroupedMatmulBwdAttributes: return visitTable<MoeGroupedMatmulBwdAttributes>(table, visitor);
        case A::GdnAttributes: return visitTable<GdnAttributes>(table, visitor);
        case A::KdaAttributes: return visitTable<KdaAttributes>(table, visitor);
        default: return false;
    }
}

}  // namespace corvex_flatbuffers_sdk::data_objects::node_operands
