// The encoder reference: one transformer encoder layer computed in plain
// 32-bit float on the host, with reproducible weights, so that a device run
// of the compiled encoder has fixed numbers to be compared with.
//
// Every operation is a single rounded float operation (the project builds
// with -ffp-contract=off and without fast-math, so no multiply-add is fused
// and nothing is reassociated) and every sum runs in ascending index order.
// Matrices are flat row-major lists: element (r, c) of a matrix with C
// columns is at r * C + c.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn_compiler/model/encoder.hpp"
#include "vorn_compiler/model/transformer.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_compiler {

// The encoder's weight matrices, row-major.
struct EncoderWeights {
  std::vector<float> wq;  // hidden x hidden
  std::vector<float> wk;  // hidden x hidden
  std::vector<float> wv;  // hidden x hidden
  std::vector<float> wo;  // hidden x hidden
  std::vector<float> w1;  // hidden x feed_forward
  std::vector<float> w2;  // feed_forward x hidden

  bool operator==(const EncoderWeights&) const = default;

  // Reproducible weights from the configuration alone: the matrix with R
  // rows and seed s holds (m - 50) / sqrt(50 R) at flat index i, with
  // m = (17 i + 31 s) mod 101 (seeds 1 to 6 for wq, wk, wv, wo, w1, w2).
  // A configuration whose matrices could not be held in memory at all (a
  // size that overflows) throws std::length_error, as std::vector does for
  // such sizes.
  [[nodiscard]] static EncoderWeights deterministic(const EncoderConfig& config);
};

// One encoder layer: layer norm, multi-head scaled dot-product attention
// with output projection and residual, a second layer norm, and a GELU
// feed-forward block with residual. `input` is sequence x hidden, one row per
// token; the result has the same shape. A `hidden` that is not a multiple of
// `heads` is accepted: the context columns past heads * (hidden / heads)
// stay 0.
//
// Errors (all CompileError::Graph): "encoder input size mismatch" when the
// input does not hold sequence x hidden values; a `heads` of 0; a weight
// matrix shorter than its shape; and sizes that overflow.
[[nodiscard]] Result<std::vector<float>> encoder_reference(EncoderConfig config, std::span<const float> input,
                                                           const EncoderWeights& weights);

// A stack of encoder layers (model/transformer.hpp): each layer in turn on
// the previous layer's output, every operation in float32 one at a time in
// the encoder reference's order. With the plain configuration each layer is
// exactly `encoder_reference` with that layer's weights.
//
// One layer on x (S x H), with P(y, w, b) = matmul(y, w) and then, when the
// configuration has projection biases, P(r, c) + b(c) (one addition per
// element, after the whole product); N(y) = layer_norm(y, S, H, norm_epsilon)
// and then, when norm_affine, (N(r, c) * gain(c)) + bias(c), a multiplication
// and an addition; F(y) = P(act(P(y, w1, b1)), w2, b2) with act applied to
// every element; A(y) = P(context, wo, bo) where q, k, v = P(y, wq, bq),
// P(y, wk, bk), P(y, wv, bv) and context is the encoder reference's attention
// (scores summed over the head columns in ascending order, divided by
// sqrt(H / heads), softmax_rows, context summed over keys in ascending order):
//   norm_first:  r = x + A(N1(x));   output = r + F(N2(r))
//   post-norm:   r = N1(x + A(x));   output = N2(r + F(r))
// where every + of two matrices is one addition per element, the left
// operand as written first. The activations: GeluTanh is gelu(), GeluErf is
// gelu_erf(), Relu is relu().
//
// Errors (all CompileError::Graph): an input that does not hold sequence x
// hidden values; `layers` 0; `heads` 0; an activation outside the
// enumeration; a norm_epsilon that is negative or not finite; a weight list
// whose length is not the configuration's layer count; a weight that does not
// hold exactly its shape's values, or holds values where the configuration
// leaves it out (projection_bias or norm_affine off). Each message names the
// layer and the weight.
[[nodiscard]] Result<std::vector<float>> transformer_reference(const TransformerConfig& config,
                                                               std::span<const float> input,
                                                               std::span<const TransformerLayerWeights> weights);

// Building blocks. Their sizes are the caller's contract: a list shorter than
// its shape is an invariant violation (VORN_ASSERT), never an out-of-bounds
// access. encoder_reference checks every size before it calls them.

// Normalises each of `rows` rows of `columns` values to mean 0 and variance
// 1 (no learned gain or bias). The result has the length of `values`; values
// past rows x columns give 0.
[[nodiscard]] std::vector<float> layer_norm(std::span<const float> values, std::uint64_t rows, std::uint64_t columns,
                                            float epsilon);

// left (rows x inner) times right (inner x columns): a new rows x columns list.
[[nodiscard]] std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::uint64_t rows,
                                        std::uint64_t inner, std::uint64_t columns);

// Softmax of each of `rows` rows of `columns` values, in place. The row
// maximum is subtracted first; a NaN never becomes the maximum.
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns);

// The tanh approximation of GELU.
[[nodiscard]] float gelu(float x);

// The exact GELU in the order PyTorch's ONNX export computes it:
// ((x * (erf(x / 1.4142135) + 1)) * 0.5), each operation one rounded float
// operation, erf the C library's float erf.
[[nodiscard]] float gelu_erf(float x);

// x when x is not below 0, else 0: a NaN stays NaN and -0 stays -0.
[[nodiscard]] float relu(float x);

}  // namespace vorn_compiler

template <>
struct fmt::formatter<vorn_compiler::EncoderWeights> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_compiler::EncoderWeights& weights, fmt::format_context& ctx) const;
};
