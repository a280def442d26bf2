// The transformer stack's reference and its deterministic weights: the plain
// stack is the encoder reference layer by layer, bit for bit, and every
// option changes the result as the mathematics of the layer says.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vorn_compiler/model/transformer.hpp"
#include "vorn_compiler/reference.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const float value : values) out.push_back(std::bit_cast<std::uint32_t>(value));
  return out;
}

// A varied input: (i * 7 mod 23 - 11) / 8.
std::vector<float> varied_input(std::size_t count) {
  std::vector<float> input(count);
  for (std::size_t i = 0; i < count; ++i) input[i] = (static_cast<float>(i * 7 % 23) - 11.0f) / 8.0f;
  return input;
}

EncoderWeights as_encoder_weights(const TransformerLayerWeights& w) {
  return EncoderWeights{.wq = w.wq, .wk = w.wk, .wv = w.wv, .wo = w.wo, .w1 = w.w1, .w2 = w.w2};
}

TEST(TransformerReference, PlainStackIsTheEncoderReferenceLayerByLayerBitForBit) {
  struct LayerShape {
    std::uint16_t sequence, hidden, heads, feed_forward;
  };
  // The self-check's layer, and one whose hidden width is not a multiple of
  // its heads (trailing context columns stay 0 in both references).
  for (const LayerShape shape : {LayerShape{4, 8, 2, 16}, LayerShape{5, 7, 2, 9}}) {
    for (const std::uint16_t layers : {std::uint16_t{1}, std::uint16_t{2}}) {
      SCOPED_TRACE(
          fmt::format("sequence {} hidden {} heads {} layers {}", shape.sequence, shape.hidden, shape.heads, layers));
      TransformerConfig config;
      config.layers = layers;
      config.sequence = shape.sequence;
      config.hidden = shape.hidden;
      config.heads = shape.heads;
      config.feed_forward = shape.feed_forward;
      const TransformerWeights weights = deterministic_weights(config);
      ASSERT_EQ(weights.size(), layers);
      const std::vector<float> input = varied_input(std::size_t{shape.sequence} * shape.hidden);

      const auto stack = transformer_reference(config, input, weights);
      ASSERT_TRUE(stack.has_value()) << error_text(stack.error());

      std::vector<float> expected = input;
      for (std::uint16_t layer = 0; layer < layers; ++layer) {
        const auto next = encoder_reference(config.encoder(), expected, as_encoder_weights(weights[layer]));
        ASSERT_TRUE(next.has_value()) << error_text(next.error());
        expected = *next;
      }
      EXPECT_EQ(bits(*stack), bits(expected));
    }
  }
}

TEST(TransformerReference, DeterministicWeightsFollowTheirSeeds) {
  TransformerConfig config;
  config.layers = 2;
  config.sequence = 4;
  config.hidden = 8;
  config.heads = 2;
  config.feed_forward = 16;
  const TransformerWeights plain = deterministic_weights(config);
  ASSERT_EQ(plain.size(), 2u);
  // Layer 0 is the encoder's weights; no vector without its option.
  EXPECT_EQ(as_encoder_weights(plain[0]), EncoderWeights::deterministic(config.encoder()));
  EXPECT_TRUE(plain[0].bq.empty());
  EXPECT_TRUE(plain[1].norm2_gain.empty());
  // Layer 1's wq has seed 7: m = 217 mod 101 = 15 at index 0, then 32;
  // divided by sqrt(50 x 8) = 20. Its w2 has seed 12: m = 372 mod 101 = 69,
  // divided by sqrt(50 x 16).
  EXPECT_EQ(plain[1].wq[0], -35.0f / 20.0f);
  EXPECT_EQ(plain[1].wq[1], -18.0f / 20.0f);
  EXPECT_EQ(plain[1].w2[0], 19.0f / std::sqrt(800.0f));
  EXPECT_EQ(plain[1], TransformerLayerWeights::deterministic(config, 1));

  config.projection_bias = true;
  config.norm_affine = true;
  const TransformerWeights full = deterministic_weights(config);
  EXPECT_EQ(full[0].wq, plain[0].wq);
  EXPECT_EQ(full[0].bq.size(), 8u);
  EXPECT_EQ(full[0].b1.size(), 16u);
  EXPECT_EQ(full[0].b2.size(), 8u);
  EXPECT_EQ(full[0].norm2_bias.size(), 8u);
  // bq of layer 0 has seed 7 (m = 15, 32, ...); norm1_gain seed 13 (m = 403
  // mod 101 = 100); bq of layer 1 seed 17 (m = 527 mod 101 = 22).
  EXPECT_EQ(full[0].bq[0], -35.0f / 1000.0f);
  EXPECT_EQ(full[0].bq[1], -18.0f / 1000.0f);
  EXPECT_EQ(full[0].norm1_gain[0], 1.0f + 50.0f / 500.0f);
  EXPECT_EQ(full[1].bq[0], -28.0f / 1000.0f);
  for (const TransformerLayerWeights& layer : full) {
    for (const auto* gains : {&layer.norm1_gain, &layer.norm2_gain}) {
      for (const float g : *gains) EXPECT_TRUE(g >= 0.9f && g <= 1.1f) << g;
    }
    for (const auto* biases :
         {&layer.bq, &layer.bk, &layer.bv, &layer.bo, &layer.b1, &layer.b2, &layer.norm1_bias, &layer.norm2_bias}) {
      for (const float b : *biases) EXPECT_TRUE(b >= -0.05f && b <= 0.05f) << b;
    }
  }
}

// One token of width 2 with epsilon 0, identity value, output and
// feed-forward matrices: with a single key the softmax is exactly 1, so the
// attention passes its value through, and every norm of a two-column row is
// (-1, 1) times its gain plus its bias. Each expected value below is worked
// out by hand from the layer's formulas.
class TinyLayer : public ::testing::Test {
 protected:
  TinyLayer() {
    config.layers = 1;
    config.sequence = 1;
    config.hidden = 2;
    config.heads = 1;
    config.feed_forward = 2;
    config.activation = Activation::Relu;
    config.norm_epsilon = 0.0f;
    const std::vector<float> identity = {1.0f, 0.0f, 0.0f, 1.0f};
    const std::vector<float> mixing = {0.5f, -2.0f, 3.0f, 0.25f};  // q and k do not matter for one key
    weights.wq = mixing;
    weights.wk = mixing;
    weights.wv = identity;
    weights.wo = identity;
    weights.w1 = identity;
    weights.w2 = identity;
  }

  std::vector<float> run() const {
    const auto output = transformer_reference(config, input, std::span(&weights, 1));
    EXPECT_TRUE(output.has_value()) << error_text(output.error());
    return output.value_or(std::vector<float>{});
  }

  TransformerConfig config;
  TransformerLayerWeights weights;
  std::vector<float> input = {1.0f, 3.0f};
};

TEST_F(TinyLayer, PreNormAndPostNorm) {
  // Pre-norm: N1(x) = (-1, 1); r = x + (-1, 1) = (0, 4); N2(r) = (-1, 1);
  // relu gives (0, 1); output = r + (0, 1).
  config.norm_first = true;
  EXPECT_EQ(run(), (std::vector<float>{0.0f, 5.0f}));
  // Post-norm: r = N1(x + x) = N1(2, 6) = (-1, 1); r + relu(r) = (-1, 2),
  // whose norm is (-1, 1).
  config.norm_first = false;
  EXPECT_EQ(run(), (std::vector<float>{-1.0f, 1.0f}));
}

TEST_F(TinyLayer, Activations) {
  // Pre-norm: output = (0, 4) + act(-1, 1).
  struct Case {
    Activation activation;
    float at_minus_one, at_one;
  };
  for (const Case c : {Case{Activation::Relu, 0.0f, 1.0f}, Case{Activation::GeluErf, -0.15865525f, 0.84134475f},
                       Case{Activation::GeluTanh, -0.15880801f, 0.84119199f}}) {
    SCOPED_TRACE(static_cast<int>(c.activation));
    config.activation = c.activation;
    const std::vector<float> output = run();
    ASSERT_EQ(output.size(), 2u);
    EXPECT_NEAR(output[0], c.at_minus_one, 1e-6f);
    EXPECT_NEAR(output[1], 4.0f + c.at_one, 1e-6f);
  }
}

TEST_F(TinyLayer, ProjectionBiases) {
  // bv = (1, 0) and bo = (0, 1) make the attention (-1, 1) + (1, 0) + (0, 1)
  // = (0, 2), r = (1, 5), N2(r) = (-1, 1); b1 = (0.5, 0.5) gives relu(-0.5,
  // 1.5) = (0, 1.5); b2 = (1, 1) gives (1, 2.5); output = r + (1, 2.5).
  // q and k biases cannot change a single key's softmax.
  config.projection_bias = true;
  weights.bq = {7.0f, -7.0f};
  weights.bk = {-3.0f, 9.0f};
  weights.bv = {1.0f, 0.0f};
  weights.bo = {0.0f, 1.0f};
  weights.b1 = {0.5f, 0.5f};
  weights.b2 = {1.0f, 1.0f};
  EXPECT_EQ(run(), (std::vector<float>{2.0f, 7.5f}));
}

TEST_F(TinyLayer, NormGainAndBiasAndEpsilon) {
  // N1(x) = (-1, 1) * (2, 3) + (1, 1) = (-1, 4); r = (0, 7); N2(r) = (-1, 1)
  // * (1, 1) + (0, 0); output = r + (0, 1).
  config.norm_affine = true;
  weights.norm1_gain = {2.0f, 3.0f};
  weights.norm1_bias = {1.0f, 1.0f};
  weights.norm2_gain = {1.0f, 1.0f};
  weights.norm2_bias = {0.0f, 0.0f};
  EXPECT_EQ(run(), (std::vector<float>{0.0f, 8.0f}));

  // Epsilon 3 without gains: N1(x) = (-1, 1) / sqrt(1 + 3) = (-0.5, 0.5);
  // r = (0.5, 3.5), variance 2.25, N2(r) = (-1.5, 1.5) / sqrt(5.25).
  config.norm_affine = false;
  weights.norm1_gain.clear();
  weights.norm1_bias.clear();
  weights.norm2_gain.clear();
  weights.norm2_bias.clear();
  config.norm_epsilon = 3.0f;
  const std::vector<float> output = run();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_NEAR(output[0], 0.5f, 1e-6f);
  EXPECT_NEAR(output[1], 3.5f + 1.5f / std::sqrt(5.25f), 1e-6f);
}

// Over several keys a key bias adds q . bk to every score of a row alike, so
// the softmax, and the layer, do not change (beyond rounding); a query bias
// adds bq . k, which differs from key to key, so it does.
TEST(TransformerReference, KeyBiasCancelsInTheSoftmaxQueryBiasDoesNot) {
  TransformerConfig config;
  config.layers = 1;
  config.sequence = 6;
  config.hidden = 8;
  config.heads = 2;
  config.feed_forward = 12;
  config.projection_bias = true;
  config.activation = Activation::GeluErf;
  TransformerWeights weights = deterministic_weights(config);
  for (auto* bias : {&weights[0].bq, &weights[0].bk, &weights[0].bv, &weights[0].bo, &weights[0].b1, &weights[0].b2}) {
    std::fill(bias->begin(), bias->end(), 0.0f);
  }
  const std::vector<float> input = varied_input(48);
  const auto base = transformer_reference(config, input, weights);
  ASSERT_TRUE(base.has_value()) << error_text(base.error());

  TransformerWeights with_key_bias = weights;
  for (std::size_t c = 0; c < 8; ++c) with_key_bias[0].bk[c] = 0.5f - 0.125f * static_cast<float>(c);
  const auto keyed = transformer_reference(config, input, with_key_bias);
  ASSERT_TRUE(keyed.has_value());

  TransformerWeights with_query_bias = weights;
  with_query_bias[0].bq = with_key_bias[0].bk;
  const auto queried = transformer_reference(config, input, with_query_bias);
  ASSERT_TRUE(queried.has_value());

  float key_change = 0.0f;
  float query_change = 0.0f;
  for (std::size_t i = 0; i < base->size(); ++i) {
    key_change = std::max(key_change, std::fabs((*keyed)[i] - (*base)[i]));
    query_change = std::max(query_change, std::fabs((*queried)[i] - (*base)[i]));
  }
  EXPECT_LT(key_change, 1e-4f);
  EXPECT_GT(query_change, 1e-2f);
}

TEST(TransformerReferenceBuildingBlocks, ErfGeluAndRelu) {
  EXPECT_EQ(gelu_erf(0.0f), 0.0f);
  EXPECT_NEAR(gelu_erf(1.0f), 0.8413447f, 1e-6f);
  EXPECT_NEAR(gelu_erf(-2.0f), -0.0455003f, 1e-6f);
  EXPECT_EQ(gelu_erf(10.0f), 10.0f);
  EXPECT_EQ(gelu_erf(-10.0f), -0.0f);
  EXPECT_EQ(relu(-3.0f), 0.0f);
  EXPECT_EQ(relu(2.5f), 2.5f);
  EXPECT_TRUE(std::signbit(relu(-0.0f)));
  EXPECT_TRUE(std::isnan(relu(std::numeric_limits<float>::quiet_NaN())));
}

TEST(TransformerReference, BadArgumentsAreGraphErrors) {
  TransformerConfig base;
  base.layers = 2;
  base.sequence = 3;
  base.hidden = 4;
  base.heads = 2;
  base.feed_forward = 6;
  base.projection_bias = true;
  base.norm_affine = true;
  struct Case {
    const char* name;
    std::function<void(TransformerConfig&, std::vector<float>&, TransformerWeights&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"input one short", [](auto&, auto& in, auto&) { in.pop_back(); },
       "transformer input holds 11 values, needs sequence 3 x hidden 4 = 12"},
      {"no layers",
       [](auto& c, auto&, auto& w) {
         c.layers = 0;
         w.clear();
       },
       "transformer layers must be at least 1"},
      {"zero heads", [](auto& c, auto&, auto&) { c.heads = 0; }, "transformer heads must be at least 1"},
      {"activation out of range", [](auto& c, auto&, auto&) { c.activation = static_cast<Activation>(7); },
       "transformer activation 7 is not one of GeluTanh, GeluErf, Relu"},
      {"negative epsilon", [](auto& c, auto&, auto&) { c.norm_epsilon = -1e-5f; },
       "transformer norm_epsilon -1e-05 must be finite and at least 0"},
      {"NaN epsilon", [](auto& c, auto&, auto&) { c.norm_epsilon = std::numeric_limits<float>::quiet_NaN(); },
       "transformer norm_epsilon nan must be finite and at least 0"},
      {"one layer of weights short", [](auto&, auto&, auto& w) { w.pop_back(); },
       "transformer weights hold 1 layers, the configuration has 2"},
      {"short matrix", [](auto&, auto&, auto& w) { w[1].w2.pop_back(); },
       "transformer layer 1 weight \"w2\" holds 23 values, needs 24"},
      {"long matrix", [](auto&, auto&, auto& w) { w[0].wo.push_back(0.0f); },
       "transformer layer 0 weight \"wo\" holds 17 values, needs 16"},
      {"short bias", [](auto&, auto&, auto& w) { w[0].b1.pop_back(); },
       "transformer layer 0 weight \"b1\" holds 5 values, needs 6"},
      {"short gain", [](auto&, auto&, auto& w) { w[1].norm2_gain.clear(); },
       "transformer layer 1 weight \"norm2_gain\" holds 0 values, needs 4"},
      {"bias without the option",
       [](auto& c, auto&, auto& w) {
         c.projection_bias = false;
         for (auto& layer : w) {
           for (auto* b : {&layer.bq, &layer.bk, &layer.bv, &layer.bo, &layer.b1}) b->clear();
         }
       },
       "transformer layer 0 weight \"b2\" holds 4 values, but projection_bias is off"},
      {"norm bias without the option",
       [](auto& c, auto&, auto& w) {
         c.norm_affine = false;
         w[0].norm1_gain.clear();
         w[0].norm1_bias.clear();
         w[0].norm2_gain.clear();
       },
       "transformer layer 0 weight \"norm2_bias\" holds 4 values, but norm_affine is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransformerConfig config = base;
    std::vector<float> input = varied_input(12);
    TransformerWeights weights = deterministic_weights(base);
    c.change(config, input, weights);
    const auto result = transformer_reference(config, input, weights);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.message)) << error_text(result.error());
  }
  // The unchanged arguments run.
  const auto fine = transformer_reference(base, varied_input(12), deterministic_weights(base));
  EXPECT_TRUE(fine.has_value());
}

}  // namespace
}  // namespace vorn_compiler
