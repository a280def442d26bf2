// The blocked matrix-product planner: output = left x right planned directly
// over the tiles. Every operand block lives resident on a tile; the output is
// computed in waves of at most one block per tile, accumulating over the inner
// blocks in interleaved memory, and is then copied to its resident home.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn_compiler/error.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/schedule.hpp"

namespace vorn_compiler {

struct BlockedGemmConfig {
  std::uint16_t rows = 0;                   // rows of the left operand and of the output
  std::uint16_t inner_dimension = 0;        // left columns = right rows
  std::uint16_t columns = 0;                // right and output columns
  std::uint16_t block_dimension = 0;        // width of one output column block
  std::uint16_t inner_block_dimension = 0;  // depth of one inner block
  std::uint16_t row_block_dimension = 0;    // most rows of one row shard; not 0
  std::uint16_t tile_count = 0;             // tiles used, one output block per tile per wave; not 0
  std::uint32_t data_base = 0;              // first byte of the resident data window
  std::uint32_t data_limit = 0;             // end (exclusive) of the resident data window
  GemmDataType data_type = GemmDataType::F32;
  bool operator==(const BlockedGemmConfig&) const = default;
};

// One matrix block on one tile.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // resident copy on `tile`
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  bool operator==(const BlockPlacement&) const = default;
};

struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;  // resident homes of the output blocks
  bool operator==(const BlockedGemmPlan&) const = default;
};

// Validates the configuration, places every block and schedules the waves.
// Deterministic; the first failing step returns its error.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

}  // namespace vorn_compiler

VORN_DEBUG_FORMATTER(vorn_compiler::BlockedGemmConfig);
VORN_DEBUG_FORMATTER(vorn_compiler::BlockPlacement);
VORN_DEBUG_FORMATTER(vorn_compiler::BlockedGemmPlan);
