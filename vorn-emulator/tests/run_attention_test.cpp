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

INSTANTIATE_TEST_SUITE_P(Plans, RunAttention,
                         ::testing::Values(AttentionCase{"one_key_block", config(1, 32, 64, 2, 16, 32), 1},
                                           AttentionCase{"two_key_blocks", config(1, 64, 64, 2, 16, 32), 2},
                                           // Three key blocks on three of the head's tiles: every task has
                                           // one local and two remote blocks; the last query block has 16 rows.
                                           AttentionCase{"three_key_blocks_small_last_query",
                                                         config(1, 96, 64, 2, 40, 32), 3},
                                           AttentionCase{"two_batches_padded_head", config(2, 64, 96, 2, 24, 32), 2}),
                         [](const auto& test) { return std::string(test.param.name); });

// A short last key block (36 rows stored in 64 columns) needs a score row
// stride that the softmax and merge commands do not carry.
TEST(RunAttentionPlans, ShortLastKeyBlocksAreRefusedBeforeRunning) {
  auto plan = vorn_compiler::attention::plan_flash_attention(config(1, 100, 64, 2, 20, 64));
  ASSERT_TRUE(plan);
  const Matrix operand = seeded_matrix(100, 64, 1);
  auto result = run_attention(*plan, operand, operand, operand);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "key block at row 64 has 36 rows in 64-column storage: its softmax and merge commands do not say the "
            "score row stride, so this plan cannot be emulated");
}

}  // namespace
}  // namespace vorn_emulator
