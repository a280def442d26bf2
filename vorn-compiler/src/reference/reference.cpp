/*
 * Computes float reference outputs for one encoder block and for a stack of configurable
 * transformer layers, and builds reproducible weights for the encoder. encoder_reference checks
 * the input and weight sizes, then runs a fixed pre-norm block: layer_norm, the Q/K/V projections,
 * attention_context, the output projection and a residual, then a second layer_norm, a tanh-GELU
 * feed-forward and a second residual. transformer_reference checks the whole configuration and
 * every layer's weights before any arithmetic, then passes the values through transformer_layer
 * once per layer. transformer_layer chooses norm-first or norm-after order and adds optional
 * biases and norm gains. All matrices are row-major, and the shared helpers assert that their
 * spans hold at least rows x columns values.
 */
#include "vorn_compiler/reference/reference.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string_view>

#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"

#include "reference/deterministic.hpp"

namespace vorn_compiler {

namespace {

using vorn_support::checked_mul;

// Number of values in a rows x columns matrix, or nullopt when that does not
// fit in 64 bits.
std::optional<std::uint64_t> matrix_size(std::uint64_t rows, std::uint64_t columns) {
  return checked_mul(rows, columns);
}

// A weight matrix must hold at least rows x columns values; the reference
// reads only those.
Result<void> check_weight(std::string_view name, const std::vector<float>& values, std::uint64_t rows,
                          std::uint64_t columns) {
  const auto needed = matrix_size(rows, columns);
  if (!needed) return graph_error(fmt::format("encoder weight {:?} size overflows", name));
  // Only a short vector fails; longer ones pass. For example, h = 4 needs 16 values for wq, so 20
  // values are accepted and 12 are rejected.
  if (values.size() < *needed) {
    return graph_error(fmt::format("encoder weight {:?} holds {} values, needs {}", name, values.size(), *needed));
  }
  return {};
}

}  // namespace

namespace reference_detail {

// Worked example: rows 2 and seed 1 give a divisor of sqrt(100) = 10 and a starting m of 31. The
// values are then -1.9, then -0.2 (m 48), then 1.5 (m 65), and so on. Because 101 is prime and 17
// is not a multiple of it, the pattern repeats only every 101 values.
std::vector<float> deterministic_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t seed) {
  const auto count = matrix_size(rows, columns);
  if (!count) throw std::length_error("deterministic encoder weight size overflows");
  // An empty matrix returns here, before 50 x rows is formed. So columns 0 with a huge row count
  // yields {} instead of throwing on the scale overflow.
  if (*count == 0) return {};
  const auto scale_squared = checked_mul<std::uint64_t>(50, rows);
  if (!scale_squared) throw std::length_error("deterministic encoder weight size overflows");
  // The divisor depends only on the row count. So w2, which is f x h, is scaled by sqrt(50 f)
  // while the h x h matrices use sqrt(50 h).
  const float divisor = std::sqrt(static_cast<float>(*scale_squared));

  std::vector<float> values(*count);
  // m = (17 i + 31 s) mod 101, stepped by 17 per index so that no product
  // can overflow however long the matrix is.
  std::uint64_t m = (seed % 101) * 31 % 101;
  for (std::uint64_t i = 0; i < *count; ++i) {
    values[i] = (static_cast<float>(m) - 50.0f) / divisor;
    m = (m + 17) % 101;
  }
  return values;
}

// No overflow check is needed here, because count is a single size handed straight to std::vector.
// Example: seed 2 starts at m = 62, so with centre 1 and divisor 100 the first value is 1 + 12/100
// = 1.12.
std::vector<float> deterministic_vector(std::uint64_t count, std::uint64_t seed, float centre, float divisor) {
  std::vector<float> values(count);
  std::uint64_t m = (seed % 101) * 31 % 101;
  for (std::uint64_t i = 0; i < count; ++i) {
    values[i] = centre + (static_cast<float>(m) - 50.0f) / divisor;
    m = (m + 17) % 101;
  }
  return values;
}

}  // namespace reference_detail

// Each matrix gets its own seed, 1 through 6, so each starts at a different point of the m
// sequence. Any size overflow escapes as std::length_error from deterministic_matrix.
EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  using reference_detail::deterministic_matrix;
  return EncoderWeights{
      .wq = deterministic_matrix(h, h, 1),
      .wk = deterministic_matrix(h, h, 2),
      .wv = deterministic_matrix(h, h, 3),
      .wo = deterministic_matrix(h, h, 4),
      .w1 = deterministic_matrix(h, f, 5),
      .w2 = deterministic_matrix(f, h, 6),
  };
}

// Normalises each row to mean 0 and variance 1 over its columns, using two passes: first the mean,
// then the population variance (divided by columns, not columns - 1). Each deviation is then
// multiplied by 1/sqrt(variance + epsilon). Example: the row [1, 3] has mean 2 and variance 1, so
// it becomes about [-1, 1]. The output is as long as values, and entries past rows x columns stay
// 0.
std::vector<float> layer_norm(std::span<const float> values, std::uint64_t rows, std::uint64_t columns, float epsilon) {
  const auto count = matrix_size(rows, columns);
  VORN_ASSERT(count && *count <= values.size(), "layer_norm values shorter than rows x columns");
  std::vector<float> output(values.size(), 0.0f);
  // With no columns there is nothing to write, and the width would be 0, which would make mean
  // 0/0.
  if (columns == 0) return output;
  const float width = static_cast<float>(columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t base = r * columns;
    float sum = 0.0f;
    for (std::uint64_t c = 0; c < columns; ++c) sum += values[base + c];
    const float mean = sum / width;
    float squares = 0.0f;
    for (std::uint64_t c = 0; c < columns; ++c) {
      const float deviation = values[base + c] - mean;
      squares += deviation * deviation;
    }
    const float variance = squares / width;
    const float root = std::sqrt(variance + epsilon);
    const float scale = 1.0f / root;
    for (std::uint64_t c = 0; c < columns; ++c) output[base + c] = (values[base + c] - mean) * scale;
  }
  return output;
}

// Each output entry is a dot product accumulated from 0 with k ascending, with one multiply and
// one add per step. Example: [1, 2] times the column [3, 4] gives 3 + 8 = 11.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::uint64_t rows,
                          std::uint64_t inner, std::uint64_t columns) {
  const auto left_count = matrix_size(rows, inner);
  const auto right_count = matrix_size(inner, columns);
  const auto output_count = matrix_size(rows, columns);
  VORN_ASSERT(left_count && *left_count <= left.size(), "matmul left operand shorter than rows x inner");
  VORN_ASSERT(right_count && *right_count <= right.size(), "matmul right operand shorter than inner x columns");
  // The output size is checked on its own, because rows x columns can overflow even when both
  // operands fit, for example when inner is 0.
  VORN_ASSERT(output_count.has_value(), "matmul output size overflows");
  std::vector<float> output(*output_count, 0.0f);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      float sum = 0.0f;
      for (std::uint64_t k = 0; k < inner; ++k) {
        const float product = left[r * inner + k] * right[k * columns + c];
        sum += product;
      }
      output[r * columns + c] = sum;
    }
  }
  return output;
}

// Works in place, one row at a time. The row maximum is subtracted before exp, so every exponent
// is at most 0; then each entry is divided by the row's sum. Example: [1, 1] becomes [0.5, 0.5].
// With columns 0, each row is an empty subspan and stays untouched.
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
  const auto count = matrix_size(rows, columns);
  VORN_ASSERT(count && *count <= values.size(), "softmax_rows values shorter than rows x columns");
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto row = values.subspan(r * columns, columns);
    float maximum = -std::numeric_limits<float>::infinity();
    for (const float value : row) {
      if (value > maximum) maximum = value;
    }
    float sum = 0.0f;
    for (float& value : row) {
      value = std::exp(value - maximum);
      sum += value;
    }
    for (float& value : row) value = value / sum;
  }
}

// The tanh form of GELU, computed one float operation per line in the order written. gelu(0) is 0.
float gelu(float x) {
  const float cube = x * x * x;
  const float cubic_term = 0.044715f * cube;
  const float argument = 0.7978846f * (x + cubic_term);
  return (0.5f * x) * (1.0f + std::tanh(argument));
}

// The erf form of GELU, dividing x by sqrt(2) before erf. gelu_erf(0) is 0.
float gelu_erf(float x) {
  const float scaled = x / 1.4142135f;
  const float erf_plus_one = std::erf(scaled) + 1.0f;
  return (x * erf_plus_one) * 0.5f;
}

// NaN and -0.0 both fail the < 0 test, so they come back unchanged.
float relu(float x) { return x < 0.0f ? 0.0f : x; }

namespace {

// Multi-head scaled dot-product attention of the S x H projections q, k, v:
// the S x H context, with the columns past heads * (H / heads) left 0.
Result<std::vector<float>> attention_context(std::span<const float> q, std::span<const float> k,
                                             std::span<const float> v, std::uint64_t s, std::uint64_t h,
                                             std::uint64_t heads, std::string_view owner) {
  // Head n uses columns [n * head_size, (n + 1) * head_size) of q, k and v, and writes the same
  // columns of context. Example: h = 10 and heads = 3 give head_size 3, so column 9 is never
  // written and stays 0.
  const auto count = matrix_size(s, h);
  VORN_ASSERT(count && *count <= q.size() && *count <= k.size() && *count <= v.size() && heads > 0,
              "attention operands shorter than sequence x hidden");
  std::vector<float> context(*count, 0.0f);
  const std::uint64_t head_size = h / heads;
  // With more heads than columns the head size is 0: no context column is
  // written, so the (undefined) score matrices are not built at all.
  if (head_size == 0) return context;
  const auto score_count = matrix_size(s, s);
  // s x s can overflow even when s x h fit, for example when h is small and the sequence is long.
  if (!score_count) return graph_error(fmt::format("{} attention score size overflows", owner));
  const float score_divisor = std::sqrt(static_cast<float>(head_size));
  // A single S x S score buffer serves every head. Each pass overwrites every entry before
  // softmax_rows reads it.
  std::vector<float> scores(*score_count);
  for (std::uint64_t head = 0; head < heads; ++head) {
    const std::uint64_t offset = head * head_size;
    for (std::uint64_t row = 0; row < s; ++row) {
      for (std::uint64_t column = 0; column < s; ++column) {
        float sum = 0.0f;
        for (std::uint64_t i = 0; i < head_size; ++i) {
          const float product = q[row * h + offset + i] * k[column * h + offset + i];
          sum += product;
        }
        // Scores are scaled by 1/sqrt(head_size) before the softmax over each query row.
        scores[row * s + column] = sum / score_divisor;
      }
    }
    softmax_rows(scores, s, s);
    for (std::uint64_t row = 0; row < s; ++row) {
      for (std::uint64_t i = 0; i < head_size; ++i) {
        float sum = 0.0f;
        for (std::uint64_t column = 0; column < s; ++column) {
          const float product = scores[row * s + column] * v[column * h + offset + i];
          sum += product;
        }
        context[row * h + offset + i] = sum;
      }
    }
  }
  return context;
}

}  // namespace

Result<std::vector<float>> encoder_reference(EncoderConfig config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;

  const auto input_count = matrix_size(s, h);
  // The input must be exactly s x h values, unlike the weights, which may be longer.
  if (!input_count || *input_count != input.size()) return graph_error("encoder input size mismatch");
  // Without this the head size would divide by zero.
  if (config.heads == 0) return graph_error("encoder heads must be at least 1");
  VORN_TRY_VOID(check_weight("wq", weights.wq, h, h));
  VORN_TRY_VOID(check_weight("wk", weights.wk, h, h));
  VORN_TRY_VOID(check_weight("wv", weights.wv, h, h));
  VORN_TRY_VOID(check_weight("wo", weights.wo, h, h));
  VORN_TRY_VOID(check_weight("w1", weights.w1, h, f));
  VORN_TRY_VOID(check_weight("w2", weights.w2, f, h));
  // The feed-forward activations are s x f. That overflow is reported here as a graph_error
  // instead of reaching matmul's assertion.
  if (!matrix_size(s, f)) return graph_error("encoder feed-forward size overflows");

  // The encoder uses a fixed epsilon, unlike transformer_layer, which takes it from the
  // configuration.
  const float epsilon = 1e-5f;
  const std::vector<float> norm1 = layer_norm(input, s, h, epsilon);
  const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);
  VORN_TRY(const std::vector<float> context, attention_context(q, k, v, s, h, config.heads, "encoder"));

  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  std::vector<float> residual1(*input_count);
  // residual1 = input + attention output. It feeds both the second norm and the final sum.
  for (std::uint64_t i = 0; i < *input_count; ++i) residual1[i] = input[i] + projected[i];

  const std::vector<float> norm2 = layer_norm(residual1, s, h, epsilon);
  std::vector<float> hidden = matmul(norm2, weights.w1, s, h, f);
  for (float& value : hidden) value = gelu(value);
  const std::vector<float> down = matmul(hidden, weights.w2, s, f, h);

  std::vector<float> output(*input_count);
  for (std::uint64_t i = 0; i < *input_count; ++i) output[i] = residual1[i] + down[i];
  return output;
}

namespace {

// One weight of a stack layer: exactly `count` values when the configuration
// has it, none otherwise.
Result<void> check_layer_weight(std::uint64_t layer, std::string_view name, const std::vector<float>& values,
                                std::uint64_t count, bool present, std::string_view option) {
  // Sizes must match exactly here, whereas check_weight accepts longer vectors. A weight whose
  // option is off must be empty. For example, bq with 3 values while projection_bias is off fails,
  // and the error names projection_bias.
  if (present && values.size() != count) {
    return graph_error(
        fmt::format("transformer layer {} weight {:?} holds {} values, needs {}", layer, name, values.size(), count));
  }
  if (!present && !values.empty()) {
    return graph_error(fmt::format("transformer layer {} weight {:?} holds {} values, but {} is off", layer, name,
                                   values.size(), option));
  }
  return {};
}

// Checks the sixteen weights in table order and returns the first mismatch. Matrices are always
// required; biases follow projection_bias and norm parameters follow norm_affine. b1 is f long,
// because it is added to the h x f projection; every other bias is h long.
Result<void> check_layer(const TransformerConfig& config, std::uint64_t layer, const TransformerLayerWeights& w) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const bool bias = config.projection_bias;
  const bool affine = config.norm_affine;
  const struct {
    std::string_view name;
    const std::vector<float>& values;
    std::uint64_t count;
    bool present;
    std::string_view option;
  } expected[] = {
      {"wq", w.wq, h * h, true, ""},
      {"wk", w.wk, h * h, true, ""},
      {"wv", w.wv, h * h, true, ""},
      {"wo", w.wo, h * h, true, ""},
      {"w1", w.w1, h * f, true, ""},
      {"w2", w.w2, f * h, true, ""},
      {"bq", w.bq, h, bias, "projection_bias"},
      {"bk", w.bk, h, bias, "projection_bias"},
      {"bv", w.bv, h, bias, "projection_bias"},
      {"bo", w.bo, h, bias, "projection_bias"},
      {"b1", w.b1, f, bias, "projection_bias"},
      {"b2", w.b2, h, bias, "projection_bias"},
      {"norm1_gain", w.norm1_gain, h, affine, "norm_affine"},
      {"norm1_bias", w.norm1_bias, h, affine, "norm_affine"},
      {"norm2_gain", w.norm2_gain, h, affine, "norm_affine"},
      {"norm2_bias", w.norm2_bias, h, affine, "norm_affine"},
  };
  for (const auto& e : expected)
    VORN_TRY_VOID(check_layer_weight(layer, e.name, e.values, e.count, e.present, e.option));
  return {};
}

// values (rows x columns) + bias, one addition per element; no bias leaves
// the values as they are.
void add_bias(std::vector<float>& values, std::span<const float> bias, std::uint64_t rows, std::uint64_t columns) {
  // When a bias is present it must hold at least columns values; check_layer ensures b1 has f and
  // the others have h.
  if (bias.empty()) return;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) values[r * columns + c] = values[r * columns + c] + bias[c];
  }
}

// layer_norm, then (when the layer has them) times the gain and plus the
// bias of each column: ((v - mean) * scale) * gain + bias.
std::vector<float> normalise(std::span<const float> values, std::uint64_t rows, std::uint64_t columns, float epsilon,
                             std::span<const float> gain, std::span<const float> bias) {
  std::vector<float> output = layer_norm(values, rows, columns, epsilon);
  // Testing gain alone is enough: check_layer ties gain and bias to norm_affine, so both are
  // present or both are empty.
  if (gain.empty()) return output;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      const float scaled = output[r * columns + c] * gain[c];
      output[r * columns + c] = scaled + bias[c];
    }
  }
  return output;
}

// transformer_reference rejects any other activation value before a layer runs. invariant_failed
// after the switch covers values outside the three cases.
float activate(Activation activation, float x) {
  switch (activation) {
    case Activation::GeluTanh: return gelu(x);
    case Activation::GeluErf: return gelu_erf(x);
    case Activation::Relu: return relu(x);
  }
  vorn_support::invariant_failed("activation", "activation out of range", std::source_location::current());
}

// A row-major projection with its bias: x (rows x inner) w + b.
std::vector<float> project(std::span<const float> x, std::span<const float> w, std::span<const float> b,
                           std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
  // With projection_bias off, b is empty and add_bias leaves the product as is.
  std::vector<float> y = matmul(x, w, rows, inner, columns);
  add_bias(y, b, rows, columns);
  return y;
}

std::vector<float> add(std::span<const float> a, std::span<const float> b) {
  // The length comes from a. Every caller passes two s x h vectors.
  std::vector<float> sum(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) sum[i] = a[i] + b[i];
  return sum;
}

Result<std::vector<float>> transformer_layer(const TransformerConfig& config, std::span<const float> x,
                                             const TransformerLayerWeights& w) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const float epsilon = config.norm_epsilon;

  // attention(y) with its output projection.
  const auto attention = [&](std::span<const float> y) -> Result<std::vector<float>> {
    const std::vector<float> q = project(y, w.wq, w.bq, s, h, h);
    const std::vector<float> k = project(y, w.wk, w.bk, s, h, h);
    const std::vector<float> v = project(y, w.wv, w.bv, s, h, h);
    VORN_TRY(const std::vector<float> context, attention_context(q, k, v, s, h, config.heads, "transformer"));
    return project(context, w.wo, w.bo, s, h, h);
  };
  const auto feed_forward = [&](std::span<const float> y) {
    std::vector<float> inner = project(y, w.w1, w.b1, s, h, f);
    for (float& value : inner) value = activate(config.activation, value);
    return project(inner, w.w2, w.b2, s, f, h);
  };

  // Norm-first: x + attention(norm1(x)), then residual + feed_forward(norm2(residual)). The
  // residual path carries the unnormalised values.
  if (config.norm_first) {
    const std::vector<float> norm1 = normalise(x, s, h, epsilon, w.norm1_gain, w.norm1_bias);
    VORN_TRY(const std::vector<float> attended, attention(norm1));
    const std::vector<float> residual = add(x, attended);
    const std::vector<float> norm2 = normalise(residual, s, h, epsilon, w.norm2_gain, w.norm2_bias);
    return add(residual, feed_forward(norm2));
  }
  // Norm-after: residual = norm1(x + attention(x)), then norm2(residual + feed_forward(residual)).
  // Here each sum is normalised.
  VORN_TRY(const std::vector<float> attended, attention(x));
  const std::vector<float> residual = normalise(add(x, attended), s, h, epsilon, w.norm1_gain, w.norm1_bias);
  return normalise(add(residual, feed_forward(residual)), s, h, epsilon, w.norm2_gain, w.norm2_bias);
}

}  // namespace

Result<std::vector<float>> transformer_reference(const TransformerConfig& config, std::span<const float> input,
                                                 std::span<const TransformerLayerWeights> weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  // The input must be exactly sequence x hidden values.
  if (input.size() != s * h) {
    return graph_error(fmt::format("transformer input holds {} values, needs sequence {} x hidden {} = {}",
                                   input.size(), s, h, s * h));
  }
  if (config.layers == 0) return graph_error("transformer layers must be at least 1");
  if (config.heads == 0) return graph_error("transformer heads must be at least 1");
  // This rejects an out-of-range enum value while it can still be a graph_error, instead of
  // reaching the invariant failure in activate.
  if (config.activation != Activation::GeluTanh && config.activation != Activation::GeluErf &&
      config.activation != Activation::Relu) {
    return graph_error(fmt::format("transformer activation {} is not one of GeluTanh, GeluErf, Relu",
                                   static_cast<unsigned>(config.activation)));
  }
  if (!std::isfinite(config.norm_epsilon) || config.norm_epsilon < 0.0f) {
    return graph_error(fmt::format("transformer norm_epsilon {} must be finite and at least 0", config.norm_epsilon));
  }
  if (weights.size() != config.layers) {
    return graph_error(
        fmt::format("transformer weights hold {} layers, the configuration has {}", weights.size(), config.layers));
  }
  // Every layer is checked before any is run, so a bad last layer fails without any arithmetic
  // being done.
  for (std::uint64_t layer = 0; layer < weights.size(); ++layer)
    VORN_TRY_VOID(check_layer(config, layer, weights[layer]));

  std::vector<float> values(input.begin(), input.end());
  for (const TransformerLayerWeights& layer : weights) {
    // Each layer's output replaces values and becomes the next layer's input. The first failing
    // layer's error is returned.
    VORN_TRY(values, transformer_layer(config, values, layer));
  }
  return values;
}

}  // namespace vorn_compiler

// Prints the six matrices as ranges, in the same order as the struct's fields.
fmt::format_context::iterator fmt::formatter<vorn_compiler::EncoderWeights>::format(
    const vorn_compiler::EncoderWeights& w, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "EncoderWeights {{ wq: {}, wk: {}, wv: {}, wo: {}, w1: {}, w2: {} }}", w.wq, w.wk,
                        w.wv, w.wo, w.w1, w.w2);
}
