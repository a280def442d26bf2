#include "vorn_compiler/compile/allocator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "vorn_support/checked.hpp"
#include "vorn_support/reserve.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler {

using vorn_support::reserve_one_more;

namespace {

constexpr std::uint32_t kMaxAddress = std::numeric_limits<std::uint32_t>::max();

// End of an existing allocation, saturated at the 32-bit maximum.
[[nodiscard]] std::uint32_t saturated_end(const Allocation& allocation) noexcept {
  return vorn_support::checked_add(allocation.address, allocation.size).value_or(kMaxAddress);
}

[[nodiscard]] bool conflicts(const Allocation& existing, std::uint64_t live_from, std::uint64_t live_until,
                             std::uint32_t address, std::uint32_t end) noexcept {
  return lifetimes_overlap(existing.live_from, existing.live_until, live_from, live_until) && existing.address < end &&
         address < saturated_end(existing);
}

}  // namespace

Result<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return memory_error("invalid alignment");
  const auto aligned = vorn_support::checked_align_up(value, alignment);
  if (!aligned) return memory_error("address overflow");
  return *aligned;
}

Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                             std::uint32_t alignment, AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label) {
  std::vector<Allocation>& on_tile = by_tile[tile];
  for (const MemoryArena& arena : arenas) {
    VORN_TRY(std::uint32_t candidate, align_u32(arena.base, alignment));
    while (candidate < arena.limit) {
      const auto end = vorn_support::checked_add(candidate, size);
      if (!end) return memory_error("address overflow");
      if (*end > arena.limit) break;
      const Allocation* blocking = nullptr;
      for (const Allocation& existing : on_tile) {
        if (conflicts(existing, live_from, live_until, candidate, *end)) {
          blocking = &existing;
          break;
        }
      }
      if (blocking == nullptr) {
        Allocation allocation{tensor, tile, candidate, size, live_from, live_until, std::move(kind)};
        // Make room in both lists first so that a failed append leaves neither changed.
        reserve_one_more(allocations);
        reserve_one_more(on_tile);
        on_tile.push_back(allocation);
        allocations.push_back(std::move(allocation));
        return {};
      }
      // Every aligned address below the blocking region's end still overlaps it.
      const auto blocking_end = vorn_support::checked_add(blocking->address, blocking->size);
      if (!blocking_end) return memory_error("address overflow");
      VORN_TRY(candidate, align_u32(*blocking_end, alignment));
    }
  }
  return memory_error(fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label));
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
                                       std::uint64_t live_from, std::uint64_t live_until,
                                       const MemoryConstraint& constraint) {
  const std::uint32_t base = constraint.base;
  const std::uint32_t limit = constraint.limit;
  const std::uint32_t alignment = constraint.alignment;
  if (size == 0 || live_from >= live_until || !std::has_single_bit(alignment) || base >= limit || size > limit - base) {
    return memory_error("invalid allocation constraint");
  }
  const auto exhausted = [&] {
    return memory_error(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}", size, tile, base, limit));
  };

  // Only allocations on this tile with an overlapping live range can conflict.
  std::vector<const Allocation*> relevant;
  for (const Allocation& existing : allocations) {
    if (existing.tile == tile && lifetimes_overlap(existing.live_from, existing.live_until, live_from, live_until)) {
      relevant.push_back(&existing);
    }
  }

  // Candidates are multiples of the alignment. Instead of stepping one
  // alignment at a time past a blocking region, the search jumps to the next
  // candidate that could clear it; every skipped candidate would still overlap
  // that region, so the result is the same as stepping.
  const std::uint32_t mask = alignment - 1;
  const std::uint32_t last_start = limit - size;  // highest start whose end stays inside the window

  if (constraint.placement == MemoryPlacement::High) {
    std::uint32_t candidate = last_start & ~mask;
    while (candidate >= base) {
      const std::uint32_t end = candidate + size;  // at most `limit`
      std::optional<std::uint32_t> lowest_blocking;
      for (const Allocation* existing : relevant) {
        if (existing->address < end && candidate < saturated_end(*existing)) {
          lowest_blocking = std::min(lowest_blocking.value_or(kMaxAddress), existing->address);
        }
      }
      if (!lowest_blocking) return candidate;
      // The next candidate must end at or before the lowest blocking address.
      if (*lowest_blocking < size) break;
      candidate = (*lowest_blocking - size) & ~mask;
    }
    return exhausted();
  }

  // No multiple of the alignment at or above `base` fits in 32 bits: the
  // window holds no candidate at all.
  const auto first = vorn_support::checked_align_up(base, alignment);
  if (!first) return exhausted();
  std::uint32_t candidate = *first;
  while (candidate <= last_start) {
    const std::uint32_t end = candidate + size;  // at most `limit`
    std::optional<std::uint32_t> highest_end;
    for (const Allocation* existing : relevant) {
      const std::uint32_t existing_end = saturated_end(*existing);
      if (existing->address < end && candidate < existing_end) {
        highest_end = std::max(highest_end.value_or(0), existing_end);
      }
    }
    if (!highest_end) return candidate;
    const auto next = vorn_support::checked_align_up(*highest_end, alignment);
    if (!next) {
      // Stepping would have walked every remaining multiple of the alignment
      // below the 32-bit maximum before overflowing; it stops cleanly only if
      // one of them already lies past the last start.
      const std::uint32_t last_multiple = kMaxAddress & ~mask;
      if (last_multiple > last_start) break;
      return memory_error("allocation address overflow");
    }
    candidate = *next;
  }
  return exhausted();
}

}  // namespace vorn_compiler

fmt::format_context::iterator fmt::formatter<vorn_compiler::MemoryPlacement>::format(
    const vorn_compiler::MemoryPlacement& p, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{}", p == vorn_compiler::MemoryPlacement::Low ? "Low" : "High");
}

fmt::format_context::iterator fmt::formatter<vorn_compiler::MemoryConstraint>::format(
    const vorn_compiler::MemoryConstraint& c, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "MemoryConstraint {{ base: {}, limit: {}, alignment: {}, placement: {} }}", c.base,
                        c.limit, c.alignment, c.placement);
}
