// Compiler options: the tile count and the memory windows a tensor graph is
// compiled into, with their defaults and validity rules.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "vorn_ir/error.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_compiler {

// A half-open byte window [base, limit) of tile data memory.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;  // exclusive
  bool operator==(const MemoryArena&) const = default;
};

struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
  std::uint32_t exchange_limit = vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
  // Home storage of tensors, tried in list order.
  std::vector<MemoryArena> data_arenas{{vorn_package::VORN21_LOW_DATA_BASE, vorn_package::VORN21_LOW_DATA_LIMIT},
                                       {vorn_package::VORN21_HIGH_DATA_BASE, vorn_package::VORN21_HIGH_DATA_LIMIT}};

  bool operator==(const CompilerOptions&) const = default;

  // The defaults: 64 tiles, the staging window 0x50000..0x58000 and the two
  // data arenas around the interleaved region.
  [[nodiscard]] static CompilerOptions default_options() { return CompilerOptions{}; }
};

// The validity rules of compilation, one by one in field order: the tile
// count within the board, the staging window inside the receive window, and
// every arena non-empty, above the staging window, inside the tile's SRAM
// (ending at or before VORN21_SRAM_LIMIT) and after the one before it. The
// first rule broken, as CompileError::Graph naming its field
// ("data_arenas[1] 0x88000:0xe8001 passes the end of tile SRAM at 0xe8000").
[[nodiscard]] Result<void> check_options(const CompilerOptions& options);

// Whether check_options finds nothing.
[[nodiscard]] bool options_are_valid(const CompilerOptions& options) noexcept;

constexpr auto describe(std::type_identity<MemoryArena>) {
  using namespace vorn_support::describing;
  return record<MemoryArena>("MemoryArena", member("base", &MemoryArena::base), member("limit", &MemoryArena::limit));
}

constexpr auto describe(std::type_identity<CompilerOptions>) {
  using namespace vorn_support::describing;
  using O = CompilerOptions;
  return record<O>("CompilerOptions", member("tile_count", &O::tile_count), member("exchange_base", &O::exchange_base),
                   member("exchange_limit", &O::exchange_limit), member("data_arenas", &O::data_arenas));
}

}  // namespace vorn_compiler
