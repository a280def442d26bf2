// Tile memory allocators. A region is a byte range of one tile's SRAM live over
// a half-open range of phase indices; two regions on a tile may share bytes
// only when their live ranges do not overlap.
//  - allocate_region: the segmented allocator of memory planning. Tries arenas
//    in order, never spans the gap between two arenas, places at the lowest
//    fitting aligned address and records the allocation.
//  - find_free_region: the constrained allocator. Searches one window upward or
//    downward and only returns an address.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn_ir/error.hpp"
#include "vorn_ir/options.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_compiler {

enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // lowest fitting address, searching upward
  High = 1,  // highest fitting address, searching downward
};

struct MemoryConstraint {
  std::uint32_t base = 0;       // first usable byte address
  std::uint32_t limit = 0;      // first address past the window
  std::uint32_t alignment = 1;  // a power of two
  MemoryPlacement placement = MemoryPlacement::Low;
  bool operator==(const MemoryConstraint&) const = default;
};

// Per-tile allocation index: the allocations already placed on each tile, in
// placement order. It mirrors the flat allocation list.
using TileAllocations = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

// Whether the half-open ranges [a_start, a_end) and [b_start, b_end) overlap;
// an empty or reversed range is never live and overlaps nothing.
[[nodiscard]] constexpr bool lifetimes_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                                               std::uint64_t b_end) noexcept {
  return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

// The smallest multiple of `alignment` (any non-zero value) at or above
// `value`. Fails with Memory("address overflow") when that multiple is beyond
// the 32-bit range, and with Memory("invalid alignment") for alignment 0.
[[nodiscard]] Result<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment);

// Places a region of `size` bytes for `tensor` on `tile`, live over
// [live_from, live_until), at the lowest aligned address of the first arena
// with room, and appends it to `allocations` and to the tile's list in
// `by_tile`. Scans only that tile's list.
[[nodiscard]] Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile,
                                           TensorId tensor, std::uint16_t tile, std::uint32_t size,
                                           std::uint64_t live_from, std::uint64_t live_until, std::uint32_t alignment,
                                           AllocationKind kind, std::span<const MemoryArena> arenas,
                                           std::string_view label);

// Finds an address for a region of `size` bytes on `tile`, live over
// [live_from, live_until), inside the constraint's window, conflicting with no
// allocation of `allocations`. Records nothing.
[[nodiscard]] Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                                     std::uint32_t size, std::uint64_t live_from,
                                                     std::uint64_t live_until, const MemoryConstraint& constraint);

}  // namespace vorn_compiler

VORN_DEBUG_FORMATTER(vorn_compiler::MemoryPlacement);
VORN_DEBUG_FORMATTER(vorn_compiler::MemoryConstraint);
