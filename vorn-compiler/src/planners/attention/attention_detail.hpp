// Internal steps of the flash-attention planner, shared by its sources.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vorn_compiler/planners/attention.hpp"
#include "vorn_exchange/words.hpp"

namespace vorn_compiler::attention::detail {

// Every buffer of the planner is 8-byte aligned.
inline constexpr std::uint32_t BUFFER_ALIGNMENT = 8;
// Block heights and head widths are padded to multiples of this many rows.
inline constexpr std::uint16_t ROW_PADDING = 16;
// Phases per key block: exchange, query-key, softmax, probability-value, merge.
inline constexpr std::uint64_t PHASES_PER_KEY_BLOCK = 5;

// The block sizes chosen for one configuration.
struct BlockSizes {
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;
  std::uint16_t maximum_key_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;
  std::uint16_t key_block_columns = 0;
  // Number of phases; the finalization phase is final_phase - 1.
  std::uint64_t final_phase = 0;
};

// Validates the configuration and chooses the block sizes.
[[nodiscard]] Result<BlockSizes> choose_block_sizes(const FlashAttentionConfig& config);

// Tasks, key/value blocks and the memory of every tile.
struct Placement {
  std::vector<AttentionTaskPlacement> tasks;
  std::vector<AttentionKeyValuePlacement> key_values;
  // Home allocations of every task and key/value block.
  std::vector<Allocation> allocations;
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  // End of the data used on each task tile (tile i at position i).
  std::vector<std::uint32_t> data_ends;
  // Bytes of each task's interleaved score block, in task order.
  std::vector<std::uint32_t> scores_bytes;
};

[[nodiscard]] Result<Placement> place(const FlashAttentionConfig& config, const BlockSizes& sizes);

// The phases of all passes and the staging allocations of their exchanges.
struct Passes {
  std::vector<Phase> phases;
  std::vector<Allocation> staging;
};

[[nodiscard]] Passes build_passes(const FlashAttentionConfig& config, const BlockSizes& sizes,
                                  const Placement& placement);

}  // namespace vorn_compiler::attention::detail
