// Row-block tuning of the blocked matrix product: the element type shared by
// the GEMM and MLP planners, the row blocks that give a feasible and distinct
// balanced row sharding, and the choice of the one that keeps the per-tile
// work smallest when the output blocks are spread over the tiles in waves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorn_ir/kernels.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_compiler {

// Element type of a blocked GEMM or MLP. Spelled like an enumeration
// (`GemmDataType::F16`), with the element size and kernel element attached.
struct GemmDataType {
  enum Kind : std::uint8_t { F16 = 0, F32 = 1 };

  Kind kind = F32;

  constexpr GemmDataType() noexcept = default;
  constexpr GemmDataType(Kind value) noexcept : kind(value) {}  // NOLINT(google-explicit-constructor)

  bool operator==(const GemmDataType&) const = default;

  // Bytes of one element: 2 for F16, 4 for F32.
  [[nodiscard]] constexpr std::uint32_t element_bytes() const noexcept { return kind == F16 ? 2U : 4U; }
  // The element of the matrix kernels (vorn_ir/kernels.hpp) that work on it.
  [[nodiscard]] constexpr KernelElement kernel_element() const noexcept {
    return kind == F16 ? KernelElement::F16 : KernelElement::F32;
  }
};

// Every row block from 12 upwards that yields a feasible row sharding with a
// shard count no smaller row block already gives, in ascending order. Empty
// when a size is 0, `columns` is not a multiple of `block_dimension`, or no
// row block fits one exchange transfer and the accumulator region.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type);

// `gemm_row_block_candidates_for` with F32 elements.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                                   std::uint16_t inner_block_dimension,
                                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                                   std::uint16_t tile_count);

// The candidate with the smallest (waves x largest shard rows, waves, unused
// tiles); the smallest row block on a tie; nothing without candidates.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                                     std::uint16_t inner_block_dimension,
                                                                     std::uint16_t columns,
                                                                     std::uint16_t block_dimension,
                                                                     std::uint16_t tile_count, GemmDataType data_type);

// `choose_gemm_row_block_for` with F32 elements.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                                 std::uint16_t inner_block_dimension,
                                                                 std::uint16_t columns, std::uint16_t block_dimension,
                                                                 std::uint16_t tile_count);

}  // namespace vorn_compiler

template <>
struct fmt::formatter<vorn_compiler::GemmDataType> : vorn_support::DebugFormatter {
  auto format(const vorn_compiler::GemmDataType& type, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", type.kind == vorn_compiler::GemmDataType::F16 ? "F16" : "F32");
  }
};
