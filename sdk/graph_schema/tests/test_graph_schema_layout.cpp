// Pins the wire layout of the graph schema: vtable slots, union numbers and names, struct layout,
// and what the builders write and leave out.
#include "sdk/graph_schema/graph_generated.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

namespace fb = corvex_flatbuffers_sdk::data_objects;

using Bytes = std::vector<std::uint8_t>;

// Field n of a table (a union counting as type, then value) sits in slot 4 + 2n.
void expectSlots(const std::string& table, std::initializer_list<flatbuffers::voffset_t> slots) {
    // Labels any failing expectation with the table's name.
    SCOPED_TRACE(table);
    // A FlatBuffers vtable begins with two 2-byte entries (vtable size and table size), so the
    // first field's slot is 4. The field at index n sits at 4 + 2n; for example, the third field
    // is at 8.
    flatbuffers::voffset_t expected = 4;
    // Slots must be listed in schema order. A missing or swapped entry shifts the expected value,
    // so every later expectation in that table fails too.
    for (const flatbuffers::voffset_t slot : slots) {
        EXPECT_EQ(slot, expected);
        expected = static_cast<flatbuffers::voffset_t>(expected + 2);
    }
}

// A union field takes two consecutive slots, its type and then its value. In TensorAttributes,
// VT_VALUE_TYPE is at 16 and VT_VALUE at 18, the seventh and eighth fields.
TEST(GraphSchemaLayout, EveryFieldHasItsSlot) {
    {
        using T = fb::TensorAttributes;
        // Twelve fields, so the last one, VT_INT_B, must be at 4 + 2 × 11 = 26.
        expectSlots("TensorAttributes",
                    {T::VT_UID, T::VT_NAME, T::VT_DATA_TYPE, T::VT_STRIDES, T::VT_DIMS, T::VT_VIRTUAL_,
                     T::VT_VALUE_TYPE, T::VT_VALUE, T::VT_FLAG, T::VT_RAGGED_UID, T::VT_INT_A, T::VT_INT_B});
    }
    {
        using T = fb::BatchnormInferenceAttributes;
        // Six tensor fields, from VT_X at 4 to VT_Y at 14.
        expectSlots("BatchnormInferenceAttributes",
                    {T::VT_X, T::VT_MEAN, T::VT_INV_VARIANCE, T::VT_SCALE, T::VT_BIAS, T::VT_Y});
    }
    {
        using T = fb::PointwiseAttributes;
        // Twelve fields, so VT_SOFTPLUS_BETA ends the table at 26.
        expectSlots("PointwiseAttributes",
                    {T::VT_OPERATION, T::VT_RELU_LOWER_CLIP, T::VT_RELU_UPPER_CLIP, T::VT_RELU_LOWER_CLIP_SLOPE,
                     T::VT_AXIS_TENSOR_UID, T::VT_IN_0, T::VT_IN_1, T::VT_IN_2, T::VT_OUT_0, T::VT_SWISH_BETA,
                     T::VT_ELU_ALPHA, T::VT_SOFTPLUS_BETA});
    }
    {
        using T = fb::BatchnormBackwardAttributes;
        // VT_DY comes first here, at 4, and VT_X second, at 6. This is the reverse of
        // BatchnormAttributes.
        expectSlots("BatchnormBackwardAttributes", {T::VT_DY, T::VT_X, T::VT_MEAN, T::VT_INV_VARIANCE, T::VT_SCALE,
                                                    T::VT_PEER_STATS, T::VT_DX, T::VT_DSCALE, T::VT_DBIAS});
    }
    {
        using T = fb::BatchnormAttributes;
        // Thirteen fields; VT_EPSILON is the fourth (slot 10) and VT_NEXT_RUNNING_VARIANCE the
        // last (slot 28).
        expectSlots("BatchnormAttributes",
                    {T::VT_X, T::VT_SCALE, T::VT_BIAS, T::VT_EPSILON, T::VT_PEER_STATS, T::VT_PREV_RUNNING_MEAN,
                     T::VT_PREV_RUNNING_VARIANCE, T::VT_MOMENTUM, T::VT_Y, T::VT_MEAN, T::VT_INV_VARIANCE,
                     T::VT_NEXT_RUNNING_MEAN, T::VT_NEXT_RUNNING_VARIANCE});
    }
    {
        using T = fb::ConvolutionFwdAttributes;
        // VT_DILATION is the seventh field, slot 16. The packing test below checks its absence at
        // that number.
        expectSlots("ConvolutionFwdAttributes", {T::VT_X, T::VT_W, T::VT_Y, T::VT_PRE_PADDING, T::VT_POST_PADDING,
                                                 T::VT_STRIDE, T::VT_DILATION, T::VT_CONV_MODE});
    }
    {
        using T = fb::ConvolutionBwdAttributes;
        // Same slot order as the forward convolution, with dy, w and dx taking the three tensor
        // slots.
        expectSlots("ConvolutionBwdAttributes", {T::VT_DY, T::VT_W, T::VT_DX, T::VT_PRE_PADDING, T::VT_POST_PADDING,
                                                 T::VT_STRIDE, T::VT_DILATION, T::VT_CONV_MODE});
    }
    {
        using T = fb::ConvolutionWrwAttributes;
        // The tensor slots hold x, dy and dw, in that order, before the same five convolution
        // fields.
        expectSlots("ConvolutionWrwAttributes", {T::VT_X, T::VT_DY, T::VT_DW, T::VT_PRE_PADDING, T::VT_POST_PADDING,
                                                 T::VT_STRIDE, T::VT_DILATION, T::VT_CONV_MODE});
    }
    {
        using T = fb::BatchnormInferenceAttributesVarianceExt;
        // VT_VARIANCE takes the third slot, where BatchnormInferenceAttributes has
        // VT_INV_VARIANCE, and VT_EPSILON is added last, at 16.
        expectSlots("BatchnormInferenceAttributesVarianceExt",
                    {T::VT_X, T::VT_MEAN, T::VT_VARIANCE, T::VT_SCALE, T::VT_BIAS, T::VT_Y, T::VT_EPSILON});
    }
    {
        using T = fb::MatmulAttributes;
        // Three fields at 4, 6 and 8. The packing test below relies on VT_A being 4.
        expectSlots("MatmulAttributes", {T::VT_A, T::VT_B, T::VT_C});
    }
    {
        using T = fb::RMSNormAttributes;
        // VT_BIAS comes after VT_Y, at slot 12.
        expectSlots("RMSNormAttributes",
                    {T::VT_X, T::VT_SCALE, T::VT_EPSILON, T::VT_Y, T::VT_BIAS, T::VT_INV_RMS, T::VT_FORWARD_PHASE});
    }
    {
        using T = fb::LayernormAttributes;
        // Nine fields; VT_FORWARD_PHASE is the last, at 20.
        expectSlots("LayernormAttributes",
                    {T::VT_X, T::VT_SCALE, T::VT_BIAS, T::VT_EPSILON, T::VT_Y, T::VT_NORMALIZED_DIM_COUNT, T::VT_MEAN,
                     T::VT_INV_VARIANCE, T::VT_FORWARD_PHASE});
    }
    {
        using T = fb::SdpaAttributes;
        // Forty-three fields. VT_O is the fourth (slot 10) and VT_ATTN_MASK the fifth (slot 12,
        // which the packing test below checks directly). VT_CU_SEQ_LEN_KV ends the table at 4 + 2
        // × 42 = 88.
        expectSlots("SdpaAttributes", {T::VT_Q,
                                       T::VT_K,
                                       T::VT_V,
                                       T::VT_O,
                                       T::VT_ATTN_MASK,
                                       T::VT_SCALE,
                                       T::VT_SEQ_LEN_Q,
                                       T::VT_SEQ_LEN_KV,
                                       T::VT_SEED,
                                       T::VT_OFFSET,
                                       T::VT_DROPOUT_MASK,
                                       T::VT_DROPOUT_SCALE,
                                       T::VT_PAGE_TABLE_K,
                                       T::VT_PAGE_TABLE_V,
                                       T::VT_BLOCK_MASK,
                                       T::VT_SINK_TOKEN,
                                       T::VT_DESCALE_Q,
                                       T::VT_DESCALE_K,
                                       T::VT_DESCALE_V,
                                       T::VT_DESCALE_S,
                                       T::VT_SCALE_S,
                                       T::VT_SCALE_O,
                                       T::VT_STATS,
                                       T::VT_MAX,
                                       T::VT_SUM_EXP,
                                       T::VT_RNG_DUMP,
                                       T::VT_AMAX_S,
                                       T::VT_AMAX_O,
                                       T::VT_GENERATE_STATS,
                                       T::VT_ALIBI_MASK,
                                       T::VT_PADDING_MASK,
                                       T::VT_CAUSAL_MASK,
                                       T::VT_CAUSAL_MASK_BOTTOM_RIGHT,
                                       T::VT_DROPOUT_PROBABILITY,
                                       T::VT_ATTN_SCALE_VALUE,
                                       T::VT_LEFT_BOUND,
                                       T::VT_RIGHT_BOUND,
                                       T::VT_MAX_SEQ_LEN_KV,
                                       T::VT_DIAGONAL_ALIGNMENT,
                                       T::VT_MMA_CORE_MODE,
                                       T::VT_IMPLEMENTATION,
                                       T::VT_CU_SEQ_LEN_Q,
                                       T::VT_CU_SEQ_LEN_KV});
    }
    {
        using T = fb::BlockScaleDequantizeAttributes;
        // Five fields; VT_IS_NEGATIVE_SCALE is at 12.
        expectSlots("BlockScaleDequantizeAttributes",
                    {T::VT_X, T::VT_SCALE, T::VT_Y, T::VT_BLOCK_SIZE, T::VT_IS_NEGATIVE_SCALE});
    }
    {
        using T = fb::BlockScaleQuantizeAttributes;
        // Unlike dequantize, VT_Y comes before VT_SCALE here, at 6 and 8.
        expectSlots("BlockScaleQuantizeAttributes",
                    {T::VT_X, T::VT_Y, T::VT_SCALE, T::VT_BLOCK_SIZE, T::VT_AXIS, T::VT_TRANSPOSE});
    }
    {
        using T = fb::SdpaBackwardAttributes;
        // VT_DO_ is the fifth field, at slot 12, which the keyword test below checks. The last of
        // the 28 fields, VT_DIAGONAL_ALIGNMENT, is at 58.
        expectSlots("SdpaBackwardAttributes", {T::VT_Q,
                                               T::VT_K,
                                               T::VT_V,
                                               T::VT_O,
                                               T::VT_DO_,
                                               T::VT_STATS,
                                               T::VT_DQ,
                                               T::VT_DK,
                                               T::VT_DV,
                                               T::VT_SCALE,
                                               T::VT_ATTN_MASK,
                                               T::VT_SEQ_LEN_Q,
                                               T::VT_SEQ_LEN_KV,
                                               T::VT_SEED,
                                               T::VT_OFFSET,
                                               T::VT_DROPOUT_MASK,
                                               T::VT_DROPOUT_SCALE,
                                               T::VT_DROPOUT_SCALE_INV,
                                               T::VT_DBIAS,
                                               T::VT_ALIBI_MASK,
                                               T::VT_PADDING_MASK,
                                               T::VT_CAUSAL_MASK,
                                               T::VT_CAUSAL_MASK_BOTTOM_RIGHT,
                                               T::VT_DROPOUT_PROBABILITY,
                                               T::VT_ATTN_SCALE_VALUE,
                                               T::VT_LEFT_BOUND,
                                               T::VT_RIGHT_BOUND,
                                               T::VT_DIAGONAL_ALIGNMENT});
    }
    {
        using T = fb::CustomOpAttributes;
        // Four fields, VT_NAME through VT_DATA, at 4 to 10.
        expectSlots("CustomOpAttributes", {T::VT_NAME, T::VT_INPUT, T::VT_OUTPUT, T::VT_DATA});
    }
    {
        using T = fb::RMSNormBackwardAttributes;
        // Seven fields, from VT_DY at 4 to VT_DBIAS at 16.
        expectSlots("RMSNormBackwardAttributes",
                    {T::VT_DY, T::VT_X, T::VT_SCALE, T::VT_INV_RMS, T::VT_DX, T::VT_DSCALE, T::VT_DBIAS});
    }
    {
        using T = fb::ReductionAttributes;
        // VT_MODE comes before the tensors, at 4; VT_IS_DETERMINISTIC is at 10.
        expectSlots("ReductionAttributes", {T::VT_MODE, T::VT_IN, T::VT_OUT, T::VT_IS_DETERMINISTIC});
    }
    {
        using T = fb::ResampleFwdAttributes;
        // Ten fields; VT_GENERATE_INDEX ends the table at 22.
        expectSlots("ResampleFwdAttributes",
                    {T::VT_X, T::VT_Y, T::VT_INDEX, T::VT_PRE_PADDING, T::VT_POST_PADDING, T::VT_STRIDE, T::VT_WINDOW,
                     T::VT_RESAMPLE_MODE, T::VT_PADDING_MODE, T::VT_GENERATE_INDEX});
    }
    {
        using T = fb::LayernormBackwardAttributes;
        // VT_NORMALIZED_DIM_COUNT is last here, at 22, unlike its sixth place in
        // LayernormAttributes.
        expectSlots("LayernormBackwardAttributes",
                    {T::VT_DY, T::VT_X, T::VT_SCALE, T::VT_MEAN, T::VT_INV_VARIANCE, T::VT_EPSILON, T::VT_DX,
                     T::VT_DSCALE, T::VT_DBIAS, T::VT_NORMALIZED_DIM_COUNT});
    }
    {
        using T = fb::ResampleBwdAttributes;
        // Nine fields, the forward list without VT_GENERATE_INDEX and with dy and dx in the tensor
        // slots.
        expectSlots("ResampleBwdAttributes", {T::VT_DY, T::VT_DX, T::VT_INDEX, T::VT_PRE_PADDING, T::VT_POST_PADDING,
                                              T::VT_STRIDE, T::VT_WINDOW, T::VT_RESAMPLE_MODE, T::VT_PADDING_MODE});
    }
    {
        using T = fb::MoeGroupedMatmulAttributes;
        // Eight fields; VT_TOP_K is at 18.
        expectSlots("MoeGroupedMatmulAttributes",
                    {T::VT_TOKEN, T::VT_WEIGHT, T::VT_FIRST_TOKEN_OFFSET, T::VT_TOKEN_INDEX, T::VT_TOKEN_KS,
                     T::VT_OUTPUT, T::VT_MODE, T::VT_TOP_K});
    }
    {
        using T = fb::MoeGroupedMatmulBwdAttributes;
        // Four fields, VT_DOUTPUT first at 4.
        expectSlots("MoeGroupedMatmulBwdAttributes",
                    {T::VT_DOUTPUT, T::VT_TOKEN, T::VT_FIRST_TOKEN_OFFSET, T::VT_DWEIGHT});
    }
    {
        using T = fb::GdnAttributes;
        // Twenty-three fields. VT_O is the eleventh (slot 24), VT_GATE_DOMAIN is at 44 and
        // VT_BATCH_INVARIANT at 46.
        expectSlots("GdnAttributes", {T::VT_Q,
                                      T::VT_K,
                                      T::VT_V,
                                      T::VT_G,
                                      T::VT_BETA,
                                      T::VT_CU_SEQLENS,
                                      T::VT_INITIAL_STATE,
                                      T::VT_A_LOG,
                                      T::VT_DT_BIAS,
                                      T::VT_STATE_INDICES,
                                      T::VT_O,
                                      T::VT_FINAL_STATE,
                                      T::VT_STATE_CHECKPOINTS,
                                      T::VT_SCALE,
                                      T::VT_OUTPUT_FINAL_STATE,
                                      T::VT_USE_QK_L2NORM,
                                      T::VT_CHECKPOINT_EVERY_N_TOKENS,
                                      T::VT_USE_BETA_SIGMOID,
                                      T::VT_ALLOW_NEG_EIGVAL,
                                      T::VT_SAFE_GATE,
                                      T::VT_GATE_DOMAIN,
                                      T::VT_BATCH_INVARIANT,
                                      T::VT_OVERWRITE_INITIAL_STATE});
    }
    {
        using T = fb::KdaAttributes;
        // Matches GdnAttributes except that VT_GATE_LOWER_BOUND is inserted after VT_GATE_DOMAIN,
        // at 46. This pushes VT_BATCH_INVARIANT to 48 and VT_OVERWRITE_INITIAL_STATE to 50.
        expectSlots("KdaAttributes", {T::VT_Q,
                                      T::VT_K,
                                      T::VT_V,
                                      T::VT_G,
                                      T::VT_BETA,
                                      T::VT_CU_SEQLENS,
                                      T::VT_INITIAL_STATE,
                                      T::VT_A_LOG,
                                      T::VT_DT_BIAS,
                                      T::VT_STATE_INDICES,
                                      T::VT_O,
                                      T::VT_FINAL_STATE,
                                      T::VT_STATE_CHECKPOINTS,
                                      T::VT_SCALE,
                                      T::VT_OUTPUT_FINAL_STATE,
                                      T::VT_USE_QK_L2NORM,
                                      T::VT_CHECKPOINT_EVERY_N_TOKENS,
                                      T::VT_USE_BETA_SIGMOID,
                                      T::VT_ALLOW_NEG_EIGVAL,
                                      T::VT_SAFE_GATE,
                                      T::VT_GATE_DOMAIN,
                                      T::VT_GATE_LOWER_BOUND,
                                      T::VT_BATCH_INVARIANT,
                                      T::VT_OVERWRITE_INITIAL_STATE});
    }
    {
        using T = fb::Node;
        // The attributes union takes slots 8 (type) and 10 (value).
        expectSlots("Node", {T::VT_NAME, T::VT_COMPUTE_DATA_TYPE, T::VT_ATTRIBUTES_TYPE, T::VT_ATTRIBUTES});
    }
    {
        using T = fb::Graph;
        // Ten fields; VT_UUID is last, at 22.
        expectSlots("Graph", {T::VT_NAME, T::VT_DATA_TYPE_1, T::VT_DATA_TYPE_2, T::VT_DATA_TYPE_3, T::VT_TENSORS,
                              T::VT_NODES, T::VT_OPTIONAL_INT, T::VT_FLAG, T::VT_ENGINE_API_VERSION, T::VT_UUID});
    }
    {
        using T = fb::IntValue;
        // Each single-field knob value table has its value at 4.
        expectSlots("IntValue", {T::VT_VALUE});
    }
    {
        using T = fb::FloatValue;
        expectSlots("FloatValue", {T::VT_VALUE});
    }
    {
        using T = fb::StringValue;
        expectSlots("StringValue", {T::VT_VALUE});
    }
    {
        using T = fb::KnobSetting;
        // The KnobValue union's type and value take slots 6 and 8.
        expectSlots("KnobSetting", {T::VT_KNOB_ID, T::VT_VALUE_TYPE, T::VT_VALUE});
    }
    {
        using T = fb::EngineConfig;
        // VT_NAME comes after the knob list, at 8.
        expectSlots("EngineConfig", {T::VT_ENGINE_ID, T::VT_KNOB_SETTINGS, T::VT_NAME});
    }
}

// Pins each member's position in the union, NONE included, since the position is the number
// written as a node's attributes type.
TEST(GraphSchemaLayout, UnionNumbersAndNames) {
    // Index i must hold the name of union number i. Inserting a member anywhere except the end
    // renumbers every later one.
    constexpr std::string_view members[] = {"NONE",
                                            "BatchnormInferenceAttributes",
                                            "PointwiseAttributes",
                                            "BatchnormBackwardAttributes",
                                            "BatchnormAttributes",
                                            "ConvolutionFwdAttributes",
                                            "ConvolutionBwdAttributes",
                                            "ConvolutionWrwAttributes",
                                            "BatchnormInferenceAttributesVarianceExt",
                                            "MatmulAttributes",
                                            "RMSNormAttributes",
                                            "LayernormAttributes",
                                            "SdpaAttributes",
                                            "BlockScaleDequantizeAttributes",
                                            "BlockScaleQuantizeAttributes",
                                            "SdpaBackwardAttributes",
                                            "CustomOpAttributes",
                                            "RMSNormBackwardAttributes",
                                            "ReductionAttributes",
                                            "ResampleFwdAttributes",
                                            "LayernormBackwardAttributes",
                                            "ResampleBwdAttributes",
                                            "MoeGroupedMatmulAttributes",
                                            "MoeGroupedMatmulBwdAttributes",
                                            "GdnAttributes",
                                            "KdaAttributes"};
    // The generated name table is indexed by union number.
    const char* const* names = fb::EnumNamesNodeAttributes();
    for (std::size_t i = 0; i < std::size(members); ++i) {
        // Stops the test before a null name would be turned into a string_view.
        ASSERT_NE(names[i], nullptr) << i;
        EXPECT_EQ(std::string_view(names[i]), members[i]) << i;
    }
    // The generated name array ends with a null entry. A null at 26 means numbers 0 to 25 are the
    // only named ones.
    EXPECT_EQ(names[26], nullptr);
    // Checks one name through a C-string comparison as well as the loop's string_view comparison.
    EXPECT_STREQ(names[12], "SdpaAttributes");
    // The union's type is stored as one unsigned byte, so the schema has room for at most 255
    // members besides NONE.
    static_assert(std::is_same_v<std::underlying_type_t<fb::NodeAttributes>, std::uint8_t>);
    // Checks the NodeAttributes enumerators themselves, not only the name table.
    static_assert(static_cast<int>(fb::NodeAttributes::SdpaAttributes) == 12);
    static_assert(static_cast<int>(fb::NodeAttributes::KdaAttributes) == 25);
    // The traits map a table type to its union number, which is what the object API's Set uses to
    // write the type.
    static_assert(static_cast<int>(fb::NodeAttributesTraits<fb::GdnAttributes>::enum_value) == 24);

    // Numbers of the tensor value union's struct members. A tensor's value_type field stores these
    // numbers.
    static_assert(
        static_cast<int>(fb::TensorValue::Value32A) == 1 && static_cast<int>(fb::TensorValue::Value32B) == 2 &&
        static_cast<int>(fb::TensorValue::Value32C) == 3 && static_cast<int>(fb::TensorValue::Value8) == 4 &&
        static_cast<int>(fb::TensorValue::Value32D) == 5 && static_cast<int>(fb::TensorValue::Value64A) == 6 &&
        static_cast<int>(fb::TensorValue::Value64B) == 7 && static_cast<int>(fb::TensorValue::ValueBool) == 8);
    // Numbers of the knob value union's members.
    static_assert(static_cast<int>(fb::KnobValue::IntValue) == 1 && static_cast<int>(fb::KnobValue::FloatValue) == 2 &&
                  static_cast<int>(fb::KnobValue::StringValue) == 3);
}

// Every enumeration is stored as a signed byte, so negative values such as DataType(-3), used in
// the verification test below, can be written.
TEST(GraphSchemaLayout, EnumerationsAreSignedBytesAndStructsKeepTheirLayout) {
    static_assert(std::is_same_v<std::underlying_type_t<fb::DataType>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::ConvMode>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::PointwiseMode>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::NormFwdPhase>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::ReductionMode>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::ResampleMode>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::PaddingMode>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::DiagonalAlignment>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::AttentionImplementation>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::MoeGroupedMatmulMode>, std::int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<fb::GateDomain>, std::int8_t>);
    // Pins the numbers of a few enumerators, including the highest data type checked here, 18.
    static_assert(static_cast<int>(fb::DataType::FP8_E5M2_FNUZ) == 18);
    static_assert(static_cast<int>(fb::DiagonalAlignment::BOTTOM_RIGHT) == 1);
    static_assert(static_cast<int>(fb::MoeGroupedMatmulMode::GATHER) == 1);

    // Structs are stored inline with their own size and alignment. A changed field type would move
    // every byte after the struct in its parent.
    static_assert(sizeof(fb::EngineApiVersion) == 12 && alignof(fb::EngineApiVersion) == 4);
    // An alignment of 1 lets the 16-byte identifier sit at any offset in its table.
    static_assert(sizeof(fb::Uuid) == 16 && alignof(fb::Uuid) == 1);
    static_assert(sizeof(fb::Value32A) == 4 && alignof(fb::Value32A) == 4);
    static_assert(sizeof(fb::Value32B) == 4 && alignof(fb::Value32B) == 4);
    static_assert(sizeof(fb::Value32C) == 4 && alignof(fb::Value32C) == 4);
    // Only the size is pinned for the one-byte structs.
    static_assert(sizeof(fb::Value8) == 1);
    static_assert(sizeof(fb::Value32D) == 4 && alignof(fb::Value32D) == 4);
    static_assert(sizeof(fb::Value64A) == 8 && alignof(fb::Value64A) == 8);
    static_assert(sizeof(fb::Value64B) == 8 && alignof(fb::Value64B) == 8);
    static_assert(sizeof(fb::ValueBool) == 1);
}

// Whether a table's vtable holds the slot (the generated tables hide the base that answers it).
bool hasField(const void* table, flatbuffers::voffset_t slot) {
    // CheckField is true only when the vtable has a nonzero entry for the slot. A slot past the
    // end of a shorter vtable also reads as absent, so "not written" and "not known to this
    // vtable" look the same.
    return static_cast<const flatbuffers::Table*>(table)->CheckField(slot);
}

// A plain verification with the verifier's default options and no file identifier. Unlike the
// SDK's verifyBuffer, it has no null, alignment or size pre-checks.
template <typename Root>
bool verifies(const Bytes& bytes) {
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    return verifier.VerifyBuffer<Root>(nullptr);
}

template <typename Root>
Bytes finish(flatbuffers::FlatBufferBuilder& b, flatbuffers::Offset<Root> root) {
    b.Finish(root);
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

template <typename Table>
const Table* rootOf(const Bytes& bytes) {
    return flatbuffers::GetRoot<Table>(bytes.data());
}

// A default-constructed GraphT has an empty name and empty vectors. The test pins that the builder
// writes none of them, and that the optional scalar stays absent, so optional_int() is empty.
TEST(GraphSchemaLayout, EmptyGraphPacksWithoutNameTensorsOrNodes) {
    fb::GraphT graph;
    flatbuffers::FlatBufferBuilder b;
    const Bytes bytes = finish(b, fb::CreateGraph(b, &graph));
    ASSERT_TRUE(verifies<fb::Graph>(bytes));
    const fb::Graph* root = rootOf<fb::Graph>(bytes);
    EXPECT_FALSE(hasField(root, fb::Graph::VT_NAME));
    EXPECT_FALSE(hasField(root, fb::Graph::VT_TENSORS));
    EXPECT_FALSE(hasField(root, fb::Graph::VT_NODES));
    EXPECT_FALSE(hasField(root, fb::Graph::VT_OPTIONAL_INT));
    EXPECT_FALSE(hasField(root, fb::Graph::VT_FLAG));
    EXPECT_FALSE(hasField(root, fb::Graph::VT_ENGINE_API_VERSION));
    EXPECT_FALSE(root->optional_int().has_value());
}

// The object type starts from the schema defaults, 16 and 1.
TEST(GraphSchemaLayout, TensorDefaultsAndOptionalScalars) {
    fb::TensorAttributesT tensor;
    EXPECT_EQ(tensor.int_a, 16);
    EXPECT_EQ(tensor.int_b, 1);
    tensor.uid = 3;
    tensor.virtual_ = true;
    flatbuffers::FlatBufferBuilder b;
    // int_a and int_b equal their defaults, so they are not written; reading them back still gives
    // 16 and 1.
    const Bytes plain = finish(b, fb::CreateTensorAttributes(b, &tensor));
    ASSERT_TRUE(verifies<fb::TensorAttributes>(plain));
    const auto* read = rootOf<fb::TensorAttributes>(plain);
    EXPECT_FALSE(hasField(read, fb::TensorAttributes::VT_INT_A));
    EXPECT_FALSE(hasField(read, fb::TensorAttributes::VT_INT_B));
    EXPECT_FALSE(hasField(read, fb::TensorAttributes::VT_DIMS));  // rank 0: no dims
    // ragged_uid is an optional scalar: never assigned means absent, not 0.
    EXPECT_FALSE(hasField(read, fb::TensorAttributes::VT_RAGGED_UID));
    EXPECT_EQ(read->int_a(), 16);
    EXPECT_EQ(read->int_b(), 1);
    EXPECT_TRUE(read->virtual_());
    EXPECT_FALSE(read->ragged_uid().has_value());

    // 0 differs from int_a's default of 16, so it is now written. ragged_uid = 0 is written too,
    // because an optional scalar is stored whenever it holds a value, even 0.
    tensor.int_a = 0;
    tensor.int_b = 2;
    tensor.ragged_uid = 0;
    tensor.dims = {2, 3};
    // Set records both the union type (Value64B) and the struct. The signed value -9 must come
    // back unchanged.
    tensor.value.Set(fb::Value64B(-9));
    // Clear lets the builder start a new buffer. The bytes in plain were copied out and stay
    // valid.
    b.Clear();
    const Bytes set = finish(b, fb::CreateTensorAttributes(b, &tensor));
    ASSERT_TRUE(verifies<fb::TensorAttributes>(set));
    read = rootOf<fb::TensorAttributes>(set);
    EXPECT_TRUE(hasField(read, fb::TensorAttributes::VT_INT_A));
    EXPECT_EQ(read->int_a(), 0);
    EXPECT_EQ(read->int_b(), 2);
    EXPECT_EQ(read->ragged_uid(), std::optional<std::int64_t>(0));
    EXPECT_EQ(read->dims()->size(), 2u);
    ASSERT_NE(read->value_as_Value64B(), nullptr);
    EXPECT_EQ(read->value_as_Value64B()->value(), -9);
}

TEST(GraphSchemaLayout, AttributeTablesLeaveOutDefaultsAndEmptyLists) {
    flatbuffers::FlatBufferBuilder b;
    // A tensor uid of 0 is its default and not written.
    const Bytes matmul = finish(b, fb::CreateMatmulAttributes(b, 0, 7, 9));
    // The arguments are a = 0, b = 7 and c = 9, so slot 4 (VT_A) is left out because it holds the
    // default, and a() still returns 0.
    ASSERT_TRUE(verifies<fb::MatmulAttributes>(matmul));
    EXPECT_FALSE(hasField(rootOf<fb::MatmulAttributes>(matmul), 4));
    EXPECT_EQ(rootOf<fb::MatmulAttributes>(matmul)->a(), 0);
    EXPECT_EQ(rootOf<fb::MatmulAttributes>(matmul)->c(), 9);

    // An optional tensor holding 0 is written and present; the table with a field named `o` packs.
    fb::SdpaAttributesT sdpa;
    // o is a plain tensor uid; attn_mask is optional, so its 0 counts as set.
    sdpa.o = 4;
    sdpa.attn_mask = 0;
    b.Clear();
    const Bytes attention = finish(b, fb::CreateSdpaAttributes(b, &sdpa));
    ASSERT_TRUE(verifies<fb::SdpaAttributes>(attention));
    // Slot 12 is VT_ATTN_MASK, the fifth field.
    EXPECT_TRUE(hasField(rootOf<fb::SdpaAttributes>(attention), 12));
    EXPECT_EQ(rootOf<fb::SdpaAttributes>(attention)->attn_mask(), std::optional<std::int64_t>(0));
    // scale was never set, so it is absent rather than 0.
    EXPECT_FALSE(rootOf<fb::SdpaAttributes>(attention)->scale().has_value());
    EXPECT_EQ(rootOf<fb::SdpaAttributes>(attention)->o(), 4);

    fb::ConvolutionFwdAttributesT conv;
    // Only stride is filled. The empty dilation vector is not written, which is slot 16, the
    // seventh field.
    conv.stride = {1, 1};
    b.Clear();
    const Bytes convolution = finish(b, fb::CreateConvolutionFwdAttributes(b, &conv));
    ASSERT_TRUE(verifies<fb::ConvolutionFwdAttributes>(convolution));
    EXPECT_FALSE(hasField(rootOf<fb::ConvolutionFwdAttributes>(convolution), 16));
    // An absent vector reads as nullptr, not as an empty vector.
    EXPECT_EQ(rootOf<fb::ConvolutionFwdAttributes>(convolution)->dilation(), nullptr);
    EXPECT_EQ(rootOf<fb::ConvolutionFwdAttributes>(convolution)->stride()->size(), 2u);

    // Keyword fields keep their published slots.
    fb::SdpaBackwardAttributesT backward;
    // do_ carries a trailing underscore because do is a C++ keyword. It still occupies slot 12,
    // the fifth field.
    backward.do_ = 5;
    backward.o = 6;
    b.Clear();
    const Bytes bwd = finish(b, fb::CreateSdpaBackwardAttributes(b, &backward));
    EXPECT_TRUE(hasField(rootOf<fb::SdpaBackwardAttributes>(bwd), 12));
    EXPECT_EQ(rootOf<fb::SdpaBackwardAttributes>(bwd)->do_(), 5);
    EXPECT_EQ(rootOf<fb::SdpaBackwardAttributes>(bwd)->o(), 6);
}

// Builds a graph holding one node whose union type is type. When withTable is set, the value is
// always a Matmul table, whatever the type says. dataType goes into both the node's compute data
// type and the graph's first data type; the name and tensors are left out.
Bytes graphWithNode(fb::NodeAttributes type, bool withTable, fb::DataType dataType = fb::DataType::NOT_SET) {
    flatbuffers::FlatBufferBuilder b;
    // A null offset means the node's attributes value slot is not written.
    const auto table = withTable ? fb::CreateMatmulAttributes(b, 1, 2, 3).Union() : flatbuffers::Offset<void>();
    const auto nodes = b.CreateVector(std::vector{fb::CreateNode(b, 0, dataType, type, table)});
    return finish(b, fb::CreateGraph(b, 0, dataType, fb::DataType::NOT_SET, fb::DataType::NOT_SET, 0, nodes));
}

TEST(GraphSchemaLayout, WhatVerificationLetsThrough) {
    // A node type without its table, and an unknown node type, verify.
    const Bytes typeOnly = graphWithNode(fb::NodeAttributes::ConvolutionFwdAttributes, false);
    ASSERT_TRUE(verifies<fb::Graph>(typeOnly));
    // With no value written, the typed accessor returns nullptr, even though the type matches.
    EXPECT_EQ(rootOf<fb::Graph>(typeOnly)->nodes()->Get(0)->attributes_as_ConvolutionFwdAttributes(), nullptr);
    // Number 26 is past the last member. The Matmul table behind it still verifies, so readers
    // must handle unknown types themselves.
    EXPECT_TRUE(verifies<fb::Graph>(graphWithNode(static_cast<fb::NodeAttributes>(26), true)));
    // Enumeration values outside the declared ones verify.
    EXPECT_TRUE(verifies<fb::Graph>(graphWithNode(fb::NodeAttributes::MatmulAttributes, true, fb::DataType(100))));
    EXPECT_TRUE(verifies<fb::Graph>(graphWithNode(fb::NodeAttributes::MatmulAttributes, true, fb::DataType(-3))));

    // A tensor value type without its value does not.
    flatbuffers::FlatBufferBuilder b;
    // The arguments set uid 1, no name, strides or dims, virtual false and value type Value32C,
    // and leave the value out.
    const Bytes valueless =
        finish(b, fb::CreateTensorAttributes(b, 1, 0, fb::DataType::NOT_SET, 0, 0, false, fb::TensorValue::Value32C));
    // Unlike the node case above, a struct-typed union member with no value written fails
    // verification.
    EXPECT_FALSE(verifies<fb::TensorAttributes>(valueless));
}

TEST(GraphSchemaLayout, UnionHoldersPackByTypeNumber) {
    // A holder with a number outside the members packs to no table.
    fb::NodeT node;
    // The holder's type is set past the last member, and its value stays null.
    node.attributes.type = static_cast<fb::NodeAttributes>(26);
    flatbuffers::FlatBufferBuilder b;
    // Only the type number is written; with no known member to pack, the value slot stays empty.
    const Bytes packed = finish(b, fb::CreateNode(b, &node));
    ASSERT_TRUE(verifies<fb::Node>(packed));
    EXPECT_EQ(static_cast<int>(rootOf<fb::Node>(packed)->attributes_type()), 26);
    EXPECT_FALSE(hasField(rootOf<fb::Node>(packed), fb::Node::VT_ATTRIBUTES));

    // A member packs through its table's builder and resets to NONE.
    fb::GdnAttributesT gdn;
    // 0.5 is exact in a float, so the optional float can be compared for equality after the round
    // trip.
    gdn.o = 11;
    gdn.scale = 0.5f;
    // Set records GdnAttributes as the type, so CreateNode packs through the Gdn table builder.
    node.attributes.Set(gdn);
    b.Clear();
    const Bytes member = finish(b, fb::CreateNode(b, &node));
    ASSERT_TRUE(verifies<fb::Node>(member));
    const fb::GdnAttributes* read = rootOf<fb::Node>(member)->attributes_as_GdnAttributes();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->o(), 11);
    EXPECT_EQ(read->scale(), std::optional<float>(0.5f));
    // After Reset, the holder is back to NONE with no value, as at construction.
    node.attributes.Reset();
    EXPECT_EQ(node.attributes.type, fb::NodeAttributes::NONE);
    EXPECT_EQ(node.attributes.value, nullptr);
}

}  // namespace
