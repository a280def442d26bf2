/*
 * Picks the row block for a blocked GEMM. gemm_row_block_candidates_for walks row blocks from 12
 * up to a bound set by one exchange transfer and the accumulator memory, keeping one row block per
 * distinct shard count. choose_gemm_row_block_for scores those candidates and returns the
 * lowest-scoring one. The forms without the suffix fix the data type to F32. An empty candidate
 * list, from zero sizes, columns not a multiple of the block, or a bound below 12, leads to
 * nullopt.
 */
#include "vorn_compiler/planners/gemm_tuning.hpp"

#include <algorithm>
#include <tuple>

#include "planners/gemm/gemm_preconditions.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_compiler {

namespace {

using vorn_exchange::MAX_TRANSFER_BYTES;
// Bytes of the accumulator region in interleaved memory.
constexpr std::uint32_t accumulator_bytes = vorn_package::VORN21_INTERLEAVED_MEMORY_BYTES;

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  // Returning no candidates here makes choose_gemm_row_block_for return nullopt rather than divide
  // by a zero size.
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return candidates;
  }
  // The bound keeps a left block of target × inner block elements within one exchange transfer,
  // and an accumulator of target × block_dimension elements within interleaved memory.
  const std::uint32_t element_bytes = data_type.element_bytes();
  // Both products stay below 2^19, and both bounds below 2^16.
  const std::uint32_t maximum_rows = std::min(MAX_TRANSFER_BYTES / (element_bytes * inner_block_dimension),
                                              accumulator_bytes / (element_bytes * block_dimension));

  // A larger row block never gives more shards, so a shard count already
  // taken is always the previous kept one.
  std::uint32_t last_shards = 0;
  for (std::uint32_t target = std::uint32_t{gemm_detail::fewest_shard_rows}; target <= maximum_rows; ++target) {
    // With rows 30: targets 12 to 14 give 3 shards of 10 rows and are skipped; 15 gives 2 shards
    // of 15 rows and is kept; 16 to 29 repeat 2 shards; 30 gives 1 shard and is kept. The
    // candidates are therefore {15, 30} when the bound allows.
    const std::uint32_t row_shards = *vorn_support::checked_div_ceil<std::uint32_t>(rows, target);  // target >= 12
    if (rows / row_shards < std::uint32_t{gemm_detail::fewest_shard_rows}) continue;
    // The kept target is the smallest row block for its shard count; larger ones split the rows
    // the same way.
    if (row_shards == last_shards) continue;
    last_shards = row_shards;
    candidates.push_back(static_cast<std::uint16_t>(target));
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::F32);
}

// Scores compare as tuples: first waves × largest shard rows, then waves, then tiles left idle in
// the last wave. The strict comparison keeps the earlier, smaller candidate on ties.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type) {
  const std::vector<std::uint16_t> candidates =
      gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
  // Candidates exist only for non-zero sizes, so nothing below divides by 0.
  if (candidates.empty() || block_dimension == 0) return std::nullopt;
  const std::uint64_t column_blocks = columns / block_dimension;
  const std::uint64_t tiles = tile_count;

  using Score = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  std::optional<std::uint16_t> best;
  Score best_score{};
  for (const std::uint16_t target : candidates) {
    // All values are products of two 16-bit numbers at most: no wrapping.
    // Candidates and tile_count are non-zero, so no divisor below is 0.
    const std::uint64_t row_shards = *vorn_support::checked_div_ceil<std::uint64_t>(rows, target);
    // Largest balanced shard, ceil(rows / shards): 15 for rows 30 in 2 shards.
    const std::uint64_t maximum_rows = *vorn_support::checked_div_ceil<std::uint64_t>(rows, row_shards);
    const std::uint64_t output_blocks = row_shards * column_blocks;
    const std::uint64_t waves = *vorn_support::checked_div_ceil(output_blocks, tiles);
    const std::uint64_t unused_tiles = waves * tiles - output_blocks;
    // For example, rows 30, columns 128, block 64 and 4 tiles give 2 column blocks. Candidate 15
    // scores (15, 1, 0) and candidate 30 scores (30, 1, 2), so 15 wins.
    const Score score{waves * maximum_rows, waves, unused_tiles};
    if (!best || score < best_score) {
      best = target;
      best_score = score;
    }
  }
  return best;
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  // Same as choose_gemm_row_block_for with the data type fixed to F32.
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::F32);
}

}  // namespace vorn_compiler
