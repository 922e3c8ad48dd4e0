#pragma once

// Work models: floating-point operations of one node, estimated from the shapes of the tensors its
// attribute table names, and the logical bytes of a graph's tensors. Every model returns no value
// when it cannot trust its inputs; it never guesses and never throws. All of them read the buffer
// in place and allocate nothing.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sdk/graph_access/list_elements.hpp"
#include "sdk/graph_access/tensor_index.hpp"
#include "sdk/graph_schema/graph_generated.h"

namespace corvex_plugin_sdk::heuristics::detail {

namespace schema = corvex_flatbuffers_sdk::data_objects;

using Dims = flatbuffers::Vector<std::int64_t>;
// The models take a graph's tensors through an index built once per extraction.
using corvex_flatbuffers_sdk::flatbuffer_utilities::TensorIndex;
using corvex_flatbuffers_sdk::flatbuffer_utilities::listElement;
using corvex_flatbuffers_sdk::flatbuffer_utilities::listElements;

// Data types 1-4, 8-13, 17 and 18. Negative numbers and numbers above 18 are not floating.
inline constexpr bool isFloatingDataType(std::int64_t dataType) noexcept {
  return dataType >= 0 && dataType <= 18 && ((0x63F1Eu >> dataType) & 1u) != 0;
}

// Element width in bits of data types 1 to 18; no value outside that range.
inline constexpr std::optional<double> dataTypeBits(std::int64_t dataType) noexcept {
  constexpr double BITS[19] = {0,  32, 16, 16, 64, 8, 32, 8, 8, 8,
                               8,  4,  6,  6,  4,  64, 8, 8, 8};
  if (dataType < 1 || dataType > 18) return std::nullopt;
  return BITS[dataType];
}

inline std::int64_t dataTypeOf(const schema::TensorAttributes& tensor) noexcept {
  return static_cast<std::int8_t>(tensor.data_type());
}

// First tensor of the graph with this uid; later duplicates are never consulted.
inline const schema::TensorAttributes* findTensor(const TensorIndex& tensors, std::int64_t uid) noexcept {
  return tensors.tensor(uid);
}

// A tensor whose dims a model may use: a dims list of at least minRank elements, each at least 1.
inline bool isModelTensor(const schema::TensorAttributes* tensor, std::size_t minRank) noexcept {
  if (tensor == nullptr) return false;
  const Dims* dims = tensor->dims();
  if (dims == nullptr || dims->size() < minRank) return false;
  for (const std::int64_t d : listElements(dims)) {
    if (d < 1) return false;
  }
  return true;
}

inline const schema::TensorAttributes* modelTensor(const TensorIndex& tensors, std::int64_t uid,
                                                   std::size_t minRank) noexcept {
  const auto* tensor = findTensor(tensors, uid);
  return isModelTensor(tensor, minRank) ? tensor : nullptr;
}

inline bool isFloatingModelTensor(const schema::TensorAttributes* tensor, std::size_t minRank) noexcept {
  return isModelTensor(tensor, minRank) && isFloatingDataType(dataTypeOf(*tensor));
}

inline const schema::TensorAttributes* floatingModelTensor(const TensorIndex& tensors, std::int64_t uid,
                                                           std::size_t minRank) noexcept {
  const auto* tensor = findTensor(tensors, uid);
  return isFloatingModelTensor(tensor, minRank) ? tensor : nullptr;
}

// Callers only pass tensors that passed isModelTensor, so dims() is present.
inline std::size_t rankOf(const schema::TensorAttributes& tensor) noexcept { return tensor.dims()->size(); }

// Dim counted from the end: fromEnd 1 is the last dim, 2 the one before it.
inline std::int64_t dimFromEnd(const schema::TensorAttributes& tensor, std::size_t fromEnd) noexcept {
  const Dims* dims = tensor.dims();
  return listElement(*dims, static_cast<flatbuffers::uoffset_t>(dims->size() - fromEnd));
}

inline std::int64_t dimAt(const schema::TensorAttributes& tensor, std::size_t index) noexcept {
  return listElement(*tensor.dims(), static_cast<flatbuffers::uoffset_t>(index));
}

inline double numel(const schema::TensorAttributes& tensor) noexcept {
  double n = 1.0;
  for (const std::int64_t d : listElements(tensor.dims())) n *= static_cast<double>(d);
  return n;
}

inline std::optional<double> elementCountFlops(const TensorIndex& tensors, std::int64_t uid,
                                               double factor) noexcept {
  const auto* tensor = modelTensor(tensors, uid, 1);
  if (tensor == nullptr) return std::nullopt;
  return factor * numel(*tensor);
}

// Element count models: a fixed number of operations per element of one tensor.
inline std::optional<double> nodeFlops(const TensorIndex& tensors, const schema::PointwiseAttributes& t) noexcept {
  return elementCountFlops(tensors, t.out_0(), 1.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors, const schema::ReductionAttributes& t) noexcept {
  return elementCountFlops(tensors, t.in(), 1.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::BatchnormInferenceAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 2.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::BatchnormInferenceAttributesVarianceExt& t) noexcept {
  return elementCountFlops(tensors, t.x(), 2.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors, const schema::BatchnormAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 5.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::BatchnormBackwardAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 8.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors, const schema::LayernormAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 5.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::LayernormBackwardAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 8.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors, const schema::RMSNormAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 3.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::RMSNormBackwardAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 6.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::BlockScaleQuantizeAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 2.0);
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::BlockScaleDequantizeAttributes& t) noexcept {
  return elementCountFlops(tensors, t.x(), 2.0);
}

// Matrix product with batch dims broadcast from the right.
inline std::optional<double> nodeFlops(const TensorIndex& tensors, const schema::MatmulAttributes& t) noexcept {
  const auto* a = floatingModelTensor(tensors, t.a(), 2);
  if (a == nullptr) return std::nullopt;
  const auto* b = floatingModelTensor(tensors, t.b(), 2);
  if (b == nullptr) return std::nullopt;
  const auto* c = floatingModelTensor(tensors, t.c(), 2);
  if (c == nullptr) return std::nullopt;
  const std::int64_t k = dimFromEnd(*a, 1);
  if (k != dimFromEnd(*b, 2) || dimFromEnd(*a, 2) != dimFromEnd(*c, 2) || dimFromEnd(*b, 1) != dimFromEnd(*c, 1)) {
    return std::nullopt;
  }
  const std::size_t rankA = rankOf(*a), rankB = rankOf(*b), rankC = rankOf(*c);
  if (rankC != (rankA > rankB ? rankA : rankB)) return std::nullopt;
  for (std::size_t l = 2; l < rankC; ++l) {
    const std::int64_t x = l < rankA ? dimFromEnd(*a, l + 1) : 1;
    const std::int64_t y = l < rankB ? dimFromEnd(*b, l + 1) : 1;
    if (x != 1 && y != 1 && x != y) return std::nullopt;
    if (dimFromEnd(*c, l + 1) != (x > y ? x : y)) return std::nullopt;
  }
  return static_cast<double>(k) * (2.0 * numel(*c));
}

// Convolution in the roles input X, filter W and output Y; grouped when X[1] is a multiple of W[1].
inline std::optional<double> convolutionFlops(const schema::TensorAttributes* x, const schema::TensorAttributes* w,
                                              const schema::TensorAttributes* y) noexcept {
  for (const auto* tensor : {x, w, y}) {
    if (!isFloatingModelTensor(tensor, 3)) return std::nullopt;
  }
  if (rankOf(*x) != rankOf(*w) || rankOf(*w) != rankOf(*y)) return std::nullopt;
  if (dimAt(*x, 0) != dimAt(*y, 0) || dimAt(*w, 0) != dimAt(*y, 1)) return std::nullopt;
  if (dimAt(*x, 1) % dimAt(*w, 1) != 0) return std::nullopt;
  const std::int64_t groups = dimAt(*x, 1) / dimAt(*w, 1);
  if (dimAt(*w, 0) % groups != 0) return std::nullopt;
  return (2.0 * numel(*y)) * numel(*w) / static_cast<double>(dimAt(*w, 0));
}

inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::ConvolutionFwdAttributes& t) noexcept {
  return convolutionFlops(findTensor(tensors, t.x()), findTensor(tensors, t.w()), findTensor(tensors, t.y()));
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::ConvolutionBwdAttributes& t) noexcept {
  return convolutionFlops(findTensor(tensors, t.dx()), findTensor(tensors, t.w()), findTensor(tensors, t.dy()));
}
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::ConvolutionWrwAttributes& t) noexcept {
  return convolutionFlops(findTensor(tensors, t.x()), findTensor(tensors, t.dw()), findTensor(tensors, t.dy()));
}

// Resampling: every element of T reads one window.
inline std::optional<double> windowed(const schema::TensorAttributes* tensor, const Dims* window) noexcept {
  if (!isModelTensor(tensor, 3) || window == nullptr) return std::nullopt;
  if (window->size() != rankOf(*tensor) - 2) return std::nullopt;
  double flops = numel(*tensor);
  for (const std::int64_t w : listElements(window)) {
    if (w < 1) return std::nullopt;
    flops *= static_cast<double>(w);
  }
  return flops;
}

// Models reached through a pointer to the table (null gives no value); specialised per table here
// and in the attention header.
template <class Table>
std::optional<double> flopsOf(const TensorIndex& tensors, const Table* table) noexcept;

template <>
inline std::optional<double> flopsOf<schema::ResampleFwdAttributes>(
    const TensorIndex& tensors, const schema::ResampleFwdAttributes* table) noexcept {
  if (table == nullptr) return std::nullopt;
  return windowed(findTensor(tensors, table->y()), table->window());
}

template <>
inline std::optional<double> flopsOf<schema::ResampleBwdAttributes>(
    const TensorIndex& tensors, const schema::ResampleBwdAttributes* table) noexcept {
  if (table == nullptr) return std::nullopt;
  return windowed(findTensor(tensors, table->dy()), table->window());
}

// Grouped matrix product: each row of tokens meets one K x N expert weight.
inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::MoeGroupedMatmulAttributes& t) noexcept {
  const auto* token = floatingModelTensor(tensors, t.token(), 2);
  if (token == nullptr) return std::nullopt;
  const auto* weight = floatingModelTensor(tensors, t.weight(), 3);
  if (weight == nullptr) return std::nullopt;
  const auto* out = floatingModelTensor(tensors, t.output(), 2);
  if (out == nullptr) return std::nullopt;
  const std::int64_t k = dimFromEnd(*weight, 2);
  const std::int64_t n = dimFromEnd(*weight, 1);
  if (k != dimFromEnd(*token, 1) || n != dimFromEnd(*out, 1)) return std::nullopt;
  const std::int64_t rows = static_cast<std::int8_t>(t.mode()) == 1 ? dimFromEnd(*out, 2) : dimFromEnd(*token, 2);
  return static_cast<double>(n) * (static_cast<double>(k) * (2.0 * static_cast<double>(rows)));
}

inline std::optional<double> nodeFlops(const TensorIndex& tensors,
                                       const schema::MoeGroupedMatmulBwdAttributes& t) noexcept {
  const auto* token = floatingModelTensor(tensors, t.token(), 2);
  if (token == nullptr) return std::nullopt;
  const auto* dout = floatingModelTensor(tensors, t.doutput(), 2);
  if (dout == nullptr) return std::nullopt;
  const std::int64_t rows = dimFromEnd(*token, 2);
  if (rows != dimFromEnd(*dout, 2)) return std::nullopt;
  return static_cast<double>(dimFromEnd(*dout, 1)) *
         (static_cast<double>(dimFromEnd(*token, 1)) * (2.0 * static_cast<double>(rows)));
}

// Delta-rule recurrences (GdnAttributes, KdaAttributes) over [tokens, heads, width] tensors.
template <class Table>
std::optional<double> deltaRuleFlops(const TensorIndex& tensors, const Table& t) noexcept {
  const auto* q = floatingModelTensor(tensors, t.q(), 3);
  if (q == nullptr) return std::nullopt;
  const auto* o = floatingModelTensor(tensors, t.o(), 3);
  if (o == nullptr) return std::nullopt;
  if (rankOf(*q) != 3 || rankOf(*o) != 3 || dimAt(*q, 0) != dimAt(*o, 0)) return std::nullopt;
  return static_cast<double>(dimAt(*q, 0)) * 6.0 * static_cast<double>(dimAt(*o, 1)) *
         static_cast<double>(dimAt(*o, 2)) * static_cast<double>(dimAt(*q, 2));
}

// Bytes of all non-virtual tensors; zero dims are fine here (they add nothing).
inline std::optional<double> logicalBytes(const schema::Graph& graph) noexcept {
  const auto* tensors = graph.tensors();
  double sum = 0.0;
  if (tensors == nullptr) return sum;
  for (const auto* tensor : *tensors) {
    if (tensor->virtual_()) continue;
    const std::optional<double> bits = dataTypeBits(dataTypeOf(*tensor));
    const Dims* dims = tensor->dims();
    if (!bits || dims == nullptr) return std::nullopt;
    double elements = 1.0;
    bool empty = false;
    for (const std::int64_t d : listElements(dims)) {
      if (d < 0) return std::nullopt;
      empty = empty || d == 0;
      elements *= static_cast<double>(d);
    }
    // A zero dim after a product that overflowed to infinity would give NaN, not the 0 bytes it holds.
    if (!empty) sum += *bits * elements * 0.125;
  }
  return sum;
}

}  // namespace corvex_plugin_sdk::heuristics::detail
