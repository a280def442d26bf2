/*
 * Builds reproducible transformer weights for every layer from the config's sizes, using the
 * reference code's deterministic matrix and vector generators with seeds derived from the layer
 * index. deterministic_weights calls TransformerLayerWeights::deterministic once per layer in
 * order, so element i of the result belongs to layer i. Bias and normalisation vectors are filled
 * only when the config enables them and otherwise keep their default values.
 */
#include "vorn_compiler/model/transformer.hpp"

#include <cstdint>

#include "reference/deterministic.hpp"

namespace vorn_compiler {

TransformerLayerWeights TransformerLayerWeights::deterministic(const TransformerConfig& config, std::uint16_t layer) {
  using reference_detail::deterministic_matrix;
  using reference_detail::deterministic_vector;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const std::uint64_t l = layer;
  // Each layer takes six consecutive matrix seeds, from 6l+1 to 6l+6. Layer 0 uses 1 to 6 and
  // layer 1 uses 7 to 12.
  const std::uint64_t matrix_seed = 6 * l;
  TransformerLayerWeights weights;
  weights.wq = deterministic_matrix(h, h, matrix_seed + 1);
  weights.wk = deterministic_matrix(h, h, matrix_seed + 2);
  weights.wv = deterministic_matrix(h, h, matrix_seed + 3);
  weights.wo = deterministic_matrix(h, h, matrix_seed + 4);
  weights.w1 = deterministic_matrix(h, f, matrix_seed + 5);
  weights.w2 = deterministic_matrix(f, h, matrix_seed + 6);
  // Vector j (0 to 9, in the order below) has seed 7 + j + 10 x layer.
  const std::uint64_t vector_seed = 7 + 10 * l;
  const auto bias = [&](std::uint64_t count, std::uint64_t j) {
    return deterministic_vector(count, vector_seed + j, 0.0f, 1000.0f);
  };
  const auto gain = [&](std::uint64_t count, std::uint64_t j) {
    return deterministic_vector(count, vector_seed + j, 1.0f, 500.0f);
  };
  // The ordinal j is fixed even when a group is switched off. For example, for layer 2 the
  // vector_seed is 27, so norm1_gain always gets seed 33, whether or not projection biases are
  // generated.
  if (config.projection_bias) {
    weights.bq = bias(h, 0);
    weights.bk = bias(h, 1);
    weights.bv = bias(h, 2);
    weights.bo = bias(h, 3);
    weights.b1 = bias(f, 4);
    weights.b2 = bias(h, 5);
  }
  if (config.norm_affine) {
    weights.norm1_gain = gain(h, 6);
    weights.norm1_bias = bias(h, 7);
    weights.norm2_gain = gain(h, 8);
    weights.norm2_bias = bias(h, 9);
  }
  return weights;
}

TransformerWeights deterministic_weights(const TransformerConfig& config) {
  TransformerWeights weights;
  // Reserving up front means the loop makes exactly config.layers push_backs without reallocating.
  weights.reserve(config.layers);
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    weights.push_back(TransformerLayerWeights::deterministic(config, layer));
  }
  return weights;
}

}  // namespace vorn_compiler
