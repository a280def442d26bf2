/*
 * Tests the encoder reference and its building blocks: the deterministic weights, the known output
 * of a fixed scenario, the argument checks that return graph errors, edge shapes (empty heads, a
 * hidden width not divisible by heads, an empty sequence), and gelu, softmax_rows, matmul and
 * layer_norm on their own. The fixture builds a config, a ramp input and deterministic weights for
 * each test. Each argument case copies them before changing one thing. Results are compared
 * exactly wherever the reference's order of rounding fixes them, and within small tolerances
 * otherwise.
 */
#include "vorn_compiler/reference/reference.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vorn_support/assert.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

// Sets only the four shape fields; every other EncoderConfig field keeps its default, so all tests
// here share the same epsilon and options.
EncoderConfig make_config(std::uint64_t sequence, std::uint64_t hidden, std::uint64_t heads,
                          std::uint64_t feed_forward) {
  EncoderConfig config;
  config.sequence = sequence;
  config.hidden = hidden;
  config.heads = heads;
  config.feed_forward = feed_forward;
  return config;
}

// value i = (i - 9) / 16, the self-check's input.
std::vector<float> ramp_input(std::uint64_t count) {
  std::vector<float> input(count);
  // For example, i = 0 gives -0.5625, i = 9 gives 0 and i = 31 gives 1.375, so the rows mix
  // negative and positive values.
  for (std::uint64_t i = 0; i < count; ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  return input;
}

// The self-check's scenario: sequence 4, hidden 8, heads 2, feed-forward 16.
class EncoderScenario : public ::testing::Test {
 protected:
  // 4 x 8 = 32 inputs, matching ramp_input(32); with 2 heads each head has 4 columns.
  EncoderConfig config = make_config(4, 8, 2, 16);
  std::vector<float> input = ramp_input(32);
  EncoderWeights weights = EncoderWeights::deterministic(config);
};

TEST_F(EncoderScenario, DeterministicWeightsHaveTheirShapesAndFirstValues) {
  // wq and wo are hidden x hidden = 8 x 8; w1 is 8 x 16 and w2 is 16 x 8.
  EXPECT_EQ(weights.wq.size(), 64u);
  EXPECT_EQ(weights.wo.size(), 64u);
  EXPECT_EQ(weights.w1.size(), 128u);
  EXPECT_EQ(weights.w2.size(), 128u);
  // (m - 50) / sqrt(400) with m = 31, 48, 65, 82.
  EXPECT_EQ(weights.wq[0], -0.95f);
  EXPECT_EQ(weights.wq[1], -0.1f);
  EXPECT_EQ(weights.wq[2], 0.75f);
  EXPECT_EQ(weights.wq[3], 1.6f);
  // Seed 2 starts at m = 62; w2 has 16 rows, so its divisor is sqrt(800).
  EXPECT_EQ(weights.wk[0], 12.0f / 20.0f);
  EXPECT_EQ(weights.w2[0], (static_cast<float>(186 % 101) - 50.0f) / std::sqrt(800.0f));
  // Index 6 of wq wraps past 100: m = (102 + 31) mod 101 = 32.
  EXPECT_EQ(weights.wq[6], -18.0f / 20.0f);
  // Generating again from the same config must give equal weights, so nothing outside the config
  // affects them.
  EXPECT_EQ(EncoderWeights::deterministic(config), weights);
}

TEST_F(EncoderScenario, OutputMatchesTheKnownValues) {
  const auto output = encoder_reference(config, input, weights);
  // The streamed error_text is evaluated only when the assertion fails, so error() is never called
  // on a value.
  ASSERT_TRUE(output.has_value()) << error_text(output.error());
  ASSERT_EQ(output->size(), 32u);
  // Within 4 units in the last place of the shortest decimal forms.
  EXPECT_FLOAT_EQ((*output)[0], 17.354069f);
  EXPECT_FLOAT_EQ((*output)[1], 8.073391f);
  EXPECT_FLOAT_EQ((*output)[2], 5.544778f);
  EXPECT_FLOAT_EQ((*output)[3], -26.392069f);
  float checksum = 0.0f;
  for (const float value : *output) checksum += value;
  // The tolerance covers rounding over a sum of 32 values, not a change in any single output.
  EXPECT_NEAR(checksum, 107.46423f, 1e-4f);

  const auto again = encoder_reference(config, input, weights);
  ASSERT_TRUE(again.has_value());
  // Two runs on the same arguments must agree bit for bit.
  EXPECT_EQ(*again, *output);
}

TEST_F(EncoderScenario, BadArgumentsAreGraphErrors) {
  struct Case {
    const char* name;
    std::function<void(EncoderConfig&, std::vector<float>&, EncoderWeights&)> change;
    std::string message;
  };
  // Each message is the exact graph error text. For example, feed-forward 17 needs w1 of 8 x 17 =
  // 136 values against the 128 it holds, and 8 x 2^62 = 2^65 does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"input one short", [](auto&, auto& in, auto&) { in.pop_back(); }, "encoder input size mismatch"},
      {"input one long", [](auto&, auto& in, auto&) { in.push_back(0.0f); }, "encoder input size mismatch"},
      {"sequence x hidden overflows",
       [](auto& c, auto&, auto&) {
         // 2^33 x 2^31 = 2^64 wraps to 0 in 64 bits; the reference must report a mismatch rather
         // than accept the wrapped size.
         c.sequence = std::uint64_t{1} << 33;
         c.hidden = std::uint64_t{1} << 31;
       },
       "encoder input size mismatch"},
      {"zero heads", [](auto& c, auto&, auto&) { c.heads = 0; }, "encoder heads must be at least 1"},
      {"short wo", [](auto&, auto&, auto& w) { w.wo.pop_back(); }, "encoder weight \"wo\" holds 63 values, needs 64"},
      {"short w2", [](auto&, auto&, auto& w) { w.w2.clear(); }, "encoder weight \"w2\" holds 0 values, needs 128"},
      {"feed-forward too wide for the weights", [](auto& c, auto&, auto&) { c.feed_forward = 17; },
       "encoder weight \"w1\" holds 128 values, needs 136"},
      {"hidden x feed-forward overflows", [](auto& c, auto&, auto&) { c.feed_forward = std::uint64_t{1} << 62; },
       "encoder weight \"w1\" size overflows"},
  };
  // Each case starts from fresh copies of the fixture, so changes from earlier cases never
  // accumulate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderConfig changed_config = config;
    std::vector<float> changed_input = input;
    EncoderWeights changed_weights = weights;
    c.change(changed_config, changed_input, changed_weights);
    const auto result = encoder_reference(changed_config, changed_input, changed_weights);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
  }
}

// Weight lists longer than the shape needs are accepted, and values past the needed count are
// ignored; the huge appended values would otherwise change the output.
TEST_F(EncoderScenario, LongerWeightListsUseTheirLeadingValues) {
  const auto expected = encoder_reference(config, input, weights);
  ASSERT_TRUE(expected.has_value());
  EncoderWeights padded = weights;
  padded.w1.push_back(1000.0f);
  padded.wq.push_back(-1000.0f);
  const auto output = encoder_reference(config, input, padded);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, *expected);
}

// With more heads than columns every head is empty, the context stays 0 and
// the layer reduces to input + feed-forward(layer_norm(input)).
TEST(EncoderReference, EmptyHeadsLeaveTheContextZero) {
  // Hidden 4 over 5 heads gives a head size of 0 under integer division, the same division that
  // turns hidden 7 over 2 heads into 3 below.
  const EncoderConfig config = make_config(3, 4, 5, 6);
  const std::vector<float> input = ramp_input(12);
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const auto output = encoder_reference(config, input, weights);
  ASSERT_TRUE(output.has_value()) << error_text(output.error());

  // The expected layer is rebuilt from the public blocks with epsilon 1e-5; EXPECT_EQ then needs
  // the reference to round in the same order.
  std::vector<float> hidden = matmul(layer_norm(input, 3, 4, 1e-5f), weights.w1, 3, 4, 6);
  for (float& value : hidden) value = gelu(value);
  const std::vector<float> down = matmul(hidden, weights.w2, 3, 6, 4);
  std::vector<float> expected(12);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = input[i] + down[i];
  EXPECT_EQ(*output, expected);
}

// hidden 7 with 2 heads: the head size is 3, so context column 6 stays 0 and
// row 6 of wo cannot reach the output.
TEST(EncoderReference, HiddenNotAMultipleOfHeadsLeavesTrailingContextZero) {
  // 3 x 7 = 21 input values.
  const EncoderConfig config = make_config(3, 7, 2, 5);
  const std::vector<float> input = ramp_input(21);
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const auto output = encoder_reference(config, input, weights);
  ASSERT_TRUE(output.has_value()) << error_text(output.error());
  for (const float value : *output) EXPECT_TRUE(std::isfinite(value));

  EncoderWeights changed = weights;
  // Row 6 of the row-major 7 x 7 wo starts at index 42.
  for (std::size_t c = 0; c < 7; ++c) changed.wo[6 * 7 + c] = 1000.0f;
  const auto same = encoder_reference(config, input, changed);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *output);
  // Index 35 is row 5, column 0 of wo; context column 5 lies in the second head's columns 3 to 5,
  // so this change must reach the output.
  changed.wo[5 * 7] += 1.0f;  // column 5 belongs to the second head
  const auto different = encoder_reference(config, input, changed);
  ASSERT_TRUE(different.has_value());
  EXPECT_NE(*different, *output);
}

TEST(EncoderReference, EmptySequenceGivesAnEmptyOutput) {
  // Sequence 0 needs 0 x 8 = 0 input values, so the empty input passes the size check.
  const EncoderConfig config = make_config(0, 8, 2, 16);
  const auto output = encoder_reference(config, {}, EncoderWeights::deterministic(config));
  ASSERT_TRUE(output.has_value()) << error_text(output.error());
  EXPECT_TRUE(output->empty());
}

TEST(EncoderBuildingBlocks, Gelu) {
  EXPECT_EQ(gelu(0.0f), 0.0f);
  // These values match the tanh form used by GeluTanh in the transformer tests, not the erf form
  // (0.8413447 at 1).
  EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-6f);
  EXPECT_NEAR(gelu(-1.0f), -0.158808f, 1e-6f);
  // The test requires a large input to come back unchanged exactly, not merely close.
  EXPECT_EQ(gelu(20.0f), 20.0f);
}

TEST(EncoderBuildingBlocks, SoftmaxRows) {
  // Row 0 equal values, row 1 a shifted copy of row 2 (the maximum is
  // subtracted first, so huge values do not overflow).
  std::vector<float> values = {3.0f, 3.0f, 3.0f, 3.0f, 1000.0f, 1001.0f, 999.0f, 998.0f, 0.0f, 1.0f, -1.0f, -2.0f};
  softmax_rows(values, 3, 4);
  // Equal scores give exp(0) = 1 in each of 4 columns, so each result is exactly 1 / 4.
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(values[c], 0.25f);
  // After the maximum is subtracted, row 1 becomes (-1, 0, -2, -3), exactly what row 2 becomes, so
  // the results must be bitwise equal.
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(values[4 + c], values[8 + c]);
  EXPECT_GT(values[5], values[4]);
  EXPECT_NEAR(values[8] + values[9] + values[10] + values[11], 1.0f, 1e-6f);
}

TEST(EncoderBuildingBlocks, MatmulSumsOneRoundedStepAtATimeInAscendingOrder) {
  const float a = 1.0f + 0x1p-12f;  // a * a = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11
  struct Case {
    const char* name;
    std::vector<float> left;   // 1 x 3
    std::vector<float> right;  // 3 x 1
    float expected;
  };
  const std::vector<Case> cases = {
      // (1 + 1e8) rounds to 1e8, so the ascending sum is 0; summing from the
      // end gives 1.
      {"ascending order", {1.0f, 1e8f, -1e8f}, {1.0f, 1.0f, 1.0f}, 0.0f},
      // The product is rounded before the add; a fused multiply-add would
      // keep its 2^-24.
      {"no fused multiply-add", {-(1.0f + 0x1p-11f), a, 0.0f}, {1.0f, a, 5.0f}, 0.0f},
      {"plain", {1.0f, 2.0f, 3.0f}, {4.0f, -5.0f, 6.0f}, 12.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1 x 3 row times a 3 x 1 column gives a single value.
    EXPECT_EQ(matmul(c.left, c.right, 1, 3, 1), std::vector<float>{c.expected});
  }
  // Shapes: (2 x 3) (3 x 2), row-major.
  const std::vector<float> product =
      matmul(std::vector<float>{1, 2, 3, 4, 5, 6}, std::vector<float>{1, 0, 0, 1, 1, -1}, 2, 3, 2);
  // Row (1, 2, 3) gives 1 + 3 = 4 and 2 - 3 = -1; row (4, 5, 6) gives 4 + 6 = 10 and 5 - 6 = -1.
  EXPECT_EQ(product, (std::vector<float>{4.0f, -1.0f, 10.0f, -1.0f}));
}

TEST(EncoderBuildingBlocks, LayerNorm) {
  const std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 5.0f, 5.0f, 5.0f, 9.0f};
  // Only 2 x 4 of the 9 values are normalised, yet the result keeps all 9 positions.
  const std::vector<float> normed = layer_norm(values, 2, 4, 1e-5f);
  ASSERT_EQ(normed.size(), values.size());
  // Row 0 has mean 2.5 and variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25, so its first value is
  // -1.5 times this scale.
  const float scale = 1.0f / std::sqrt(1.25f + 1e-5f);
  EXPECT_EQ(normed[0], -1.5f * scale);
  EXPECT_EQ(normed[3], 1.5f * scale);
  // A constant row has variance 0: epsilon keeps it finite, the result is 0.
  for (std::size_t c = 4; c < 8; ++c) EXPECT_EQ(normed[c], 0.0f);
  // Values past rows x columns are not normalised.
  EXPECT_EQ(normed[8], 0.0f);
}

TEST(EncoderBuildingBlocks, ShortOperandsAreInvariantViolations) {
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  std::vector<float> mutable_three = three;
  // Each call needs 4 values where only 3 are given (2 x 2 for layer_norm and for matmul's left
  // operand, 1 x 4 for softmax_rows).
  EXPECT_THROW((void)layer_norm(three, 2, 2, 1e-5f), vorn_support::InvariantViolation);
  EXPECT_THROW((void)matmul(three, three, 2, 2, 1), vorn_support::InvariantViolation);
  EXPECT_THROW(softmax_rows(mutable_three, 1, 4), vorn_support::InvariantViolation);
  // Both operands need 0 values, but the output size of 2^40 x 2^40 overflows, and that must also
  // be an invariant violation.
  EXPECT_THROW((void)matmul(three, three, std::uint64_t{1} << 40, 0, std::uint64_t{1} << 40),
               vorn_support::InvariantViolation);
}

}  // namespace
}  // namespace vorn_compiler
