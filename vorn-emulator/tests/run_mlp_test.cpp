/*
 * Builds blocked MLP plans, runs each in the emulator with seeded input and weights, and checks
 * the output against a double-precision MLP computed from the same matrices. Each parameterised
 * case fixes the batch, width, layer count, row block, tile count and element type, and carries
 * its own relative-error tolerance. A separate test checks that a weight list whose length differs
 * from the plan's layer count is refused with a fixed message.
 */
#include <gtest/gtest.h>

#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::GemmDataType;
using vorn_compiler::mlp::BlockedMlpConfig;

struct MlpCase {
  const char* name;
  BlockedMlpConfig config;
  double tolerance;  // norm-wise relative error against the double-precision MLP
};

BlockedMlpConfig mlp_config(std::uint16_t batch, std::uint16_t width, std::uint16_t layers, std::uint16_t row_block,
                            std::uint16_t tiles, GemmDataType type) {
  // Only batch, width, layers, row block, tiles and type vary between cases; the two 64s and the
  // two addresses are the same for every plan built here.
  return {batch, width, layers, 64, 64, row_block, tiles, 0xa0000, 0xe8000, type};
}

class RunMlp : public ::testing::TestWithParam<MlpCase> {};

TEST_P(RunMlp, MatchesTheDoublePrecisionMlp) {
  const MlpCase& c = GetParam();
  auto plan = vorn_compiler::mlp::plan_blocked_mlp(c.config);
  ASSERT_TRUE(plan) << fmt::format("{}", plan.error());
  // Seed 7 for the input and 100 + layer for each weight matrix give every layer different
  // weights, none equal to the input.
  const Matrix input = seeded_matrix(c.config.batch, c.config.width, 7);
  std::vector<Matrix> weights;
  for (std::uint16_t layer = 0; layer < c.config.layers; ++layer) {
    // Scaled so that the activations keep their size from layer to layer.
    Matrix w = seeded_matrix(c.config.width, c.config.width, 100 + layer);
    for (float& value : w.values) value *= 0.2f;
    weights.push_back(std::move(w));
  }
  auto result = run_mlp(*plan, input, weights);
  ASSERT_TRUE(result) << result.error().message();
  // The reference takes the same input and unscaled-after-this-point weights, so the only
  // difference measured is the emulator's arithmetic.
  const ErrorBounds error = compare(result->output, exact_mlp(input, weights));
  EXPECT_LT(error.largest_relative, c.tolerance) << "largest absolute error " << error.largest_absolute;
}

// F16 cases get a tolerance about 600 times looser than F32. In uneven_shards_f32 a batch of 50 in
// row blocks of 13 leaves a last block of 11 rows.
INSTANTIATE_TEST_SUITE_P(
    Plans, RunMlp,
    ::testing::Values(MlpCase{"one_layer_f32", mlp_config(24, 128, 1, 12, 8, GemmDataType::F32), 5e-6},
                      MlpCase{"three_layers_f32", mlp_config(24, 128, 3, 12, 8, GemmDataType::F32), 5e-6},
                      MlpCase{"uneven_shards_f32", mlp_config(50, 192, 2, 13, 12, GemmDataType::F32), 5e-6},
                      MlpCase{"one_layer_f16", mlp_config(24, 128, 1, 24, 4, GemmDataType::F16), 3e-3},
                      MlpCase{"three_layers_f16", mlp_config(36, 128, 3, 12, 8, GemmDataType::F16), 3e-3}),
    [](const auto& test) { return std::string(test.param.name); });

// The plan has 2 layers but one weight matrix is passed, so run_mlp must fail before computing
// anything and name both counts.
TEST(RunMlpPlans, WeightsMustComeOnePerLayer) {
  auto plan = vorn_compiler::mlp::plan_blocked_mlp(mlp_config(24, 128, 2, 12, 8, GemmDataType::F32));
  ASSERT_TRUE(plan);
  const std::vector<Matrix> weights{seeded_matrix(128, 128, 1)};
  auto result = run_mlp(*plan, seeded_matrix(24, 128, 2), weights);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "1 weight matrices for a plan of 2 layers");
}

}  // namespace
}  // namespace vorn_emulator
