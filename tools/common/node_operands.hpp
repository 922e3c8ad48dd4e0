/*
 * A compile-time table with one row per published field of each node attribute table, plus
 * constexpr checks over it. Each row pairs a node type name and an operand name with the way that
 * operand is published and whether a valid node may omit it. The helpers in detail scan the whole
 * table at compile time: one counts rows by kind and optionality, one requires every list kind to
 * be optional, and one counts node-type groups while rejecting split groups and repeated operand
 * names. The static_asserts at the end pin these results, so adding, removing or reclassifying a
 * row fails the build until the matching counts are changed too.
 */
#pragma once
// The operands and attributes that the node operand visitor publishes, one row per field of each
// node attribute table, in table number order and, within a table, in the visitor's order.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace corvex_tools {

// How the visitor publishes an operand.
enum class OperandKind : std::uint8_t {
    // The explicit numbers fix each kind's value in the one-byte underlying type, so reordering
    // the enumerators would not change them. In this file, kinds are only compared for equality.
    ATTRIBUTE = 0,     // one scalar feature named after the attribute
    TENSOR = 1,        // the tensor's features under the operand's name
    // Both list kinds, this one and ELEMENT_LIST, must be optional in every row, which
    // listsAreOptional checks at compile time. The table has 4 TENSOR_LIST rows: peer_stats in the
    // two batchnorm training groups, and input and output in CustomOpAttributes.
    TENSOR_LIST = 2,   // element i as a tensor operand named "<operand>[i]"
    ELEMENT_LIST = 3,  // element i as one scalar feature named "<operand>[i]"
};

namespace node_operands {

// A literal type whose members are all constexpr-friendly, so OPERANDS can be a constexpr array
// and the detail functions can walk it inside static_assert. The string_view members refer to
// string literals, which exist for the whole program.
struct OperandEntry {
    // Equality of this field is how countGroups finds group boundaries. All rows sharing a
    // nodeType must sit next to each other, or the group count collapses to 0.
    std::string_view nodeType;  // the table's name in the NodeAttributes union
    // Must be unique only within its nodeType group. The same name repeats freely across groups:
    // "x", for example, appears in BatchnormInferenceAttributes, ConvolutionFwdAttributes and many
    // others.
    std::string_view operand;   // the name the visitor passes
    // Together with optional, this picks which of the eight (kind, optional) buckets countRows
    // puts the row in.
    OperandKind kind;
    // Rows marked false are counted separately from optional ones. For a list kind this field must
    // be true, or listsAreOptional fails.
    bool optional;              // a valid node may leave it out; nothing is published then
};

// The custom operation's string and byte fields are not published and have no row.
inline constexpr OperandEntry OPERANDS[] = {
    // 1 BatchnormInferenceAttributes
    {"BatchnormInferenceAttributes", "x", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributes", "mean", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributes", "inv_variance", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributes", "scale", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributes", "bias", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributes", "y", OperandKind::TENSOR, false},
    // 2 PointwiseAttributes
    {"PointwiseAttributes", "operation", OperandKind::ATTRIBUTE, false},
    {"PointwiseAttributes", "relu_lower_clip", OperandKind::ATTRIBUTE, true},
    {"PointwiseAttributes", "relu_upper_clip", OperandKind::ATTRIBUTE, true},
    {"PointwiseAttributes", "relu_lower_clip_slope", OperandKind::ATTRIBUTE, true},
    {"PointwiseAttributes", "axis_tensor_uid", OperandKind::ATTRIBUTE, true},
    {"PointwiseAttributes", "in_0", OperandKind::TENSOR, false},
    {"PointwiseAttributes", "in_1", OperandKind::TENSOR, true},
    {"PointwiseAttributes", "in_2", OperandKind::TENSOR, true},
    {"PointwiseAttributes", "out_0", OperandKind::TENSOR, false},
    {"PointwiseAttributes", "swish_beta", OperandKind::ATTRIBUTE, true},
    {"PointwiseAttributes", "elu_alpha", OperandKind::ATTRIBUTE, true},
    {"PointwiseAttributes", "softplus_beta", OperandKind::ATTRIBUTE, true},
    // 3 BatchnormBackwardAttributes
    {"BatchnormBackwardAttributes", "dy", OperandKind::TENSOR, false},
    {"BatchnormBackwardAttributes", "x", OperandKind::TENSOR, false},
    {"BatchnormBackwardAttributes", "mean", OperandKind::TENSOR, true},
    {"BatchnormBackwardAttributes", "inv_variance", OperandKind::TENSOR, true},
    {"BatchnormBackwardAttributes", "scale", OperandKind::TENSOR, false},
    {"BatchnormBackwardAttributes", "peer_stats", OperandKind::TENSOR_LIST, true},
    {"BatchnormBackwardAttributes", "dx", OperandKind::TENSOR, false},
    {"BatchnormBackwardAttributes", "dscale", OperandKind::TENSOR, false},
    {"BatchnormBackwardAttributes", "dbias", OperandKind::TENSOR, false},
    // 4 BatchnormAttributes
    {"BatchnormAttributes", "x", OperandKind::TENSOR, false},
    {"BatchnormAttributes", "scale", OperandKind::TENSOR, false},
    {"BatchnormAttributes", "bias", OperandKind::TENSOR, false},
    {"BatchnormAttributes", "epsilon", OperandKind::TENSOR, false},
    {"BatchnormAttributes", "peer_stats", OperandKind::TENSOR_LIST, true},
    {"BatchnormAttributes", "prev_running_mean", OperandKind::TENSOR, true},
    {"BatchnormAttributes", "prev_running_variance", OperandKind::TENSOR, true},
    {"BatchnormAttributes", "momentum", OperandKind::TENSOR, true},
    {"BatchnormAttributes", "y", OperandKind::TENSOR, false},
    {"BatchnormAttributes", "mean", OperandKind::TENSOR, true},
    {"BatchnormAttributes", "inv_variance", OperandKind::TENSOR, true},
    {"BatchnormAttributes", "next_running_mean", OperandKind::TENSOR, true},
    {"BatchnormAttributes", "next_running_variance", OperandKind::TENSOR, true},
    // 5 ConvolutionFwdAttributes
    {"ConvolutionFwdAttributes", "x", OperandKind::TENSOR, false},
    {"ConvolutionFwdAttributes", "w", OperandKind::TENSOR, false},
    {"ConvolutionFwdAttributes", "y", OperandKind::TENSOR, false},
    {"ConvolutionFwdAttributes", "pre_padding", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionFwdAttributes", "post_padding", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionFwdAttributes", "stride", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionFwdAttributes", "dilation", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionFwdAttributes", "conv_mode", OperandKind::ATTRIBUTE, false},
    // 6 ConvolutionBwdAttributes
    {"ConvolutionBwdAttributes", "dy", OperandKind::TENSOR, false},
    {"ConvolutionBwdAttributes", "w", OperandKind::TENSOR, false},
    {"ConvolutionBwdAttributes", "dx", OperandKind::TENSOR, false},
    {"ConvolutionBwdAttributes", "pre_padding", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionBwdAttributes", "post_padding", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionBwdAttributes", "stride", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionBwdAttributes", "dilation", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionBwdAttributes", "conv_mode", OperandKind::ATTRIBUTE, false},
    // 7 ConvolutionWrwAttributes
    {"ConvolutionWrwAttributes", "x", OperandKind::TENSOR, false},
    {"ConvolutionWrwAttributes", "dy", OperandKind::TENSOR, false},
    {"ConvolutionWrwAttributes", "dw", OperandKind::TENSOR, false},
    {"ConvolutionWrwAttributes", "pre_padding", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionWrwAttributes", "post_padding", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionWrwAttributes", "stride", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionWrwAttributes", "dilation", OperandKind::ELEMENT_LIST, true},
    {"ConvolutionWrwAttributes", "conv_mode", OperandKind::ATTRIBUTE, false},
    // 8 BatchnormInferenceAttributesVarianceExt
    {"BatchnormInferenceAttributesVarianceExt", "x", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributesVarianceExt", "mean", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributesVarianceExt", "variance", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributesVarianceExt", "scale", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributesVarianceExt", "bias", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributesVarianceExt", "y", OperandKind::TENSOR, false},
    {"BatchnormInferenceAttributesVarianceExt", "epsilon", OperandKind::TENSOR, false},
    // 9 MatmulAttributes
    {"MatmulAttributes", "a", OperandKind::TENSOR, false},
    {"MatmulAttributes", "b", OperandKind::TENSOR, false},
    {"MatmulAttributes", "c", OperandKind::TENSOR, false},
    // 10 RMSNormAttributes
    {"RMSNormAttributes", "x", OperandKind::TENSOR, false},
    {"RMSNormAttributes", "scale", OperandKind::TENSOR, false},
    {"RMSNormAttributes", "epsilon", OperandKind::TENSOR, false},
    {"RMSNormAttributes", "y", OperandKind::TENSOR, false},
    {"RMSNormAttributes", "bias", OperandKind::TENSOR, true},
    {"RMSNormAttributes", "inv_rms", OperandKind::TENSOR, true},
    {"RMSNormAttributes", "forward_phase", OperandKind::ATTRIBUTE, false},
    // 11 LayernormAttributes
    {"LayernormAttributes", "x", OperandKind::TENSOR, false},
    {"LayernormAttributes", "scale", OperandKind::TENSOR, false},
    {"LayernormAttributes", "bias", OperandKind::TENSOR, false},
    {"LayernormAttributes", "epsilon", OperandKind::TENSOR, false},
    {"LayernormAttributes", "y", OperandKind::TENSOR, false},
    {"LayernormAttributes", "normalized_dim_count", OperandKind::ATTRIBUTE, false},
    {"LayernormAttributes", "mean", OperandKind::TENSOR, true},
    {"LayernormAttributes", "inv_variance", OperandKind::TENSOR, true},
    {"LayernormAttributes", "forward_phase", OperandKind::ATTRIBUTE, false},
    // 12 SdpaAttributes
    {"SdpaAttributes", "q", OperandKind::TENSOR, false},
    {"SdpaAttributes", "k", OperandKind::TENSOR, false},
    {"SdpaAttributes", "v", OperandKind::TENSOR, false},
    {"SdpaAttributes", "o", OperandKind::TENSOR, false},
    {"SdpaAttributes", "attn_mask", OperandKind::TENSOR, true},
    {"SdpaAttributes", "scale", OperandKind::TENSOR, true},
    {"SdpaAttributes", "seq_len_q", OperandKind::TENSOR, true},
    {"SdpaAttributes", "seq_len_kv", OperandKind::TENSOR, true},
    {"SdpaAttributes", "seed", OperandKind::TENSOR, true},
    {"SdpaAttributes", "offset", OperandKind::TENSOR, true},
    {"SdpaAttributes", "dropout_mask", OperandKind::TENSOR, true},
    {"SdpaAttributes", "dropout_scale", OperandKind::TENSOR, true},
    {"SdpaAttributes", "page_table_k", OperandKind::TENSOR, true},
    {"SdpaAttributes", "page_table_v", OperandKind::TENSOR, true},
    {"SdpaAttributes", "block_mask", OperandKind::TENSOR, true},
    {"SdpaAttributes", "sink_token", OperandKind::TENSOR, true},
    {"SdpaAttributes", "descale_q", OperandKind::TENSOR, true},
    {"SdpaAttributes", "descale_k", OperandKind::TENSOR, true},
    {"SdpaAttributes", "descale_v", OperandKind::TENSOR, true},
    {"SdpaAttributes", "descale_s", OperandKind::TENSOR, true},
    {"SdpaAttributes", "scale_s", OperandKind::TENSOR, true},
    {"SdpaAttributes", "scale_o", OperandKind::TENSOR, true},
    {"SdpaAttributes", "stats", OperandKind::TENSOR, true},
    {"SdpaAttributes", "max", OperandKind::TENSOR, true},
    {"SdpaAttributes", "sum_exp", OperandKind::TENSOR, true},
    {"SdpaAttributes", "rng_dump", OperandKind::TENSOR, true},
    {"SdpaAttributes", "amax_s", OperandKind::TENSOR, true},
    {"SdpaAttributes", "amax_o", OperandKind::TENSOR, true},
    {"SdpaAttributes", "generate_stats", OperandKind::ATTRIBUTE, true},
    {"SdpaAttributes", "alibi_mask", OperandKind::ATTRIBUTE, false},
    {"SdpaAttributes", "padding_mask", OperandKind::ATTRIBUTE, false},
    {"SdpaAttributes", "causal_mask", OperandKind::ATTRIBUTE, false},
    {"SdpaAttributes", "causal_mask_bottom_right", OperandKind::ATTRIBUTE, false},
    {"SdpaAttributes", "dropout_probability", OperandKind::ATTRIBUTE, true},
    {"SdpaAttributes", "attn_scale_value", OperandKind::ATTRIBUTE, true},
    {"SdpaAttributes", "left_bound", OperandKind::ATTRIBUTE, true},
    {"SdpaAttributes", "right_bound", OperandKind::ATTRIBUTE, true},
    {"SdpaAttributes", "max_seq_len_kv", OperandKind::ATTRIBUTE, true},
    {"SdpaAttributes", "diagonal_alignment", OperandKind::ATTRIBUTE, false},
    {"SdpaAttributes", "mma_core_mode", OperandKind::ATTRIBUTE, false},
    {"SdpaAttributes", "implementation", OperandKind::ATTRIBUTE, false},
    {"SdpaAttributes", "cu_seq_len_q", OperandKind::TENSOR, true},
    {"SdpaAttributes", "cu_seq_len_kv", OperandKind::TENSOR, true},
    // 13 BlockScaleDequantizeAttributes
    {"BlockScaleDequantizeAttributes", "x", OperandKind::TENSOR, false},
    {"BlockScaleDequantizeAttributes", "scale", OperandKind::TENSOR, false},
    {"BlockScaleDequantizeAttributes", "y", OperandKind::TENSOR, false},
    {"BlockScaleDequantizeAttributes", "block_size", OperandKind::ELEMENT_LIST, true},
    {"BlockScaleDequantizeAttributes", "is_negative_scale", OperandKind::ATTRIBUTE, false},
    // 14 BlockScaleQuantizeAttributes
    {"BlockScaleQuantizeAttributes", "x", OperandKind::TENSOR, false},
    {"BlockScaleQuantizeAttributes", "y", OperandKind::TENSOR, false},
    {"BlockScaleQuantizeAttributes", "scale", OperandKind::TENSOR, false},
    {"BlockScaleQuantizeAttributes", "block_size", OperandKind::ATTRIBUTE, false},
    {"BlockScaleQuantizeAttributes", "axis", OperandKind::ATTRIBUTE, true},
    {"BlockScaleQuantizeAttributes", "transpose", OperandKind::ATTRIBUTE, false},
    // 15 SdpaBackwardAttributes
    {"SdpaBackwardAttributes", "q", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "k", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "v", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "o", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "do", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "stats", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "dq", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "dk", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "dv", OperandKind::TENSOR, false},
    {"SdpaBackwardAttributes", "scale", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "attn_mask", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "seq_len_q", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "seq_len_kv", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "seed", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "offset", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "dropout_mask", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "dropout_scale", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "dropout_scale_inv", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "dbias", OperandKind::TENSOR, true},
    {"SdpaBackwardAttributes", "alibi_mask", OperandKind::ATTRIBUTE, false},
    {"SdpaBackwardAttributes", "padding_mask", OperandKind::ATTRIBUTE, false},
    {"SdpaBackwardAttributes", "causal_mask", OperandKind::ATTRIBUTE, false},
    {"SdpaBackwardAttributes", "causal_mask_bottom_right", OperandKind::ATTRIBUTE, false},
    {"SdpaBackwardAttributes", "dropout_probability", OperandKind::ATTRIBUTE, true},
    {"SdpaBackwardAttributes", "attn_scale_value", OperandKind::ATTRIBUTE, true},
    {"SdpaBackwardAttributes", "left_bound", OperandKind::ATTRIBUTE, true},
    {"SdpaBackwardAttributes", "right_bound", OperandKind::ATTRIBUTE, true},
    {"SdpaBackwardAttributes", "diagonal_alignment", OperandKind::ATTRIBUTE, false},
    // 16 CustomOpAttributes
    {"CustomOpAttributes", "input", OperandKind::TENSOR_LIST, true},
    {"CustomOpAttributes", "output", OperandKind::TENSOR_LIST, true},
    // 17 RMSNormBackwardAttributes
    {"RMSNormBackwardAttributes", "dy", OperandKind::TENSOR, false},
    {"RMSNormBackwardAttributes", "x", OperandKind::TENSOR, false},
    {"RMSNormBackwardAttributes", "scale", OperandKind::TENSOR, false},
    {"RMSNormBackwardAttributes", "inv_rms", OperandKind::TENSOR, false},
    {"RMSNormBackwardAttributes", "dx", OperandKind::TENSOR, false},
    {"RMSNormBackwardAttributes", "dscale", OperandKind::TENSOR, false},
    {"RMSNormBackwardAttributes", "dbias", OperandKind::TENSOR, true},
    // 18 ReductionAttributes
    {"ReductionAttributes", "mode", OperandKind::ATTRIBUTE, false},
    {"ReductionAttributes", "in", OperandKind::TENSOR, false},
    {"ReductionAttributes", "out", OperandKind::TENSOR, false},
    {"ReductionAttributes", "is_deterministic", OperandKind::ATTRIBUTE, false},
    // 19 ResampleFwdAttributes
    {"ResampleFwdAttributes", "x", OperandKind::TENSOR, false},
    {"ResampleFwdAttributes", "y", OperandKind::TENSOR, false},
    {"ResampleFwdAttributes", "index", OperandKind::TENSOR, true},
    {"ResampleFwdAttributes", "pre_padding", OperandKind::ELEMENT_LIST, true},
    {"ResampleFwdAttributes", "post_padding", OperandKind::ELEMENT_LIST, true},
    {"ResampleFwdAttributes", "stride", OperandKind::ELEMENT_LIST, true},
    {"ResampleFwdAttributes", "window", OperandKind::ELEMENT_LIST, true},
    {"ResampleFwdAttributes", "resample_mode", OperandKind::ATTRIBUTE, false},
    {"ResampleFwdAttributes", "padding_mode", OperandKind::ATTRIBUTE, false},
    {"ResampleFwdAttributes", "generate_index", OperandKind::ATTRIBUTE, true},
    // 20 LayernormBackwardAttributes
    {"LayernormBackwardAttributes", "dy", OperandKind::TENSOR, false},
    {"LayernormBackwardAttributes", "x", OperandKind::TENSOR, false},
    {"LayernormBackwardAttributes", "scale", OperandKind::TENSOR, false},
    {"LayernormBackwardAttributes", "mean", OperandKind::TENSOR, true},
    {"LayernormBackwardAttributes", "inv_variance", OperandKind::TENSOR, true},
    {"LayernormBackwardAttributes", "epsilon", OperandKind::TENSOR, true},
    {"LayernormBackwardAttributes", "dx", OperandKind::TENSOR, false},
    {"LayernormBackwardAttributes", "dscale", OperandKind::TENSOR, false},
    {"LayernormBackwardAttributes", "dbias", OperandKind::TENSOR, false},
    {"LayernormBackwardAttributes", "normalized_dim_count", OperandKind::ATTRIBUTE, false},
    // 21 ResampleBwdAttributes
    {"ResampleBwdAttributes", "dy", OperandKind::TENSOR, false},
    {"ResampleBwdAttributes", "dx", OperandKind::TENSOR, false},
    {"ResampleBwdAttributes", "index", OperandKind::TENSOR, true},
    {"ResampleBwdAttributes", "pre_padding", OperandKind::ELEMENT_LIST, true},
    {"ResampleBwdAttributes", "post_padding", OperandKind::ELEMENT_LIST, true},
    {"ResampleBwdAttributes", "stride", OperandKind::ELEMENT_LIST, true},
    {"ResampleBwdAttributes", "window", OperandKind::ELEMENT_LIST, true},
    {"ResampleBwdAttributes", "resample_mode", OperandKind::ATTRIBUTE, false},
    {"ResampleBwdAttributes", "padding_mode", OperandKind::ATTRIBUTE, false},
    // 22 MoeGroupedMatmulAttributes
    {"MoeGroupedMatmulAttributes", "token", OperandKind::TENSOR, false},
    {"MoeGroupedMatmulAttributes", "weight", OperandKind::TENSOR, false},
    {"MoeGroupedMatmulAttributes", "first_token_offset", OperandKind::TENSOR, false},
    {"MoeGroupedMatmulAttributes", "token_index", OperandKind::TENSOR, true},
    {"MoeGroupedMatmulAttributes", "token_ks", OperandKind::TENSOR, true},
    {"MoeGroupedMatmulAttributes", "output", OperandKind::TENSOR, false},
    {"MoeGroupedMatmulAttributes", "mode", OperandKind::ATTRIBUTE, false},
    {"MoeGroupedMatmulAttributes", "top_k", OperandKind::ATTRIBUTE, false},
    // 23 MoeGroupedMatmulBwdAttributes
    {"MoeGroupedMatmulBwdAttributes", "doutput", OperandKind::TENSOR, false},
    {"MoeGroupedMatmulBwdAttributes", "token", OperandKind::TENSOR, false},
    {"MoeGroupedMatmulBwdAttributes", "first_token_offset", OperandKind::TENSOR, false},
    {"MoeGroupedMatmulBwdAttributes", "dweight", OperandKind::TENSOR, false},
    // 24 GdnAttributes
    {"GdnAttributes", "q", OperandKind::TENSOR, false},
    {"GdnAttributes", "k", OperandKind::TENSOR, false},
    {"GdnAttributes", "v", OperandKind::TENSOR, false},
    {"GdnAttributes", "g", OperandKind::TENSOR, false},
    {"GdnAttributes", "beta", OperandKind::TENSOR, false},
    {"GdnAttributes", "cu_seqlens", OperandKind::TENSOR, false},
    {"GdnAttributes", "initial_state", OperandKind::TENSOR, true},
    {"GdnAttributes", "a_log", OperandKind::TENSOR, true},
    {"GdnAttributes", "dt_bias", OperandKind::TENSOR, true},
    {"GdnAttributes", "state_indices", OperandKind::TENSOR, true},
    {"GdnAttributes", "o", OperandKind::TENSOR, false},
    {"GdnAttributes", "final_state", OperandKind::TENSOR, true},
    {"GdnAttributes", "state_checkpoints", OperandKind::TENSOR, true},
    {"GdnAttributes", "scale", OperandKind::ATTRIBUTE, true},
    {"GdnAttributes", "output_final_state", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "use_qk_l2norm", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "checkpoint_every_n_tokens", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "use_beta_sigmoid", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "allow_neg_eigval", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "safe_gate", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "gate_domain", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "batch_invariant", OperandKind::ATTRIBUTE, false},
    {"GdnAttributes", "overwrite_initial_state", OperandKind::ATTRIBUTE, false},
    // 25 KdaAttributes
    {"KdaAttributes", "q", OperandKind::TENSOR, false},
    {"KdaAttributes", "k", OperandKind::TENSOR, false},
    {"KdaAttributes", "v", OperandKind::TENSOR, false},
    {"KdaAttributes", "g", OperandKind::TENSOR, false},
    {"KdaAttributes", "beta", OperandKind::TENSOR, false},
    {"KdaAttributes", "cu_seqlens", OperandKind::TENSOR, false},
    {"KdaAttributes", "initial_state", OperandKind::TENSOR, true},
    {"KdaAttributes", "a_log", OperandKind::TENSOR, true},
    {"KdaAttributes", "dt_bias", OperandKind::TENSOR, true},
    {"KdaAttributes", "state_indices", OperandKind::TENSOR, true},
    {"KdaAttributes", "o", OperandKind::TENSOR, false},
    {"KdaAttributes", "final_state", OperandKind::TENSOR, true},
    {"KdaAttributes", "state_checkpoints", OperandKind::TENSOR, true},
    {"KdaAttributes", "scale", OperandKind::ATTRIBUTE, true},
    {"KdaAttributes", "output_final_state", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "use_qk_l2norm", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "checkpoint_every_n_tokens", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "use_beta_sigmoid", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "allow_neg_eigval", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "safe_gate", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "gate_domain", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "gate_lower_bound", OperandKind::ATTRIBUTE, true},
    {"KdaAttributes", "batch_invariant", OperandKind::ATTRIBUTE, false},
    {"KdaAttributes", "overwrite_initial_state", OperandKind::ATTRIBUTE, false},
};

}  // namespace node_operands

namespace detail {

// Counts the rows whose kind and optional flag both match, using a full linear scan. Because it is
// constexpr, the static_asserts evaluate it while compiling. For example, kind TENSOR_LIST with
// optional true matches the two peer_stats rows and the CustomOpAttributes input and output rows,
// giving 4.
constexpr std::size_t countRows(OperandKind kind, bool optional) {
    std::size_t n = 0;
    for (const node_operands::OperandEntry& row : node_operands::OPERANDS) {
        // Requiring both fields to match puts every row in exactly one bucket. The eight buckets'
        // counts therefore always add up to the table's size.
        n += (row.kind == kind && row.optional == optional) ? 1 : 0;
    }
    return n;
}

// Returns false at the first list-kind row that is not optional, and true only when no such row
// exists.
constexpr bool listsAreOptional() {
    for (const node_operands::OperandEntry& row : node_operands::OPERANDS) {
        // Only TENSOR_LIST and ELEMENT_LIST are tested. ATTRIBUTE and TENSOR rows may be required
        // or optional freely.
        if ((row.kind == OperandKind::TENSOR_LIST || row.kind == OperandKind::ELEMENT_LIST) && !row.optional) {
            return false;
        }
    }
    return true;
}

// Groups of one node type are contiguous and name each operand once.
constexpr std::size_t countGroups() {
    // The table is bound by constexpr reference so that its array type, and so its row count,
    // stays known at compile time for std::size and for the loop bounds below.
    constexpr auto& table = node_operands::OPERANDS;
    constexpr std::size_t rows = std::size(table);
    std::size_t groups = 0;
    // First pass: counts groups and checks that each node type forms a single contiguous run.
    for (std::size_t i = 0; i < rows; ++i) {
        // A row whose type matches the row just before it continues the current group and is
        // skipped. So only the first row of each run reaches the backward scan.
        if (i > 0 && table[i].nodeType == table[i - 1].nodeType) continue;
        ++groups;
        // Scans every earlier row for the same type. A match means this type already had a run
        // that some other group interrupted, and the function returns 0. Appending a
        // MatmulAttributes row after the KdaAttributes rows would start a new run, find the
        // earlier MatmulAttributes rows here, and return 0.
        for (std::size_t j = 0; j < i; ++j) {
            if (table[j].nodeType == table[i].nodeType) return 0;  // the type comes back
        }
    }
    // Second pass: looks for repeated operand names within a group. It relies on the first pass
    // having already proved that groups are contiguous.
    for (std::size_t i = 0; i < rows; ++i) {
        // The inner loop stops at the first row of a different type, so each row is compared only
        // with the rest of its own group. The three MatmulAttributes rows yield the pairs (a, b),
        // (a, c) and (b, c); the "x" rows of different groups are never compared.
        for (std::size_t j = i + 1; j < rows && table[j].nodeType == table[i].nodeType; ++j) {
            if (table[j].operand == table[i].operand) return 0;
        }
    }
    // A non-empty table that passes both checks has at least one group. So 0 is never a real
    // count, and any failure makes the assertion against 25 fail.
    return groups;
}

}  // namespace detail

// The total row count. Adding or removing a row means changing this number and the matching bucket
// count below.
static_assert(std::size(node_operands::OPERANDS) == 273);
// The six asserted buckets add up to 22 + 71 + 4 + 21 + 49 + 106 = 273, the full table. That
// leaves zero required TENSOR_LIST and ELEMENT_LIST rows, the same rule that listsAreOptional
// states directly.
static_assert(detail::countRows(OperandKind::ATTRIBUTE, true) == 22);
static_assert(detail::countRows(OperandKind::TENSOR, true) == 71);
static_assert(detail::countRows(OperandKind::TENSOR_LIST, true) == 4);
static_assert(detail::countRows(OperandKind::ELEMENT_LIST, true) == 21);
static_assert(detail::countRows(OperandKind::ATTRIBUTE, false) == 49);
static_assert(detail::countRows(OperandKind::TENSOR, false) == 106);
// Overlaps with the counts above. It stays as a check whose failure names the rule itself, rather
// than showing up as an off-by-one bucket count.
static_assert(detail::listsAreOptional());
// 25 matches the numbered group comments in OPERANDS. A result of 0 instead means either a node
// type whose rows are split apart or an operand named twice within one group.
static_assert(detail::countGroups() == 25);

}  // namespace corvex_tools
