/*
 * Checks the work models, which turn a node's tensors into a flop estimate, and the per-graph
 * logical byte count, against hand-computed values on small graphs. Each test adds tensors by uid
 * and attribute nodes to a TestGraph, then passes the graph's tensor index and one node's table to
 * nodeFlops, flopsOf or a specific model function. A result of std::nullopt marks shapes or data
 * types a model refuses to estimate. TestGraph builds its buffer on the first graph(), index() or
 * table() call, so every tensor and node must be added before any of these.
 */
#include "sdk/heuristics/work_models.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/heuristics/tests/work_test_graph.hpp"

namespace {

using namespace corvex_plugin_sdk::heuristics::detail;
using work_test::DimList;
using work_test::FLOAT;
using work_test::TestGraph;
using work_test::UINT8;
namespace schema = corvex_flatbuffers_sdk::data_objects;

using Dims64 = std::vector<std::int64_t>;

TEST(DataTypes, FloatingSetAndBitWidths) {
  // Every int8 value is checked, so data type 0, negatives and anything above 18 must be neither
  // floating nor have a bit width, and some types inside 1..18 have a width without being
  // floating.
  const std::vector<int> floating = {1, 2, 3, 4, 8, 9, 10, 11, 12, 13, 17, 18};
  for (int dt = -128; dt <= 127; ++dt) {
    const bool expected = std::find(floating.begin(), floating.end(), dt) != floating.end();
    EXPECT_EQ(isFloatingDataType(dt), expected) << dt;
    EXPECT_EQ(dataTypeBits(dt).has_value(), dt >= 1 && dt <= 18) << dt;
  }
  // Widths are indexed by data type minus one, so type 1 reads bits[0] and type 18 reads bits[17];
  // the table holds fractional-byte widths of 4 and 6 bits.
  const double bits[] = {32, 16, 16, 64, 8, 32, 8, 8, 8, 8, 4, 6, 6, 4, 64, 8, 8, 8};
  for (int dt = 1; dt <= 18; ++dt) EXPECT_EQ(dataTypeBits(dt), bits[dt - 1]) << dt;
}

// Element count models: one tensor field, a fixed factor, no data-type check (the tensor is UINT8).
template <class NativeTable, class Field>
std::optional<double> elementCount(Field NativeTable::*field, const DimList& dims) {
  // The tensor is UINT8 so that any data-type check in a model would make it return nothing; the
  // member pointer sets only the named field to uid 7 and leaves every other field at its default.
  TestGraph g;
  g.tensor(7, dims, UINT8);
  NativeTable attributes;
  attributes.*field = 7;
  g.node(attributes);
  // The native table's TableType reads node 0 back as the matching flatbuffer table, so one helper
  // serves every attribute kind.
  return nodeFlops(g.index(), g.table<typename NativeTable::TableType>());
}

TEST(ElementCountModels, FactorTimesElementsOfTheNamedTensor) {
  // Expected values are factor times element count: {2, 3} has 6 elements, so 12 means a factor of
  // 2, 30 a factor of 5 and 48 a factor of 8, while {5} giving 15 means a factor of 3.
  const Dims64 six = {2, 3};
  EXPECT_EQ(elementCount(&schema::PointwiseAttributesT::out_0, Dims64{2, 3, 4}), 24.0);
  EXPECT_EQ(elementCount(&schema::ReductionAttributesT::in, six), 6.0);
  EXPECT_EQ(elementCount(&schema::BatchnormInferenceAttributesT::x, six), 12.0);
  EXPECT_EQ(elementCount(&schema::BatchnormInferenceAttributesVarianceExtT::x, six), 12.0);
  EXPECT_EQ(elementCount(&schema::BatchnormAttributesT::x, six), 30.0);
  EXPECT_EQ(elementCount(&schema::BatchnormBackwardAttributesT::x, six), 48.0);
  EXPECT_EQ(elementCount(&schema::LayernormAttributesT::x, six), 30.0);
  EXPECT_EQ(elementCount(&schema::LayernormBackwardAttributesT::x, six), 48.0);
  EXPECT_EQ(elementCount(&schema::RMSNormAttributesT::x, Dims64{5}), 15.0);
  EXPECT_EQ(elementCount(&schema::RMSNormBackwardAttributesT::x, six), 36.0);
  EXPECT_EQ(elementCount(&schema::BlockScaleQuantizeAttributesT::x, six), 12.0);
  EXPECT_EQ(elementCount(&schema::BlockScaleDequantizeAttributesT::x, six), 12.0);
}

TEST(ElementCountModels, RankZeroZeroDimOrNoDimsGiveNoValue) {
  // Unlike logicalBytes, where a rank-0 tensor counts as one element, an element-count model gives
  // no value for empty dims.
  EXPECT_EQ(elementCount(&schema::PointwiseAttributesT::out_0, Dims64{}), std::nullopt);
  EXPECT_EQ(elementCount(&schema::PointwiseAttributesT::out_0, Dims64{4, 0}), std::nullopt);
  EXPECT_EQ(elementCount(&schema::PointwiseAttributesT::out_0, Dims64{4, -2}), std::nullopt);
  EXPECT_EQ(elementCount(&schema::PointwiseAttributesT::out_0, std::nullopt), std::nullopt);
}

TEST(TensorLookup, FirstTensorWithTheUidDecides) {
  schema::RMSNormAttributesT norm;
  norm.x = 3;
  TestGraph firstHasNoDims;
  // The first uid-3 tensor has no dims, and the lookup does not fall through to the second one,
  // which has dims, so the result is empty.
  firstHasNoDims.tensor(3, std::nullopt).tensor(3, Dims64{5}).node(norm);
  EXPECT_EQ(nodeFlops(firstHasNoDims.index(), firstHasNoDims.table<schema::RMSNormAttributes>()), std::nullopt);

  TestGraph firstWins;
  firstWins.tensor(3, Dims64{2}).tensor(3, Dims64{5}).node(norm);
  // The first tensor's {2} is used, 2 elements times the RMSNorm factor 3 gives 6, not the 15 the
  // second tensor would give.
  EXPECT_EQ(nodeFlops(firstWins.index(), firstWins.table<schema::RMSNormAttributes>()), 6.0);

  // An absent uid field reads as 0 and names the first tensor whose uid is 0 or absent.
  TestGraph absentUid;
  // The uid-4 tensor is skipped and the uid-0 tensor's 5 elements times 3 give 15.
  absentUid.tensor(4, Dims64{7}).tensor(0, Dims64{5}).node(schema::RMSNormAttributesT{});
  EXPECT_EQ(nodeFlops(absentUid.index(), absentUid.table<schema::RMSNormAttributes>()), 15.0);

  TestGraph noTensors;
  // With no tensor added the graph has no tensor list at all, and the lookup must give no value.
  noTensors.node(norm);
  EXPECT_EQ(nodeFlops(noTensors.index(), noTensors.table<schema::RMSNormAttributes>()), std::nullopt);
}

// dataTypeA applies to tensor a only; b and c keep the TestGraph default FLOAT.
struct MatmulCase {
  std::string name;
  DimList a, b, c;
  std::int8_t dataTypeA;
  std::optional<double> flops;
};

TEST(MatmulModel, HandComputedCases) {
  // Expected flops are 2 × rows × cols × inner × broadcast batch: 2 × 3 × 7 × 5 = 210 plain, times
  // batch 4 × 2 = 8 gives 1680, and times batch 4 gives 840. Batch dims align from the right, so
  // [4, 2] against [3] clashes on 2 and 3, and c must carry exactly the broadcast batch.
  const std::vector<MatmulCase> cases = {
      {"batched, b broadcast", Dims64{4, 2, 3, 5}, Dims64{5, 7}, Dims64{4, 2, 3, 7}, FLOAT, 1680.0},
      {"plain", Dims64{3, 5}, Dims64{5, 7}, Dims64{3, 7}, FLOAT, 210.0},
      {"size-1 batch broadcasts", Dims64{1, 3, 5}, Dims64{4, 5, 7}, Dims64{4, 3, 7}, FLOAT, 840.0},
      {"batch dims 2 and 3 clash", Dims64{4, 2, 3, 5}, Dims64{3, 5, 7}, Dims64{4, 2, 3, 7}, FLOAT, std::nullopt},
      {"c of lower rank", Dims64{4, 2, 3, 5}, Dims64{5, 7}, Dims64{2, 3, 7}, FLOAT, std::nullopt},
      {"c batch not the broadcast", Dims64{1, 3, 5}, Dims64{4, 5, 7}, Dims64{1, 3, 7}, FLOAT, std::nullopt},
      {"inner dims differ", Dims64{3, 5}, Dims64{6, 7}, Dims64{3, 7}, FLOAT, std::nullopt},
      {"rows differ", Dims64{3, 5}, Dims64{5, 7}, Dims64{4, 7}, FLOAT, std::nullopt},
      {"cols differ", Dims64{3, 5}, Dims64{5, 7}, Dims64{3, 8}, FLOAT, std::nullopt},
      {"a of rank 1", Dims64{5}, Dims64{5, 7}, Dims64{1, 7}, FLOAT, std::nullopt},
      {"a not floating", Dims64{4, 2, 3, 5}, Dims64{5, 7}, Dims64{4, 2, 3, 7}, UINT8, std::nullopt},
  };
  for (const MatmulCase& c : cases) {
    SCOPED_TRACE(c.name);
    schema::MatmulAttributesT matmul;
    matmul.a = 1;
    matmul.b = 2;
    matmul.c = 3;
    TestGraph g;
    g.tensor(1, c.a, c.dataTypeA).tensor(2, c.b).tensor(3, c.c).node(matmul);
    EXPECT_EQ(nodeFlops(g.index(), g.table<schema::MatmulAttributes>()), c.flops);
  }
}

struct ConvolutionCase {
  std::string name;
  DimList x, w, y;
  std::optional<double> flops;
};

// Expected values equal 2 × y's element count × w's size per filter (all dims but the first):
// dense gives 2 × 120 × 24 = 5760, and four groups, from 8 input channels over 2 per filter, give
// 2 × 12 × 6 = 144. Channels must divide by w's second dim and filters by the group count.
TEST(ConvolutionModel, HandComputedCasesInEveryDirection) {
  const std::vector<ConvolutionCase> cases = {
      {"dense", Dims64{2, 8, 7}, Dims64{12, 8, 3}, Dims64{2, 12, 5}, 5760.0},
      {"four groups", Dims64{1, 8, 5}, Dims64{4, 2, 3}, Dims64{1, 4, 3}, 144.0},
      {"channels not a multiple", Dims64{1, 8, 5}, Dims64{4, 3, 3}, Dims64{1, 4, 3}, std::nullopt},
      {"filters not a multiple of groups", Dims64{1, 8, 5}, Dims64{6, 2, 3}, Dims64{1, 6, 3}, std::nullopt},
      {"rank 2", Dims64{2, 8}, Dims64{12, 8}, Dims64{2, 12}, std::nullopt},
      {"ranks differ", Dims64{2, 8, 7, 7}, Dims64{12, 8, 3}, Dims64{2, 12, 5}, std::nullopt},
      {"batch differs", Dims64{3, 8, 7}, Dims64{12, 8, 3}, Dims64{2, 12, 5}, std::nullopt},
      {"output channels differ", Dims64{2, 8, 7}, Dims64{12, 8, 3}, Dims64{2, 10, 5}, std::nullopt},
  };
  for (const ConvolutionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Uids 1, 2, 3 hold X, W, Y; each table must pick them from its own role fields.
    schema::ConvolutionFwdAttributesT fwd;
    fwd.x = 1, fwd.w = 2, fwd.y = 3;
    schema::ConvolutionBwdAttributesT bwd;
    bwd.dx = 1, bwd.w = 2, bwd.dy = 3;
    schema::ConvolutionWrwAttributesT wrw;
    wrw.x = 1, wrw.dw = 2, wrw.dy = 3;
    TestGraph g;
    g.tensor(1, c.x).tensor(2, c.w).tensor(3, c.y).node(fwd).node(bwd).node(wrw);
    // All three nodes share one set of tensors, so each direction must give the same count; the
    // argument to table selects the node.
    EXPECT_EQ(nodeFlops(g.index(), g.table<schema::ConvolutionFwdAttributes>(0)), c.flops);
    EXPECT_EQ(nodeFlops(g.index(), g.table<schema::ConvolutionBwdAttributes>(1)), c.flops);
    EXPECT_EQ(nodeFlops(g.index(), g.table<schema::ConvolutionWrwAttributes>(2)), c.flops);
  }
  // Null tensor pointers must give no value rather than be dereferenced.
  EXPECT_EQ(convolutionFlops(nullptr, nullptr, nullptr), std::nullopt);
}

TEST(ConvolutionModel, RequiresFloatingTensors) {
  schema::ConvolutionFwdAttributesT fwd;
  fwd.x = 1, fwd.w = 2, fwd.y = 3;
  TestGraph g;
  // Only the weight is UINT8, so a single non-floating tensor among the three is enough to refuse.
  g.tensor(1, Dims64{2, 8, 7}).tensor(2, Dims64{12, 8, 3}, UINT8).tensor(3, Dims64{2, 12, 5}).node(fwd);
  EXPECT_EQ(nodeFlops(g.index(), g.table<schema::ConvolutionFwdAttributes>()), std::nullopt);
}

TEST(WindowedModel, ResampleForwardAndBackward) {
  struct Case {
    std::string name;
    DimList t;
    std::optional<Dims64> window;
    std::optional<double> flops;
  };
  const std::vector<Case> cases = {
      {"2x2 window", Dims64{2, 3, 4, 4}, Dims64{2, 2}, 384.0},
      {"too few window dims", Dims64{2, 3, 4, 4}, Dims64{2}, std::nullopt},
      {"zero window", Dims64{2, 3, 4, 4}, Dims64{2, 0}, std::nullopt},
      {"no window", Dims64{2, 3, 4, 4}, std::nullopt, std::nullopt},
      {"rank 2", Dims64{2, 3}, Dims64{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::ResampleFwdAttributesT fwd;
    fwd.x = 9, fwd.y = 1;
    schema::ResampleBwdAttributesT bwd;
    bwd.dx = 9, bwd.dy = 1;
    // Both directions get the same window, or none when the case has no window.
    if (c.window) fwd.window = bwd.window = *c.window;
    TestGraph g;
    // The tensor is not floating: resampling checks no data type.
    g.tensor(9, Dims64{1, 1, 1, 1}).tensor(1, c.t, UINT8).node(fwd).node(bwd);
    EXPECT_EQ(flopsOf(g.index(), &g.table<schema::ResampleFwdAttributes>(0)), c.flops);
    EXPECT_EQ(flopsOf(g.index(), &g.table<schema::ResampleBwdAttributes>(1)), c.flops);
  }
  TestGraph empty;
  // A null table pointer must give no value even for a graph with no tensors.
  EXPECT_EQ(flopsOf(empty.index(), static_cast<const schema::ResampleFwdAttributes*>(nullptr)), std::nullopt);
}

TEST(GroupedMatmulModel, RowsFromTokensOrFromOutput) {
  struct Case {
    std::string name;
    DimList token, weight, output;
    std::int8_t mode;
    std::optional<double> flops;
  };
  const std::vector<Case> cases = {
      {"rows from tokens", Dims64{6, 16}, Dims64{4, 16, 32}, Dims64{6, 32}, 0, 6144.0},
      {"mode 2 still reads tokens", Dims64{6, 16}, Dims64{4, 16, 32}, Dims64{9, 32}, 2, 6144.0},
      {"mode 1 reads the output", Dims64{6, 16}, Dims64{4, 16, 32}, Dims64{9, 32}, 1, 9216.0},
      {"K differs", Dims64{6, 8}, Dims64{4, 16, 32}, Dims64{6, 32}, 0, std::nullopt},
      {"N differs", Dims64{6, 16}, Dims64{4, 16, 32}, Dims64{6, 16}, 0, std::nullopt},
      {"weight of rank 2", Dims64{6, 16}, Dims64{16, 32}, Dims64{6, 32}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::MoeGroupedMatmulAttributesT moe;
    moe.token = 1, moe.weight = 2, moe.output = 3;
    // The int8 case value is cast straight into the mode enum, so mode 2 is any value other than
    // 1.
    moe.mode = static_cast<schema::MoeGroupedMatmulMode>(c.mode);
    TestGraph g;
    g.tensor(1, c.token).tensor(2, c.weight).tensor(3, c.output).node(moe);
    EXPECT_EQ(nodeFlops(g.index(), g.table<schema::MoeGroupedMatmulAttributes>()), c.flops);
  }
}

TEST(GroupedMatmulModel, Backward) {
  struct Case {
    std::string name;
    DimList token, dout;
    std::int8_t dataType;
    std::optional<double> flops;
  };
  const std::vector<Case> cases = {
      {"rows agree", Dims64{6, 16}, Dims64{6, 32}, FLOAT, 6144.0},
      {"rows differ", Dims64{6, 16}, Dims64{5, 32}, FLOAT, std::nullopt},
      {"not floating", Dims64{6, 16}, Dims64{6, 32}, UINT8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::MoeGroupedMatmulBwdAttributesT moe;
    moe.token = 1, moe.doutput = 2;
    TestGraph g;
    g.tensor(1, c.token).tensor(2, c.dout, c.dataType).node(moe);
    EXPECT_EQ(nodeFlops(g.index(), g.table<schema::MoeGroupedMatmulBwdAttributes>()), c.flops);
  }
}

TEST(DeltaRuleModel, GatedAndKimiTables) {
  struct Case {
    std::string name;
    DimList q, o;
    std::optional<double> flops;
  };
  const std::vector<Case> cases = {
      {"rank 3", Dims64{10, 4, 64}, Dims64{10, 4, 32}, 491520.0},
      {"q of rank 4", Dims64{10, 4, 64, 1}, Dims64{10, 4, 32}, std::nullopt},
      {"token counts differ", Dims64{9, 4, 64}, Dims64{10, 4, 32}, std::nullopt},
      {"q of rank 2", Dims64{10, 64}, Dims64{10, 4, 32}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::GdnAttributesT gdn;
    gdn.q = 1, gdn.o = 2;
    schema::KdaAttributesT kda;
    kda.q = 1, kda.o = 2;
    TestGraph g;
    g.tensor(1, c.q).tensor(2, c.o).node(gdn).node(kda);
    EXPECT_EQ(deltaRuleFlops(g.index(), g.table<schema::GdnAttributes>(0)), c.flops);
    EXPECT_EQ(deltaRuleFlops(g.index(), g.table<schema::KdaAttributes>(1)), c.flops);
  }
}

TEST(LogicalBytes, SumsNonVirtualTensors) {
  struct Tensor {
    std::int8_t dataType;
    DimList dims;
    bool isVirtual;
  };
  struct Case {
    std::string name;
    std::vector<Tensor> tensors;
    std::optional<double> bytes;
  };
  Dims64 hugeThenZero(17, std::int64_t{1} << 62);  // 2^1054 leaves the double range
  hugeThenZero.push_back(0);
  const std::vector<Case> cases = {
      {"no tensors", {}, 0.0},
      {"half [2, 3]", {{2, Dims64{2, 3}, false}}, 12.0},
      {"4-bit [3]", {{11, Dims64{3}, false}}, 1.5},
      {"rank 0 float", {{1, Dims64{}, false}}, 4.0},
      {"zero dim adds nothing", {{1, Dims64{4, 0}, false}, {2, Dims64{2, 3}, false}}, 12.0},
      {"zero dim after an overflowing product", {{1, hugeThenZero, false}, {2, Dims64{2, 3}, false}}, 12.0},
      {"virtual skipped", {{2, Dims64{2, 3}, false}, {1, Dims64{100}, true}}, 12.0},
      {"virtual skipped even when unreadable", {{2, Dims64{2, 3}, false}, {0, std::nullopt, true}}, 12.0},
      {"all virtual", {{1, Dims64{8}, true}}, 0.0},
      {"6-bit and 64-bit", {{12, Dims64{4}, false}, {15, Dims64{2}, false}}, 19.0},
      {"data type 0", {{2, Dims64{2, 3}, false}, {0, Dims64{1}, false}}, std::nullopt},
      {"no dims", {{2, Dims64{2, 3}, false}, {1, std::nullopt, false}}, std::nullopt},
      {"negative dim", {{2, Dims64{2, 3}, false}, {1, Dims64{-1}, false}}, std::nullopt},
      {"data type 19", {{19, Dims64{1}, false}}, std::nullopt},
      {"negative data type", {{-3, Dims64{1}, false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph g;
    std::int64_t uid = 0;
    // Pre-incrementing gives the tensors uids 1, 2, 3 and so on, distinct and never 0.
    for (const Tensor& t : c.tensors) g.tensor(++uid, t.dims, t.dataType, t.isVirtual);
    EXPECT_EQ(logicalBytes(g.graph()), c.bytes);
  }
}

TEST(FloatingCheck, DataTypeOutsideTheTableFailsEveryFloatingModel) {
  // Type 16 has a bit width but is not floating, so a known width alone must not let a model
  // accept a tensor.
  for (const std::int8_t dataType : {std::int8_t{19}, std::int8_t{-1}, std::int8_t{0}, std::int8_t{16}}) {
    SCOPED_TRACE(static_cast<int>(dataType));
    schema::MatmulAttributesT matmul;
    matmul.a = 1, matmul.b = 2, matmul.c = 3;
    TestGraph g;
    g.tensor(1, Dims64{3, 5}).tensor(2, Dims64{5, 7}).tensor(3, Dims64{3, 7}, dataType).node(matmul);
    EXPECT_EQ(nodeFlops(g.index(), g.table<schema::MatmulAttributes>()), std::nullopt);
  }
}

// Products are formed in double, so huge shapes never wrap around.
TEST(WorkModels, HugeShapesStayInDouble) {
  schema::MatmulAttributesT matmul;
  matmul.a = 1, matmul.b = 2, matmul.c = 3;
  const std::int64_t big = std::int64_t{1} << 62;
  TestGraph g;
  g.tensor(1, Dims64{big, big}).tensor(2, Dims64{big, big}).tensor(3, Dims64{big, big}).node(matmul);
  // 2 × 2^62 × 2^62 × 2^62 = 2^187, exact in double, where a 64-bit integer product would have
  // wrapped.
  EXPECT_EQ(nodeFlops(g.index(), g.table<schema::MatmulAttributes>()), 0x1p187);
}

}  // namespace
