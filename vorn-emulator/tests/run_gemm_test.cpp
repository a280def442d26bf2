/*
 * Runs blocked GEMM plans on the emulator and checks their output bit for bit against a plain
 * float product in the same order. For F16 plans, that reference first rounds the operands to
 * binary16 and rounds again at each inner block, matching what the plan stores between rounds. The
 * parameterised cases vary the tile count, the waves, uneven row shards, the evacuation chunks and
 * the data type. A separate test checks that an operand of the wrong shape is refused.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "vorn_emulator/half.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::BlockedGemmConfig;
using vorn_compiler::GemmDataType;

BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t inner_block,
                              std::uint16_t row_block, std::uint16_t tiles, GemmDataType type = GemmDataType::F32) {
  // The fourth field is always 64 here, and the two addresses are fixed. Only the shape, the
  // blocking, the tile count and the type vary.
  return {rows, inner, columns, 64, inner_block, row_block, tiles, 0xa0000, 0xe8000, type};
}

// The plain float product that sums every element in ascending inner index,
// rounding to binary16 at the end of every inner block of `rounding_block`
// elements when given (what an F16 plan stores between its rounds).
Matrix in_order_product(const Matrix& left, const Matrix& right, std::uint32_t rounding_block = 0) {
  Matrix out = Matrix::zeros(left.rows, right.columns);
  for (std::uint32_t i = 0; i < left.rows; ++i) {
    for (std::uint32_t j = 0; j < right.columns; ++j) {
      float sum = 0;
      for (std::uint32_t k = 0; k < left.columns; ++k) {
        sum = sum + left.at(i, k) * right.at(k, j);
        // With rounding_block 32 and inner 96, the sum is rounded after k = 31, 63 and 95, which
        // are the ends of the three rounds.
        if (rounding_block != 0 && (k + 1) % rounding_block == 0) sum = round_to_half(sum);
      }
      out.at(i, j) = sum;
    }
  }
  return out;
}

Matrix rounded_to_half(Matrix matrix) {
  // Takes the matrix by value, so the caller's copy stays unrounded for the exact comparison
  // below.
  for (float& value : matrix.values) value = round_to_half(value);
  return matrix;
}

struct GemmCase {
  const char* name;
  BlockedGemmConfig config;
};

class RunGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(RunGemm, MatchesThePlainProduct) {
  const BlockedGemmConfig& c = GetParam().config;
  auto plan = vorn_compiler::plan_blocked_gemm(c);
  ASSERT_TRUE(plan) << fmt::format("{}", plan.error());
  const Matrix left = seeded_matrix(c.rows, c.inner_dimension, 1);
  const Matrix right = seeded_matrix(c.inner_dimension, c.columns, 2);
  auto result = run_gemm(*plan, left, right);
  ASSERT_TRUE(result) << result.error().message();
  const bool f16 = c.data_type == GemmDataType::F16;
  // For F16, both the operands and the stored partial sums are rounded, so the reference does the
  // same float operations in the same order as the plan.
  const Matrix expected = f16 ? in_order_product(rounded_to_half(left), rounded_to_half(right), c.inner_block_dimension)
                              : in_order_product(left, right);
  ASSERT_EQ(result->output.rows, expected.rows);
  ASSERT_EQ(result->output.columns, expected.columns);
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    // Bit for bit: same products, same order, same roundings.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(result->output.values[i]), std::bit_cast<std::uint32_t>(expected.values[i]))
        << "element " << i;
  }
  // This measures the accuracy against the exact product, separately from the bit-for-bit check
  // against the plan's own rounding.
  const ErrorBounds error = compare(result->output, exact_product(left, right));
  // Float sums of `inner` terms of magnitude < 1; binary16 operands and
  // stored partial sums keep about 11 bits.
  EXPECT_LT(error.largest_relative, f16 ? 4e-3 : 1e-5);
  // One tile holds every block and its result: nothing moves.
  EXPECT_EQ(result->counts.words_moved > 0u, c.tile_count > 1);
  // Every plan must run at least one kernel.
  EXPECT_GT(result->counts.kernels_run, 0u);
}

// The test names come from the name field of each case.
INSTANTIATE_TEST_SUITE_P(
    Plans, RunGemm,
    ::testing::Values(GemmCase{"one_wave", gemm_config(128, 128, 128, 32, 64, 1472)},
                      GemmCase{"several_waves", gemm_config(128, 96, 192, 32, 64, 4)},
                      GemmCase{"uneven_row_shards", gemm_config(100, 64, 128, 32, 13, 1472)},
                      GemmCase{"two_chunk_evacuation", gemm_config(128, 64, 64, 32, 128, 16)},
                      GemmCase{"two_tiles", gemm_config(24, 32, 64, 16, 12, 2)},
                      GemmCase{"one_tile", gemm_config(24, 32, 64, 16, 24, 1)},
                      GemmCase{"one_tile_two_chunk_evacuation", gemm_config(128, 64, 64, 32, 128, 1)},
                      GemmCase{"f16_one_wave", gemm_config(128, 128, 128, 64, 64, 1472, GemmDataType::F16)},
                      GemmCase{"f16_several_waves_uneven", gemm_config(100, 96, 128, 32, 13, 5, GemmDataType::F16)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RunGemmPlans, OperandsOfTheWrongShapeAreRefused) {
  auto plan = vorn_compiler::plan_blocked_gemm(gemm_config(24, 32, 64, 16, 12, 8));
  ASSERT_TRUE(plan);
  // The left operand has 31 columns where the plan needs 32, so the run is refused before anything
  // is computed.
  auto result = run_gemm(*plan, seeded_matrix(24, 31, 1), seeded_matrix(32, 64, 2));
  ASSERT_FALSE(result);
  // The message gives the shape found, with its 744 = 24 × 31 values, next to the shape the plan
  // needs.
  EXPECT_EQ(result.error().message(), "the left operand is 24 x 31 (744 values); the plan needs 24 x 32");
}

}  // namespace
}  // namespace vorn_emulator
