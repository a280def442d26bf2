// The conditions a blocked product's sizes, blocks, tiles and data window
// must meet, checked one by one in the order a user fixes them (sizes, then
// blocks, then how they divide, then tiles, then the data window), so that
// each broken condition has its own message naming its field. The GEMM and
// the MLP name the sizes differently; the rest is shared.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn_compiler/planners/gemm.hpp"

namespace vorn_compiler::gemm_detail {

// No row shard may hold fewer rows than this (the kernels' six workers).
inline constexpr std::uint16_t fewest_shard_rows = 12;
// Resident matrices start on this boundary.
inline constexpr std::uint32_t matrix_alignment = 32;

// What the caller's configuration calls the product's three sizes.
struct SizeNames {
  std::string_view rows;     // "rows" ("batch" for the MLP)
  std::string_view inner;    // "inner_dimension" ("width")
  std::string_view columns;  // "columns" ("width")
};

// The first condition `config` breaks, as CompileError::Graph with its
// field; the row block is not checked (it is what the tuning chooses).
[[nodiscard]] Result<void> check_product(const BlockedGemmConfig& config, const SizeNames& names);

// The row block's own conditions, once the rest holds.
[[nodiscard]] Result<void> check_row_block(const BlockedGemmConfig& config, std::string_view rows_name);

}  // namespace vorn_compiler::gemm_detail
