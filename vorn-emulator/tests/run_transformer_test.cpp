#include <gtest/gtest.h>

#include <bit>

#include "vorn_compiler/reference.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::TransformerConfig;
using vorn_compiler::TransformerLayerWeights;

struct StackCase {
  const char* name;
  TransformerConfig config;
};

TransformerConfig stack(std::uint16_t layers, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                        std::uint16_t feed_forward, std::uint16_t tiles) {
  TransformerConfig config;
  config.layers = layers;
  config.sequence = sequence;
  config.hidden = hidden;
  config.heads = heads;
  config.feed_forward = feed_forward;
  config.tile_count = tiles;
  return config;
}

std::vector<TransformerLayerWeights> layer_weights(const TransformerConfig& config) {
  std::vector<TransformerLayerWeights> layers;
  const auto w = vorn_compiler::EncoderWeights::deterministic(config.encoder());
  for (std::uint16_t l = 0; l < config.layers; ++l) {
    TransformerLayerWeights layer;
    layer.wq = w.wq;
    layer.wk = w.wk;
    layer.wv = w.wv;
    layer.wo = w.wo;
    layer.w1 = w.w1;
    layer.w2 = w.w2;
    layers.push_back(std::move(layer));
  }
  return layers;
}

class RunTransformer : public ::testing::TestWithParam<StackCase> {};

TEST_P(RunTransformer, EqualsTheReferenceBitForBit) {
  const TransformerConfig& config = GetParam().config;
  auto plan = vorn_compiler::transformer::plan_transformer(config);
  ASSERT_TRUE(plan) << fmt::format("{}", plan.error());
  const Matrix input = seeded_matrix(config.sequence, config.hidden, 3);
  const auto weights = layer_weights(config);
  auto result = run_transformer(*plan, input, weights);
  ASSERT_TRUE(result) << result.error().message();
  std::vector<float> expected = input.values;
  for (std::uint16_t l = 0; l < config.layers; ++l) {
    auto next = vorn_compiler::encoder_reference(config.encoder(), expected,
                                                 vorn_compiler::EncoderWeights::deterministic(config.encoder()));
    ASSERT_TRUE(next);
    expected = std::move(*next);
  }
  ASSERT_EQ(result->output.values.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(result->output.values[i]), std::bit_cast<std::uint32_t>(expected[i]))
        << "element " << i << ": " << result->output.values[i] << " against " << expected[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, RunTransformer,
                         ::testing::Values(StackCase{"one_layer", stack(1, 32, 64, 2, 128, 16)},
                                           StackCase{"two_layers_uneven_rows", stack(2, 40, 128, 4, 256, 64)},
                                           StackCase{"one_wide_head", stack(1, 24, 128, 1, 128, 32)},
                                           StackCase{"narrow_heads", stack(1, 20, 64, 8, 64, 8)}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vorn_emulator
