// Resident data of the planners (GEMM, MLP, attention): blocks are packed
// onto each tile from a common base by bumping that tile's cursor, and
// afterwards no tile may have run past the data limit.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorn_ir/error.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_compiler {

// The address of a `size`-byte region at `cursor` rounded up to `alignment`
// (non-zero), moving the cursor past it; nothing when an address would not
// fit 32 bits (the cursor is then unchanged).
[[nodiscard]] inline std::optional<std::uint32_t> bump(std::uint32_t& cursor, std::uint32_t size,
                                                       std::uint32_t alignment = 1) {
  const auto address = vorn_support::checked_align_up<std::uint32_t>(cursor, alignment);
  const auto end = address ? vorn_support::checked_add<std::uint32_t>(*address, size) : std::nullopt;
  if (!end) return std::nullopt;
  cursor = *end;
  return *address;
}

// Memory("{what} exhausts tile {}: 0x{:x} exceeds 0x{:x}") for the first tile
// (position in `cursors`) whose data ends past `limit`; then, since a window
// that holds every tile's data must still lie inside the tile's SRAM,
// Memory("{what} window 0x{:x}..0x{:x} passes the end of tile SRAM at 0x{:x}").
[[nodiscard]] inline Result<void> check_tile_data(std::span<const std::uint32_t> cursors, std::uint32_t base,
                                                  std::uint32_t limit, std::string_view what) {
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > limit) {
      return memory_error(fmt::format("{} exhausts tile {}: 0x{:x} exceeds 0x{:x}", what, tile, cursors[tile], limit));
    }
  }
  if (limit > vorn_package::VORN21_SRAM_LIMIT) {
    return memory_error(fmt::format("{} window 0x{:x}..0x{:x} passes the end of tile SRAM at 0x{:x}", what, base, limit,
                                    vorn_package::VORN21_SRAM_LIMIT));
  }
  return {};
}

// Memory("{what} of tile {} at 0x{:x}..0x{:x} overlaps the exchange window
// 0x{:x}..0x{:x}") for the first tile whose data, from `base` to its cursor,
// reaches into the window where the GEMM and MLP planners stage every
// received block.
[[nodiscard]] inline Result<void> check_clear_of_exchange_window(std::span<const std::uint32_t> cursors,
                                                                 std::uint32_t base, std::string_view what) {
  constexpr std::uint32_t window_base = vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
  constexpr std::uint32_t window_limit = vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > base && base < window_limit && window_base < cursors[tile]) {
      return memory_error(fmt::format("{} of tile {} at 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x}",
                                      what, tile, base, cursors[tile], window_base, window_limit));
    }
  }
  return {};
}

}  // namespace vorn_compiler
