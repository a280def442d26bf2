/*
 * Provides double-precision references for checking float results: a matrix product, a GELU MLP
 * and per-head softmax attention. It also supplies a float GELU, an error summary that compares a
 * float result with a reference, and a deterministic seeded matrix generator.
 */
#include "vorn_emulator/mathematics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn_emulator {

namespace {

// Widens each float to double so references accumulate without float rounding.
[[nodiscard]] ExactMatrix exact(const Matrix& matrix) {
  return {matrix.rows, matrix.columns, std::vector<double>(matrix.values.begin(), matrix.values.end())};
}

// The i-k-j loop order walks rows of right and of the zeroed result contiguously. left.columns is
// expected to equal right.rows.
[[nodiscard]] ExactMatrix multiply(const ExactMatrix& left, const ExactMatrix& right) {
  ExactMatrix result{left.rows, right.columns, std::vector<double>(std::size_t{left.rows} * right.columns)};
  for (std::size_t i = 0; i < left.rows; ++i) {
    double* row = result.values.data() + i * right.columns;
    for (std::size_t k = 0; k < left.columns; ++k) {
      const double a = left.values[i * left.columns + k];
      const double* b = right.values.data() + k * right.columns;
      for (std::size_t j = 0; j < right.columns; ++j) row[j] += a * b[j];
    }
  }
  return result;
}

// SplitMix64: a small generator whose output is fixed by its definition.
[[nodiscard]] std::uint64_t next_random(std::uint64_t& state) noexcept {
  // The state advances by a fixed increment on every call, so a seed fixes the whole output
  // sequence.
  state += 0x9e3779b97f4a7c15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

ExactMatrix exact_product(const Matrix& left, const Matrix& right) { return multiply(exact(left), exact(right)); }

// Evaluated in float, one step at a time, using the same formula as exact_gelu, so comparing the
// two measures float rounding only; gelu(0) is 0.
float gelu(float x) {
  const float cube = x * x * x;
  const float cubic_term = 0.044715f * cube;
  const float argument = 0.7978846f * (x + cubic_term);
  return (0.5f * x) * (1.0f + std::tanh(argument));
}

double exact_gelu(double x) { return (0.5 * x) * (1.0 + std::tanh(0.7978846 * (x + 0.044715 * x * x * x))); }

// Every layer, the last one included, is a product followed by GELU. With no weights the result is
// the input widened to double.
ExactMatrix exact_mlp(const Matrix& input, std::span<const Matrix> weights) {
  ExactMatrix activations = exact(input);
  for (const Matrix& layer : weights) {
    activations = multiply(activations, exact(layer));
    for (double& value : activations.values) value = exact_gelu(value);
  }
  return activations;
}

ExactMatrix exact_attention(const Matrix& q, const Matrix& k, const Matrix& v, std::uint32_t batch,
                            std::uint32_t heads) {
  // Rows are split into batch blocks of sequence rows and columns into heads slices; the integer
  // divisions drop any remainder. For q of 8x6 with batch 2 and heads 3, the sequence is 4, the
  // head dimension 2 and the scale 1/sqrt(2).
  const std::uint32_t sequence = q.rows / batch;
  const std::uint32_t head_dimension = q.columns / heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_dimension));
  ExactMatrix output{q.rows, q.columns, std::vector<double>(q.values.size())};
  std::vector<double> weights(sequence);
  for (std::uint32_t b = 0; b < batch; ++b) {
    for (std::uint32_t h = 0; h < heads; ++h) {
      const std::uint32_t column = h * head_dimension;
      for (std::uint32_t i = 0; i < sequence; ++i) {
        const std::uint32_t query_row = b * sequence + i;
        // Subtracting the maximum before exp keeps every weight in (0, 1] and the sum at least 1.
        double maximum = -std::numeric_limits<double>::infinity();
        for (std::uint32_t j = 0; j < sequence; ++j) {
          double score = 0;
          for (std::uint32_t d = 0; d < head_dimension; ++d) {
            score += double{q.at(query_row, column + d)} * double{k.at(b * sequence + j, column + d)};
          }
          weights[j] = score * scale;
          maximum = std::max(maximum, weights[j]);
        }
        double sum = 0;
        for (double& weight : weights) {
          weight = std::exp(weight - maximum);
          sum += weight;
        }
        // Every query attends to all keys of its own batch with no mask; output starts at zero and
        // accumulates the weighted values.
        for (std::uint32_t j = 0; j < sequence; ++j) {
          for (std::uint32_t d = 0; d < head_dimension; ++d) {
            output.values[std::size_t{query_row} * q.columns + column + d] +=
                weights[j] / sum * double{v.at(b * sequence + j, column + d)};
          }
        }
      }
    }
  }
  return output;
}

// Returns the largest absolute difference and that difference divided by the largest expected
// magnitude: a difference of 0.02 against a peak of 4 gives 0.005. A shape mismatch or any
// non-finite difference returns infinity for both.
ErrorBounds compare(const Matrix& actual, const ExactMatrix& expected) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  if (actual.rows != expected.rows || actual.columns != expected.columns ||
      actual.values.size() != expected.values.size()) {
    return {infinity, infinity};
  }
  double largest_difference = 0;
  double largest_magnitude = 0;
  for (std::size_t i = 0; i < actual.values.size(); ++i) {
    const double difference = std::abs(double{actual.values[i]} - expected.values[i]);
    if (!std::isfinite(difference)) return {infinity, infinity};
    largest_difference = std::max(largest_difference, difference);
    largest_magnitude = std::max(largest_magnitude, std::abs(expected.values[i]));
  }
  // With an all-zero expected matrix the relative error is 0 when the match is exact and infinity
  // otherwise.
  const double relative =
      largest_magnitude > 0 ? largest_difference / largest_magnitude : (largest_difference > 0 ? infinity : 0.0);
  return {largest_difference, relative};
}

// The same rows, columns and seed always produce the same matrix.
Matrix seeded_matrix(std::uint32_t rows, std::uint32_t columns, std::uint64_t seed) {
  Matrix matrix = Matrix::zeros(rows, columns);
  std::uint64_t state = seed;
  for (float& value : matrix.values) {
    // 24 random bits give a float in [0, 1) exactly; scaled to [-1, 1).
    const auto bits = static_cast<std::uint32_t>(next_random(state) >> 40);
    value = static_cast<float>(bits) * 0x1.0p-23f - 1.0f;
  }
  return matrix;
}

}  // namespace vorn_emulator
