/*
 * Validates compiler options against the board's memory map and returns an error naming the first
 * field that breaks a rule. The rules are: the tile count lies within the board; the exchange
 * window lies inside the board's receive window and is not empty; and the data arenas are each
 * non-empty, above the exchange window and inside SRAM, and come in ascending order without
 * overlap. The checks run in a fixed order, so when several fields are wrong only the earliest in
 * that order is reported.
 */
#include "vorn_ir/options.hpp"

#include <fmt/format.h>

#include "vorn_package/memory_map.hpp"

namespace vorn_compiler {

namespace {

using vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
using vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
using vorn_package::VORN21_SRAM_LIMIT;
using vorn_package::VORN21_TILE_COUNT;

// An arena is shown as hex base and limit: base 0x8000 and limit 0x10000 give "0x8000:0x10000".
std::string arena_text(const MemoryArena& arena) { return fmt::format("{:#x}:{:#x}", arena.base, arena.limit); }

}  // namespace

Result<void> check_options(const CompilerOptions& options) {
  if (options.tile_count == 0) return field_error("tile_count", "tile_count must be at least 1");
  if (options.tile_count > VORN21_TILE_COUNT) {
    return field_error(
        "tile_count", fmt::format("tile_count {} exceeds the board's {} tiles", options.tile_count, VORN21_TILE_COUNT));
  }
  if (options.exchange_base < VORN21_EXCHANGE_WINDOW_BASE) {
    return field_error("exchange_base", fmt::format("exchange_base {:#x} lies before the receive window at {:#x}",
                                                    options.exchange_base, VORN21_EXCHANGE_WINDOW_BASE));
  }
  if (options.exchange_limit > VORN21_EXCHANGE_WINDOW_LIMIT) {
    return field_error("exchange_limit",
                       fmt::format("exchange_limit {:#x} passes the end of the receive window at {:#x}",
                                   options.exchange_limit, VORN21_EXCHANGE_WINDOW_LIMIT));
  }
  // This runs after the two bounds checks, so a base or limit outside the board's window is
  // reported under its own field first. Equal values make an empty window and fail here.
  if (options.exchange_base >= options.exchange_limit) {
    return field_error("exchange_base", fmt::format("exchange_base {:#x} must lie below exchange_limit {:#x}",
                                                    options.exchange_base, options.exchange_limit));
  }
  if (options.data_arenas.empty()) return field_error("data_arenas", "data_arenas must hold at least one arena");
  for (std::size_t i = 0; i < options.data_arenas.size(); ++i) {
    const MemoryArena& arena = options.data_arenas[i];
    if (arena.base >= arena.limit) {
      return field_error("data_arenas", fmt::format("data_arenas[{}] {} is empty: its base must lie below its limit", i,
                                                    arena_text(arena)));
    }
    // Arenas may not overlap the exchange window: with exchange_limit 0x4000, an arena based at
    // 0x3000 is refused.
    if (arena.base < options.exchange_limit) {
      return field_error("data_arenas", fmt::format("data_arenas[{}] {} starts below exchange_limit {:#x}", i,
                                                    arena_text(arena), options.exchange_limit));
    }
    // Data placed past the end of SRAM would be written nowhere.
    if (arena.limit > VORN21_SRAM_LIMIT) {
      return field_error("data_arenas", fmt::format("data_arenas[{}] {} passes the end of tile SRAM at {:#x}", i,
                                                    arena_text(arena), VORN21_SRAM_LIMIT));
    }
    if (i > 0) {
      const MemoryArena& before = options.data_arenas[i - 1];
      // Limits are exclusive, so an arena may start exactly at the previous limit: after
      // 0x4000:0x5000, base 0x5000 passes and base 0x4fff fails.
      if (before.base >= arena.base || before.limit > arena.base) {
        return field_error("data_arenas",
                           fmt::format("data_arenas[{}] {} must start at or after the end of data_arenas[{}] {}", i,
                                       arena_text(arena), i - 1, arena_text(before)));
      }
    }
  }
  return {};
}

// The error text is dropped; callers that need the field and message use check_options.
bool options_are_valid(const CompilerOptions& options) noexcept { return check_options(options).has_value(); }

}  // namespace vorn_compiler
