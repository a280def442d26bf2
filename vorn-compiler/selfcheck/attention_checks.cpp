/*
 * Runs plan_flash_attention on configurations with 16 heads and 1472 tiles, then checks the plan
 * it returns. Each check tests a different property: every (batch, head) has its 128 query and key
 * rows covered, key-value blocks fit one exchange transfer, automatic query blocking stays within
 * the tile count, and a long sequence puts one head's key-value blocks on distinct tiles. The
 * first check also lowers each plan's schedule to tile programs on the tarsk topology.
 */
#include "attention_checks.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_compiler/planners/attention.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_support/check_runner.hpp"

namespace vorn_compiler::attention::tests {

namespace {

constexpr std::uint32_t TRANSFER_LIMIT_BYTES = vorn_exchange::MAX_TRANSFER_BYTES;

// All checks share 16 heads, 1472 tiles, key_block_rows 0 and the data window [0xA0000, 0xE8000);
// only batch, sequence length, hidden size and query block rows vary.
FlashAttentionConfig config_with(std::uint16_t batch_size, std::uint16_t sequence_length, std::uint16_t hidden_size,
                                 std::uint16_t query_block_rows) {
  return FlashAttentionConfig{
      .batch_size = batch_size,
      .sequence_length = sequence_length,
      .hidden_size = hidden_size,
      .attention_heads = 16,
      .query_block_rows = query_block_rows,
      .key_block_rows = 0,
      .tile_count = 1472,
      .data_base = 0xA0000,
      .data_limit = 0xE8000,
  };
}

}  // namespace

VORN_SELF_CHECK(attention_plan_shards_queries_and_bounds_exchange_blocks) {
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  for (const std::uint16_t hidden_size : std::array<std::uint16_t, 3>{768, 1024, 1152}) {
    for (const std::uint16_t batch_size : std::array<std::uint16_t, 3>{1, 2, 5}) {
      const FlashAttentionPlan plan =
          vorn_support::checks::require(plan_flash_attention(config_with(batch_size, 128, hidden_size, 16)));
      // The head dimension is the hidden size split over the 16 heads, e.g. 1152 / 16 = 72.
      VORN_CHECK_EQ(plan.head_dimension, hidden_size / 16);
      // 128 rows in 16-row query blocks give 8 tasks per head, and 16 heads give 128 tasks per
      // batch, e.g. 5 batches give 640.
      VORN_CHECK_EQ(plan.tasks.size(), std::size_t{batch_size} * 128);
      for (const AttentionKeyValuePlacement& block : plan.key_values) {
        VORN_CHECK(block.matrix_size <= TRANSFER_LIMIT_BYTES);
      }
      for (std::uint16_t batch = 0; batch < batch_size; ++batch) {
        for (std::uint16_t head = 0; head < 16; ++head) {
          // The rows of one (batch, head) are summed across all tasks and blocks, and each sum
          // must equal the 128-row sequence.
          std::uint32_t query_rows = 0;
          for (const AttentionTaskPlacement& task : plan.tasks) {
            if (task.batch == batch && task.head == head) query_rows += task.query_rows;
          }
          std::uint32_t key_rows = 0;
          for (const AttentionKeyValuePlacement& block : plan.key_values) {
            if (block.batch == batch && block.head == head) key_rows += block.key_rows;
          }
          VORN_CHECK_EQ(query_rows, 128U);
          VORN_CHECK_EQ(key_rows, 128U);
        }
      }
      vorn_support::checks::require(plan.schedule.lower_tile_programs(topology));
    }
  }
}

VORN_SELF_CHECK(automatic_query_blocking_never_oversubscribes_tiles) {
  // 8 batches with 16 heads give 128 (batch, head) pairs over 256 rows. For example, 23-row blocks
  // would need ceil(256 / 23) = 12 tasks per pair, 1536 in all, which is more than the 1472 tiles.
  const FlashAttentionPlan plan = vorn_support::checks::require(plan_flash_attention(config_with(8, 256, 1024, 0)));
  VORN_CHECK(plan.tasks.size() <= 1472);
  VORN_CHECK(plan.query_block_rows >= 23);
}

VORN_SELF_CHECK(long_sequence_stripes_key_value_storage) {
  const FlashAttentionPlan plan = vorn_support::checks::require(plan_flash_attention(config_with(1, 1024, 1152, 0)));
  bool exceeds_one_transfer = false;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    // The block size is widened to 64 bits before doubling, so the product cannot wrap.
    if (std::uint64_t{block.matrix_size} * 2 > TRANSFER_LIMIT_BYTES) exceeds_one_transfer = true;
  }
  VORN_CHECK(exceeds_one_transfer);
  // One head's blocks sit on distinct tiles exactly when its count of distinct tiles equals its
  // count of blocks.
  for (std::uint16_t head = 0; head < 16; ++head) {
    std::set<std::uint16_t> tiles;
    std::size_t blocks = 0;
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      if (block.head != head) continue;
      tiles.insert(block.tile);
      ++blocks;
    }
    VORN_CHECK_EQ(tiles.size(), blocks);
  }
}

}  // namespace vorn_compiler::attention::tests
