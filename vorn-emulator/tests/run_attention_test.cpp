#include <gtest/gtest.h>

#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::attention::FlashAttentionConfig;

struct AttentionCase {
  const char* name;
  FlashAttentionConfig config;
  std::size_t key_blocks;
};

FlashAttentionConfig config(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                            std::uint16_t query_rows, std::uint16_t key_rows) {
  return {batch, sequence, hidden, heads, query_rows, key_rows, 1472, 0xa0000, 0xe8000};
}

class RunAttention : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(RunAttention, MatchesSoftmaxOfScaledScoresTimesValues) {
  const AttentionCase& c = GetParam();
  auto plan = vorn_compiler::attention::plan_flash_attention(c.config);
  ASSERT_TRUE(plan) << fmt::format("{}", plan.error());
  ASSERT_EQ(plan->key_values.size(), c.key_blocks * c.config.batch_size * c.config.attention_heads);
  const std::uint32_t rows = std::uint32_t{c.config.batch_size} * c.config.sequence_length;
  const Matrix q = seeded_matrix(rows, c.config.hidden_size, 11);
  const Matrix k = seeded_matrix(rows, c.config.hidden_size, 12);
  const Matrix v = seeded_matrix(rows, c.config.hidden_size, 13);
  auto result = run_attention(*plan, q, k, v);
  ASSERT_TRUE(result) << result.error().message();
  const ErrorBounds error =
      compare(result->output, exact_attention(q, k, v, c.config.batch_size, c.config.attention_heads));
  // FP16 operands, scores, probabilities and output: a few binary16 steps.
  EXPECT_LT(error.largest_absolute, 2e-3);
  // Every task of these plans has at least one remote key block.
  EXPECT_GT(result->counts.words_moved, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, RunAttention,
    ::testing::Values(AttentionCase{"one_key_block", config(1, 32, 64, 2, 16, 32), 1},
                      AttentionCase{"two_key_blocks", config(1, 64, 64, 2, 16, 32), 2},
                      // Three key blocks on three of the head's tiles: every task has
                      // one local and two remote blocks; the last query block has 16 rows.
                      AttentionCase{"three_key_blocks_small_last_query", config(1, 96, 64, 2, 40, 32), 3},
                      AttentionCase{"two_batches_padded_head", config(2, 64, 96, 2, 24, 32), 2},
                      // 100 rows in key blocks of 64: the last has 36 rows, stored in
                      // the full block's 64 columns (not 48).
                      AttentionCase{"short_last_key_block", config(1, 100, 128, 2, 0, 64), 2},
                      // Head dimension 72, padded to 80, above the 64 columns of a key
                      // block: the probability-value product fills more of the score
                      // block than the scores do.
                      AttentionCase{"head_wider_than_a_key_block", config(1, 64, 144, 2, 0, 0), 1}),
    [](const auto& test) { return std::string(test.param.name); });

// A short last key block (36 rows stored in 64 columns): its softmax and
// merge read the scores at the stride its commands carry.
TEST(RunAttentionPlans, ShortLastKeyBlocksRunAtTheirScoreRowStride) {
  auto plan = vorn_compiler::attention::plan_flash_attention(config(1, 100, 64, 2, 20, 64));
  ASSERT_TRUE(plan);
  const Matrix q = seeded_matrix(100, 64, 1);
  const Matrix k = seeded_matrix(100, 64, 2);
  const Matrix v = seeded_matrix(100, 64, 3);
  auto result = run_attention(*plan, q, k, v);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_LT(compare(result->output, exact_attention(q, k, v, 1, 2)).largest_absolute, 2e-3);
}

// The score block sized for the query-key product alone (as the planner once
// sized it) is too small for the probability-value product of a head wider
// than a key block: the emulator stops at that product's first write outside
// it.
TEST(RunAttentionPlans, AnUnderAllocatedScoreBlockIsCaughtAtTheWrite) {
  auto plan = vorn_compiler::attention::plan_flash_attention(config(1, 64, 144, 2, 0, 0));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->key_block_columns, 64);
  ASSERT_EQ(plan->padded_head_dimension, 80);
  const auto& task = plan->tasks.front();
  for (auto& allocation : plan->schedule.allocations) {
    if (allocation.tensor == task.scores) allocation.size = std::uint32_t{task.query_rows} * 64 * 2;
  }
  const Matrix operand = seeded_matrix(64, 144, 1);
  auto result = run_attention(*plan, operand, operand, operand);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            fmt::format("phase 3, tile 0, kernel attention_pv_init_large_rows: output writes 0x{:x} (in "
                        "0x80000..0x{:x}), which no allocation of tensor {} live in phase 3 holds",
                        0x80000 + task.query_rows * 64 * 2, 0x80000 + task.query_rows * 80 * 2, task.scores.value));
}

// Every plan the planner accepts runs on the board and matches the
// mathematics: one and two batches; sequences that are multiples of the key
// block and sequences that leave a short last block; head dimensions that
// are multiples of 16 and ones that are padded, narrower and wider than a key
// block's columns; one to four heads; key blocks chosen by the planner or
// given. Configurations the planner refuses (key blocks too tall for the head
// dimension) are counted, not run.
TEST(RunAttentionPlans, EveryAcceptedPlanRunsAndMatchesTheMathematics) {
  const std::uint16_t batches[] = {1, 2};
  const std::uint16_t sequences[] = {40, 64, 100};
  const std::uint16_t widths[] = {64, 144};
  const std::uint16_t head_counts[] = {1, 2, 4};
  const std::uint16_t key_block_rows[] = {0, 32, 48, 64};
  std::size_t ran = 0;
  std::size_t refused = 0;
  for (const std::uint16_t batch : batches) {
    for (const std::uint16_t sequence : sequences) {
      for (const std::uint16_t hidden : widths) {
        for (const std::uint16_t heads : head_counts) {
          for (const std::uint16_t key_rows : key_block_rows) {
            FlashAttentionConfig c = config(batch, sequence, hidden, heads, 0, key_rows);
            c.tile_count = 96;
            SCOPED_TRACE(fmt::format("{}", c));
            auto plan = vorn_compiler::attention::plan_flash_attention(c);
            if (!plan) {
              ++refused;
              continue;
            }
            const std::uint32_t rows = std::uint32_t{batch} * sequence;
            const std::uint64_t seed = std::uint64_t{ran} * 3;
            const Matrix q = seeded_matrix(rows, hidden, seed + 1);
            const Matrix k = seeded_matrix(rows, hidden, seed + 2);
            const Matrix v = seeded_matrix(rows, hidden, seed + 3);
            auto result = run_attention(*plan, q, k, v);
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_LT(compare(result->output, exact_attention(q, k, v, batch, heads)).largest_absolute, 2e-3);
            ++ran;
          }
        }
      }
    }
  }
  // 2 x 3 x 2 x 3 x 4 configurations; the refused ones ask for key blocks of
  // 64 rows with a head dimension of 144 (at most 48 rows fit a transfer) in
  // a sequence longer than 48.
  EXPECT_EQ(ran + refused, 144U);
  EXPECT_EQ(refused, 4U);
}

}  // namespace
}  // namespace vorn_emulator
