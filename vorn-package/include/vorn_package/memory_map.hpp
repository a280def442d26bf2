// Hardware constants of the VORN21 processor on the tarsk board: the tile
// count and the byte addresses of each tile's SRAM map.
#pragma once

#include <cstdint>

namespace vorn_package {

// Tiles on the tarsk board.
inline constexpr std::uint16_t VORN21_TILE_COUNT = 1472;

// Receive buffers of exchanges live in [base, limit).
inline constexpr std::uint32_t VORN21_EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t VORN21_EXCHANGE_WINDOW_LIMIT = 0x58000;

// The interleaved memory region, where planners keep accumulators and score
// blocks.
inline constexpr std::uint32_t VORN21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t VORN21_INTERLEAVED_MEMORY_BYTES = 0x8000;

// Default data arenas of compiled graphs; the interleaved region between them
// is a hole no region of a compiled graph may span.
inline constexpr std::uint32_t VORN21_LOW_DATA_BASE = 0x58000;
inline constexpr std::uint32_t VORN21_LOW_DATA_LIMIT = 0x80000;
inline constexpr std::uint32_t VORN21_HIGH_DATA_BASE = 0x88000;
inline constexpr std::uint32_t VORN21_HIGH_DATA_LIMIT = 0xe0000;

// End of the addressable tile SRAM in use.
inline constexpr std::uint32_t VORN21_SRAM_LIMIT = 0xe8000;

}  // namespace vorn_package
