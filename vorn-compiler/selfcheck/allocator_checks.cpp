/*
 * Exercises the two tile allocators. find_free_region searches one tile's address window against
 * an existing allocation list, and allocate_region places a tensor into a set of separate arenas
 * and appends the result. Each check builds a small allocation list by hand and asks for a region.
 * It then tests the address it gets back for alignment, window bounds, overlap with storage that
 * is still live, and reuse of storage whose lifetime has ended.
 */
#include "allocator_checks.hpp"

#include <array>
#include <vector>

#include "vorn_compiler/compile/allocator.hpp"

namespace vorn_compiler::tests {

using vorn_support::checks::require;

VORN_SELF_CHECK(constrained_allocator_obeys_bounds_and_reuses_dead_storage) {
  // Window [0x50000, 0x54000) with 32-byte alignment; the loop below checks every returned address
  // against base, limit and alignment, whichever end of the window the placement favours.
  const MemoryConstraint constraint{0x50000, 0x54000, 32, MemoryPlacement::High};
  const std::uint32_t first = require(find_free_region({}, 0, 256, 0, 1, constraint));
  const std::vector<Allocation> allocations{
      Allocation{TensorId{0}, 0, first, 256, 0, 1, AllocationKind{AllocationKind::Home{}}}};
  // concurrent shares tile 0 and lifetime [0, 1) with the first allocation, so it must land
  // elsewhere. later asks for [1, 2), which starts where the first ends, and other_tile asks on
  // tile 1; both may take the first address.
  const std::uint32_t concurrent = require(find_free_region(allocations, 0, 256, 0, 1, constraint));
  const std::uint32_t later = require(find_free_region(allocations, 0, 256, 1, 2, constraint));
  const std::uint32_t other_tile = require(find_free_region(allocations, 1, 256, 0, 1, constraint));

  for (const std::uint32_t address : {first, concurrent, later, other_tile}) {
    VORN_CHECK_MSG(address % 32 == 0, "address {:#x} is not 32-byte aligned", address);
    VORN_CHECK_MSG(address >= constraint.base, "address {:#x} is below the window", address);
    VORN_CHECK_MSG(address + 256 <= constraint.limit, "address {:#x} ends past the window", address);
  }
  // Two 256-byte regions are disjoint when one ends at or before the other starts.
  VORN_CHECK(concurrent + 256 <= first || first + 256 <= concurrent);
  VORN_CHECK_EQ(later, first);
  VORN_CHECK_EQ(other_tile, first);
}

VORN_SELF_CHECK(constrained_allocator_reports_exhaustion) {
  // The window is only 0x40 = 64 bytes, and one staging allocation on tile 7, live [3, 5), fills
  // it. The 32-byte request on tile 7 for [4, 6) overlaps it at step 4, so no region is left.
  const MemoryConstraint constraint{0x50000, 0x50040, 32, MemoryPlacement::Low};
  const std::vector<Allocation> allocations{
      Allocation{TensorId{0}, 7, 0x50000, 0x40, 3, 5, AllocationKind{AllocationKind::ExchangeStaging{3}}}};
  const auto result = find_free_region(allocations, 7, 32, 4, 6, constraint);
  VORN_CHECK_MSG(!result.has_value(), "a full window handed out {:#x}", result.value_or(0));
}

VORN_SELF_CHECK(segmented_allocator_never_spans_holes_and_reuses_lifetimes) {
  // The first arena holds 0x100 = 256 bytes, too few for a 512-byte tensor, so both tensors must
  // fit inside the 0x400-byte second arena rather than run across the hole after 0x58100.
  const std::array<MemoryArena, 2> arenas{MemoryArena{0x58000, 0x58100}, MemoryArena{0x60000, 0x60400}};
  std::vector<Allocation> allocations;
  TileAllocations by_tile;
  require(allocate_region(allocations, by_tile, TensorId{0}, 3, 512, 0, 2, 32, AllocationKind{AllocationKind::Home{}},
                          arenas, "large tensor"));
  // Lifetime [2, 4) begins where [0, 2) ends on the same tile 3, so the later tensor may reuse the
  // first address, as checked below.
  require(allocate_region(allocations, by_tile, TensorId{1}, 3, 512, 2, 4, 32, AllocationKind{AllocationKind::Home{}},
                          arenas, "later tensor"));

  VORN_CHECK_EQ(allocations.size(), std::size_t{2});
  for (const Allocation& allocation : allocations) {
    bool inside_one = false;
    for (const MemoryArena& arena : arenas) {
      inside_one =
          inside_one || (allocation.address >= arena.base && allocation.address + allocation.size <= arena.limit);
    }
    VORN_CHECK_MSG(inside_one, "{} spans an arena boundary", allocation);
  }
  VORN_CHECK_EQ(allocations[0].address, allocations[1].address);
}

}  // namespace vorn_compiler::tests
