// Mathematics of the emulator: the float functions its kernels compute with,
// and the plain mathematics that the emulated board's results are held
// against (the matrix product, the MLP and attention computed in double
// precision straight from their definitions, the largest errors of a result
// against them, and seeded operands).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn_emulator/matrix.hpp"

namespace vorn_emulator {

// A row-major matrix of doubles, the exact-as-possible counterpart of Matrix.
struct ExactMatrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<double> values;
  bool operator==(const ExactMatrix&) const = default;
};

// left x right.
[[nodiscard]] ExactMatrix exact_product(const Matrix& left, const Matrix& right);

// The tanh approximation of GeLU in float, as the GeLU kernels compute it:
// (0.5 x) (1 + tanh(0.7978846 (x + 0.044715 x^3))), one rounding per
// operation, in that order. It gives the encoder reference's gelu bit for bit.
[[nodiscard]] float gelu(float x);

// The same approximation evaluated in double.
[[nodiscard]] double exact_gelu(double x);

// gelu(... gelu(gelu(input x weights[0]) x weights[1]) ...).
[[nodiscard]] ExactMatrix exact_mlp(const Matrix& input, std::span<const Matrix> weights);

// softmax(q_h k_h^T / sqrt(head_dimension)) v_h for every batch and head h,
// in the layout of run_attention: batch x sequence rows, head h in columns
// h * (hidden / heads) onward.
[[nodiscard]] ExactMatrix exact_attention(const Matrix& q, const Matrix& k, const Matrix& v, std::uint32_t batch,
                                          std::uint32_t heads);

// The largest errors of `actual` against `expected`: the largest absolute
// difference of one element, and that difference relative to the largest
// magnitude of `expected` (a norm-wise relative error, which stays meaningful
// where single expected values are near 0). Infinite when the shapes differ
// or an element is not finite.
struct ErrorBounds {
  double largest_absolute = 0;
  double largest_relative = 0;
  bool operator==(const ErrorBounds&) const = default;
};
[[nodiscard]] ErrorBounds compare(const Matrix& actual, const ExactMatrix& expected);

// rows x columns values drawn uniformly from [-1, 1) by a generator seeded
// with `seed`; the same seed gives the same values on every machine.
[[nodiscard]] Matrix seeded_matrix(std::uint32_t rows, std::uint32_t columns, std::uint64_t seed);

}  // namespace vorn_emulator
