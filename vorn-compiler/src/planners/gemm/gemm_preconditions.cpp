/*
 * Validates a blocked product's configuration and returns the first broken condition as a field
 * error, so each failure names one field. check_product tests sizes, block sizes, divisibility,
 * the tile count and the data window in that fixed order and stops at the first failure.
 * check_row_block is separate and expects check_product to have passed, since it divides by a
 * shard count that is only non-zero for non-zero rows. check_gemm_config binds the GEMM's own size
 * names. Other callers pass their own SizeNames so messages use their field names.
 */
#include "planners/gemm/gemm_preconditions.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "vorn_package/memory_map.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_compiler::gemm_detail {

namespace {

using vorn_package::VORN21_SRAM_LIMIT;
using vorn_package::VORN21_TILE_COUNT;

// Every refusal carries its field name beside the message; the view is copied into a std::string
// for field_error.
std::unexpected<CompileError> refuse(std::string_view field, std::string message) {
  return field_error(std::string(field), std::move(message));
}

}  // namespace

Result<void> check_product(const BlockedGemmConfig& config, const SizeNames& names) {
  const bool f16 = config.data_type == GemmDataType::F16;
  // Zero is refused here because 0 would pass every divisibility check below, as 0 is a multiple
  // of anything.
  for (const auto& [name, value] : {std::pair{names.rows, config.rows}, std::pair{names.inner, config.inner_dimension},
                                    std::pair{names.columns, config.columns}}) {
    if (value == 0) return refuse(name, fmt::format("{} must be at least 1", name));
  }
  // For example, rows 10 is refused here even though it is at least 1.
  if (config.rows < fewest_shard_rows) {
    return refuse(names.rows, fmt::format("{} {} is fewer than {}, the least one row shard holds", names.rows,
                                          config.rows, fewest_shard_rows));
  }
  // Accepts 64 for either type and 128 only for f16, so f32 with 128 is refused.
  if (config.block_dimension != 64 && !(f16 && config.block_dimension == 128)) {
    return refuse("block_dimension",
                  fmt::format("block_dimension must be {}, got {}",
                              f16 ? "64 or 128 for f16" : "64 for f32 (64 or 128 for f16)", config.block_dimension));
  }
  // For example, inner block 24 passes for f32 but fails for f16. Zero needs its own test because
  // 0 % n is 0.
  const std::uint16_t inner_micro = f16 ? 16 : 8;
  if (config.inner_block_dimension == 0 || config.inner_block_dimension % inner_micro != 0) {
    return refuse("inner_block_dimension",
                  fmt::format("inner_block_dimension must be a positive multiple of {}, got {}",
                              f16 ? "16 for f16" : "8 for f32 (16 for f16)", config.inner_block_dimension));
  }
  // block_dimension is 64 or 128 by now, so this modulo never divides by zero. For example,
  // columns 192 with block 64 passes (3 column blocks), and 200 is refused.
  if (config.columns % config.block_dimension != 0) {
    return refuse(names.columns, fmt::format("{} {} is not a multiple of block_dimension {}", names.columns,
                                             config.columns, config.block_dimension));
  }
  // inner_block_dimension was found non-zero above, so this modulo is defined.
  if (config.inner_dimension % config.inner_block_dimension != 0) {
    return refuse(names.inner, fmt::format("{} {} is not a multiple of inner_block_dimension {}", names.inner,
                                           config.inner_dimension, config.inner_block_dimension));
  }
  if (config.tile_count == 0) return refuse("tile_count", "tile_count must be at least 1");
  if (config.tile_count > VORN21_TILE_COUNT) {
    return refuse("tile_count",
                  fmt::format("tile_count {} exceeds the board's {} tiles", config.tile_count, VORN21_TILE_COUNT));
  }
  // Base 0x20 passes and 0x30 fails; the window must also be non-empty and end at or before tile
  // SRAM's end.
  if (config.data_base % matrix_alignment != 0) {
    return refuse("data_base",
                  fmt::format("data_base {:#x} is not a multiple of {}", config.data_base, matrix_alignment));
  }
  if (config.data_base >= config.data_limit) {
    return refuse("data_base",
                  fmt::format("data_base {:#x} must lie below data_limit {:#x}", config.data_base, config.data_limit));
  }
  if (config.data_limit > VORN21_SRAM_LIMIT) {
    return refuse("data_limit", fmt::format("data_limit {:#x} passes the end of tile SRAM at {:#x}", config.data_limit,
                                            VORN21_SRAM_LIMIT));
  }
  return {};
}

// The row block is judged by the shards it produces, not by its own size. For example, rows 30
// with row block 12 gives ceil(30/12) = 3 shards of as few as 10 rows and is refused. Row block 16
// gives 2 shards of 15 rows and is accepted.
Result<void> check_row_block(const BlockedGemmConfig& config, std::string_view rows_name) {
  if (config.row_block_dimension == 0) return refuse("row_block_dimension", "row_block_dimension must be at least 1");
  // Shards as the planner balances them: ceil(rows / row block) of them,
  // the smallest holding rows / shards rows.
  const std::uint32_t shards = *vorn_support::checked_div_ceil<std::uint32_t>(config.rows, config.row_block_dimension);
  // shards is 0 only when rows is 0, which check_product refuses, so this division needs that
  // check to have run first.
  const std::uint32_t smallest = config.rows / shards;
  if (smallest < fewest_shard_rows) {
    return refuse("row_block_dimension",
                  fmt::format("row_block_dimension {} cuts {} {} into {} shards of as few as {} rows, fewer than {}",
                              config.row_block_dimension, rows_name, config.rows, shards, smallest, fewest_shard_rows));
  }
  return {};
}

}  // namespace vorn_compiler::gemm_detail

namespace vorn_compiler {

// Only the product's conditions are checked; the row block is left to the tuning.
Result<void> check_gemm_config(const BlockedGemmConfig& config) {
  return gemm_detail::check_product(config, {"rows", "inner_dimension", "columns"});
}

}  // namespace vorn_compiler
