// The blocked matrix-product planner: output = left x right planned directly
// over the tiles. Every operand block lives resident on a tile; the output is
// computed in waves of at most one block per tile, accumulating over the inner
// blocks in interleaved memory, and is then copied to its resident home.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "vorn_compiler/planners/gemm_tuning.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_support/describe.hpp"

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

// Where the phases of one wave stand in a blocked GEMM's schedule. A wave is
// one exchange phase and one compute phase per round (inner block), then the
// evacuation exchange and the copy phase. A planner that builds on a GEMM's
// schedule (the MLP) receives these with the plan instead of counting
// positions; they are not part of the plan's record.
struct GemmWavePhases {
  std::uint64_t first_round = 0;  // the exchange phase of the first round
  std::uint64_t last_round = 0;   // the compute phase of the last round (the finished accumulators)
  std::uint64_t evacuation = 0;   // the exchange phase that sends the accumulators home
  std::uint64_t copy = 0;         // the compute phase that stores them
  bool operator==(const GemmWavePhases&) const = default;
};

// The configuration's conditions one by one, in the order a user fixes them:
// rows, inner_dimension and columns at least 1, rows at least 12 (the least
// one row shard holds); block_dimension 64 (or 128 for f16);
// inner_block_dimension a positive multiple of 8 (16 for f16); columns and
// inner_dimension multiples of their blocks; tile_count 1..1472; data_base
// 32-aligned, below data_limit, and data_limit inside tile SRAM. The first one
// broken is a CompileError::Graph with its field ("block_dimension must be 64
// for f32 (64 or 128 for f16), got 7"). The row block is not checked: it is
// what choose_gemm_row_block picks once these hold.
[[nodiscard]] Result<void> check_gemm_config(const BlockedGemmConfig& config);

// Validates the configuration (check_gemm_config, then a row block of at
// least 1 that leaves every row shard 12 rows or more, then the blocks'
// fit in memory and the exchange), places every block and schedules the
// waves. Deterministic; the first failing step returns its error.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

// Field lists: the one place each record's fields are named, in order.

constexpr auto describe(std::type_identity<BlockedGemmConfig>) {
  using namespace vorn_support::describing;
  using C = BlockedGemmConfig;
  return record<C>("BlockedGemmConfig", member("rows", &C::rows), member("inner_dimension", &C::inner_dimension),
                   member("columns", &C::columns), member("block_dimension", &C::block_dimension),
                   member("inner_block_dimension", &C::inner_block_dimension),
                   member("row_block_dimension", &C::row_block_dimension), member("tile_count", &C::tile_count),
                   member("data_base", &C::data_base), member("data_limit", &C::data_limit),
                   member("data_type", &C::data_type));
}

constexpr auto describe(std::type_identity<BlockPlacement>) {
  using namespace vorn_support::describing;
  using B = BlockPlacement;
  return record<B>("BlockPlacement", member("tensor", &B::tensor), member("tile", &B::tile),
                   member("address", &B::address), member("block_row", &B::block_row),
                   member("block_column", &B::block_column), member("row_start", &B::row_start),
                   member("rows", &B::rows), member("column_start", &B::column_start), member("columns", &B::columns));
}

constexpr auto describe(std::type_identity<GemmWavePhases>) {
  using namespace vorn_support::describing;
  using W = GemmWavePhases;
  return record<W>("GemmWavePhases", member("first_round", &W::first_round), member("last_round", &W::last_round),
                   member("evacuation", &W::evacuation), member("copy", &W::copy));
}

constexpr auto describe(std::type_identity<BlockedGemmPlan>) {
  using namespace vorn_support::describing;
  using P = BlockedGemmPlan;
  return record<P>("BlockedGemmPlan", member("schedule", &P::schedule), member("left", &P::left),
                   member("right", &P::right), member("output", &P::output));
}

}  // namespace vorn_compiler
