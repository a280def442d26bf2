/*
 * Tests the tile memory allocator's helpers. lifetimes_overlap uses half-open ranges, and
 * align_u32 rounds up with overflow errors. find_free_region searches one address window at its
 * low or high end, and allocate_region fits a tensor into a list of arenas. Fixed cases pin down
 * the exact addresses and error texts, including near the top of the 32-bit space. Two seeded
 * random tests compare the allocator with brute-force searches: stepping_search for
 * find_free_region, and a loop in the test itself for allocate_region. SegmentedFixture keeps a
 * flat allocation list and a per-tile map across calls, so later placements in a test see the
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <random>

#include "vorn_compiler/compile/allocator.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

// Builds a home allocation; the tensor id defaults to 0 when a test does not care.
Allocation region(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::uint64_t from,
                  std::uint64_t until, std::uint64_t tensor = 0) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, kHome};
}

// Touching ranges such as [0,1) and [1,2) do not overlap. An empty range (1,1) overlaps nothing,
// and neither does a reversed one such as (4,2).
TEST(LifetimesOverlap, TreatsRangesAsHalfOpen) {
  EXPECT_FALSE(lifetimes_overlap(0, 1, 1, 2));
  EXPECT_FALSE(lifetimes_overlap(1, 2, 0, 1));
  EXPECT_TRUE(lifetimes_overlap(0, 2, 1, 2));
  EXPECT_FALSE(lifetimes_overlap(1, 1, 0, 5));
  EXPECT_FALSE(lifetimes_overlap(0, 5, 3, 3));
  EXPECT_FALSE(lifetimes_overlap(4, 2, 0, 5));
}

// Alignment need not be a power of two: 25 rounds up to 48 with alignment 24.
TEST(AlignU32, RoundsUpByWholeDivisions) {
  const std::vector<std::array<std::uint32_t, 3>> cases = {
      {33, 32, 64}, {64, 32, 64}, {0, 32, 0}, {25, 24, 48}, {0xfffffff0U, 16, 0xfffffff0U}, {7, 1, 7},
  };
  for (const auto& [value, alignment, expected] : cases) {
    const auto aligned = align_u32(value, alignment);
    ASSERT_TRUE(aligned.has_value()) << value << " / " << alignment;
    EXPECT_EQ(*aligned, expected);
  }
  // 0xfffffff1 would round up to 2^32, which does not fit in 32 bits, so the result is an error
  // instead of wrapping to 0.
  EXPECT_EQ(align_u32(0xfffffff1U, 16), std::unexpected(CompileError::memory("address overflow")));
  EXPECT_EQ(align_u32(5, 0), std::unexpected(CompileError::memory("invalid alignment")));
}

// The cases, in order: zero size, an empty lifetime, a reversed lifetime, alignment 24, alignment
// 0, 0x101 bytes in a 0x100 window, an empty window and a reversed window. Unlike align_u32,
// find_free_region rejects alignment 24.
TEST(FindFreeRegion, RejectsInvalidConstraints) {
  const MemoryConstraint window{0x50000, 0x50100, 32, MemoryPlacement::Low};
  struct Case {
    std::uint32_t size;
    std::uint64_t from, until;
    MemoryConstraint constraint;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, window},
      {32, 2, 2, window},
      {32, 3, 2, window},
      {32, 0, 1, {0x50000, 0x50100, 24, MemoryPlacement::Low}},
      {32, 0, 1, {0x50000, 0x50100, 0, MemoryPlacement::High}},
      {0x101, 0, 1, window},
      {32, 0, 1, {0x50100, 0x50100, 32, MemoryPlacement::Low}},
      {32, 0, 1, {0x50100, 0x50000, 32, MemoryPlacement::High}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_free_region({}, 0, c.size, c.from, c.until, c.constraint),
              std::unexpected(CompileError::memory("invalid allocation constraint")));
  }
}

// The single allocation fills the 0x40-byte window on tile 7 for [3,5), and the query's [4,6)
// overlaps it in both placements.
TEST(FindFreeRegion, ReportsAnExhaustedWindow) {
  const std::vector<Allocation> full{
      Allocation{TensorId{0}, 7, 0x50000, 0x40, 3, 5, AllocationKind{AllocationKind::ExchangeStaging{3}}}};
  for (const MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    EXPECT_EQ(find_free_region(full, 7, 32, 4, 6, {0x50000, 0x50040, 32, placement}),
              std::unexpected(CompileError::memory("no 32-byte region for tile 7 in 0x50000..0x50040")));
  }
  // Disjoint lifetimes and other tiles do not block.
  EXPECT_EQ(find_free_region(full, 7, 32, 5, 6, {0x50000, 0x50040, 32, MemoryPlacement::Low}), 0x50000U);
  // Tile 8 sees an empty window, and High takes the last 32-aligned start that fits: 0x50040 -
  // 0x20 = 0x50020.
  EXPECT_EQ(find_free_region(full, 8, 32, 4, 6, {0x50000, 0x50040, 32, MemoryPlacement::High}), 0x50020U);
}

TEST(FindFreeRegion, PlacesAroundLiveRegions) {
  // Tile 0 has 0x1000..0x1040 and 0x10c0..0x1100 live during [0,4), which leaves the gap
  // 0x1040..0x10c0.
  const std::vector<Allocation> live{region(0, 0x1000, 0x40, 0, 4), region(0, 0x10c0, 0x40, 0, 4)};
  const MemoryConstraint low{0x1000, 0x1100, 0x40, MemoryPlacement::Low};
  const MemoryConstraint high{0x1000, 0x1100, 0x40, MemoryPlacement::High};
  EXPECT_EQ(find_free_region(live, 0, 0x40, 1, 2, low), 0x1040U);
  // High picks the top 0x40-aligned slot of the gap, 0x1080. A 0x80-byte request fits only at
  // 0x1040. Lifetime [4,5) misses both regions, so High uses 0x1100 - 0x40 = 0x10c0.
  EXPECT_EQ(find_free_region(live, 0, 0x40, 1, 2, high), 0x1080U);
  EXPECT_EQ(find_free_region(live, 0, 0x80, 1, 2, high), 0x1040U);
  EXPECT_EQ(find_free_region(live, 0, 0x40, 4, 5, high), 0x10c0U);
  // A window whose base is not aligned starts at the next multiple.
  EXPECT_EQ(find_free_region({}, 0, 0x10, 0, 1, {0x1001, 0x1100, 0x40, MemoryPlacement::Low}), 0x1040U);
  // 0x1001 rounds up to 0x1040, which already lies past the limit 0x1030, so no address qualifies.
  EXPECT_EQ(find_free_region({}, 0, 0x10, 0, 1, {0x1001, 0x1030, 0x40, MemoryPlacement::High}),
            std::unexpected(CompileError::memory("no 16-byte region for tile 0 in 0x1001..0x1030")));
}

TEST(FindFreeRegion, NeverWrapsAtTheTopOfTheAddressSpace) {
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  // Stepping past the last multiple of the alignment would leave the 32-bit range.
  const std::vector<Allocation> blocked{region(0, 0, 1, 0, 1), region(0, 0x80000000U, 0x7fffffffU, 0, 1)};
  EXPECT_EQ(find_free_region(blocked, 0, 1, 0, 1, {0, top, 0x80000000U, MemoryPlacement::Low}),
            std::unexpected(CompileError::memory("allocation address overflow")));
  // A region ending past the 32-bit maximum blocks up to the top.
  const std::vector<Allocation> huge{region(0, 0xffffff00U, 0x200, 0, 1)};
  // The region 0xffffff00 + 0x200 ends past 2^32, so the highest 16-aligned start below it is
  // 0xfffffef0.
  EXPECT_EQ(find_free_region(huge, 0, 0x10, 0, 1, {0xfffff000U, top, 0x10, MemoryPlacement::High}), 0xfffffef0U);
  // No multiple of the alignment lies inside the window.
  EXPECT_EQ(find_free_region({}, 0, 1, 0, 1, {0xfffffff1U, top, 0x10, MemoryPlacement::Low}),
            std::unexpected(CompileError::memory("no 1-byte region for tile 0 in 0xfffffff1..0xffffffff")));
}

// The plain search: every multiple of the alignment, one step at a time.
std::optional<std::uint32_t> stepping_search(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                             std::uint32_t size, std::uint64_t from, std::uint64_t until,
                                             const MemoryConstraint& c) {
  // fits works in 64 bits, so candidate + size never wraps. A conflict needs the same tile,
  // overlapping lifetimes and overlapping byte ranges.
  const auto fits = [&](std::uint64_t candidate) {
    if (candidate + size > c.limit) return false;
    for (const Allocation& a : allocations) {
      if (a.tile == tile && lifetimes_overlap(a.live_from, a.live_until, from, until) && a.address < candidate + size &&
          candidate < std::uint64_t{a.address} + a.size) {
        return false;
      }
    }
    return true;
  };
  std::optional<std::uint32_t> found;
  // Candidates are the multiples of the alignment from 0 upward, skipping those below base. Low
  // stops at the first that fits, and High keeps the last. Constraints are not validated; the
  // random test only draws valid ones.
  for (std::uint64_t candidate = 0; candidate + size <= c.limit; candidate += c.alignment) {
    if (candidate >= c.base && fits(candidate)) {
      found = static_cast<std::uint32_t>(candidate);
      if (c.placement == MemoryPlacement::Low) break;
    }
  }
  return found;
}

TEST(FindFreeRegion, AgreesWithSteppingSearchOnRandomLayouts) {
  std::mt19937_64 random(0x5eed);
  const auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  // Existing regions on tiles 0 and 1 may have empty lifetimes and may reach past the window. The
  // query is on tile 0 with a non-empty lifetime, a power-of-two alignment from 1 to 64, and a
  // size no larger than the window, so the constraint is always valid.
  for (int round = 0; round < 400; ++round) {
    std::vector<Allocation> allocations;
    const auto count = draw(0, 12);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto from = draw(0, 5);
      allocations.push_back(region(static_cast<std::uint16_t>(draw(0, 1)), static_cast<std::uint32_t>(draw(0, 0x400)),
                                   static_cast<std::uint32_t>(draw(1, 0x100)), from, from + draw(0, 3), i));
    }
    const auto base = static_cast<std::uint32_t>(draw(0, 0x200));
    const MemoryConstraint constraint{base, static_cast<std::uint32_t>(base + draw(1, 0x300)),
                                      std::uint32_t{1} << draw(0, 6),
                                      draw(0, 1) == 0 ? MemoryPlacement::Low : MemoryPlacement::High};
    const auto size = static_cast<std::uint32_t>(draw(1, constraint.limit - constraint.base));
    const auto from = draw(0, 5);
    const auto until = from + draw(1, 3);
    const auto expected = stepping_search(allocations, 0, size, from, until, constraint);
    const auto actual = find_free_region(allocations, 0, size, from, until, constraint);
    SCOPED_TRACE(fmt::format("round {}: {} size {} live {}..{}", round, constraint, size, from, until));
    // When the brute force finds nothing, any error from find_free_region is accepted.
    if (expected) {
      ASSERT_TRUE(actual.has_value()) << fmt::format("{}", actual.error());
      EXPECT_EQ(*actual, *expected);
    } else {
      EXPECT_FALSE(actual.has_value());
    }
  }
}

// place records into both allocations and by_tile through allocate_region. The label "tensor N"
// appears in its errors.
struct SegmentedFixture : ::testing::Test {
  std::vector<Allocation> allocations;
  TileAllocations by_tile;

  Result<void> place(std::uint64_t tensor, std::uint16_t tile, std::uint32_t size, std::uint64_t from,
                     std::uint64_t until, std::uint32_t alignment, std::span<const MemoryArena> arenas) {
    return allocate_region(allocations, by_tile, TensorId{tensor}, tile, size, from, until, alignment, kHome, arenas,
                           fmt::format("tensor {}", tensor));
  }
};

// Trace: t0 takes 0x58000. t1 overlaps t0 in time, so it goes to 0x58080. t2 goes to 0x580c0. For
// t3, 0x580e0 + 0x40 passes 0x58100, so it moves to the second arena at 0x60000. t4 starts at 2,
// when t0 has ended, so it reuses 0x58000. t5 is on tile 4 and gets 0x58000. For t6, the 0x50
// multiples in the first arena all hit a live region, and the first multiple in the second arena,
// 0x60040, clears t3.
TEST_F(SegmentedFixture, RecordsIntoBothListsAtTheLowestFittingAddress) {
  const std::array<MemoryArena, 2> arenas{MemoryArena{0x58000, 0x58100}, MemoryArena{0x60000, 0x60400}};
  ASSERT_TRUE(place(0, 3, 0x80, 0, 2, 32, arenas));
  ASSERT_TRUE(place(1, 3, 0x40, 1, 3, 32, arenas));
  ASSERT_TRUE(place(2, 3, 0x20, 0, 2, 32, arenas));    // above both
  ASSERT_TRUE(place(3, 3, 0x40, 0, 2, 32, arenas));    // would cross the first arena's limit
  ASSERT_TRUE(place(4, 3, 0x30, 2, 3, 32, arenas));    // reuses tensor 0 after it died
  ASSERT_TRUE(place(5, 4, 0x80, 0, 2, 32, arenas));    // other tile starts fresh
  ASSERT_TRUE(place(6, 3, 0x10, 0, 3, 0x50, arenas));  // not a power of two
  const std::vector<std::uint32_t> expected{0x58000, 0x58080, 0x580c0, 0x60000, 0x58000, 0x58000, 0x60040};
  ASSERT_EQ(allocations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(allocations[i].address, expected[i]) << i;
    EXPECT_EQ(allocations[i].tensor, TensorId{i});
  }
  // Tile 3's list holds t0 through t4 and t6 in placement order, so its entry 4 is tensor 4.
  ASSERT_EQ(by_tile.at(3).size(), 6U);
  EXPECT_EQ(by_tile.at(3)[4], allocations[4]);
  EXPECT_EQ(by_tile.at(4), std::vector<Allocation>{allocations[5]});
}

TEST_F(SegmentedFixture, ReportsAFullTileWithItsLabel) {
  const std::array<MemoryArena, 2> arenas{MemoryArena{0x58000, 0x58100}, MemoryArena{0x60000, 0x60100}};
  ASSERT_TRUE(place(0, 9, 0x100, 0, 4, 16, arenas));
  ASSERT_TRUE(place(1, 9, 0x100, 0, 4, 16, arenas));
  // Each arena is filled by a 0x100 region live during [0,4), and [3,5) overlaps both. With no
  // arenas at all, the 257-byte request in the next case fails the same way.
  EXPECT_EQ(place(2, 9, 0x10, 3, 5, 16, arenas),
            std::unexpected(CompileError::memory("tile 9 has no arena for 16 bytes allocating tensor 2")));
  EXPECT_EQ(place(3, 9, 0x101, 0, 1, 16, {}),
            std::unexpected(CompileError::memory("tile 9 has no arena for 257 bytes allocating tensor 3")));
  // Failed placements add nothing to either list.
  EXPECT_EQ(allocations.size(), 2U);
  EXPECT_EQ(by_tile.at(9).size(), 2U);
}

TEST_F(SegmentedFixture, NeverWrapsNearTheTopOfTheAddressSpace) {
  const std::array<MemoryArena, 1> top{MemoryArena{0xffffff00U, 0xffffffffU}};
  // 0xffffff00 + 0x200 passes 2^32, so the result is an overflow error, not a wrapped address.
  EXPECT_EQ(place(0, 0, 0x200, 0, 1, 16, top), std::unexpected(CompileError::memory("address overflow")));
  ASSERT_TRUE(place(1, 0, 0xe0, 0, 1, 16, top));
  // The blocking region's end rounded up to 0x100 leaves the 32-bit range.
  EXPECT_EQ(place(2, 0, 0x10, 0, 1, 0x100, top), std::unexpected(CompileError::memory("address overflow")));
  const std::array<MemoryArena, 1> unaligned{MemoryArena{0xfffffff1U, 0xffffffffU}};
  // Here the unaligned base is reported as an address overflow, whereas find_free_region reports
  // the same window as having no region.
  EXPECT_EQ(place(3, 0, 1, 0, 1, 16, unaligned), std::unexpected(CompileError::memory("address overflow")));
  EXPECT_EQ(place(4, 0, 1, 0, 1, 0, top), std::unexpected(CompileError::memory("invalid alignment")));
  EXPECT_EQ(allocations.size(), 1U);
}

TEST_F(SegmentedFixture, AgreesWithTheLowestFreeAddressOnRandomLayouts) {
  std::mt19937_64 random(0xa110c);
  const auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  const std::array<MemoryArena, 2> arenas{MemoryArena{0x100, 0x400}, MemoryArena{0x500, 0x900}};
  // Placements build up within a round, so each expected address takes the earlier tensors into
  // account. Alignments of 16, 32 and 48 include one that is not a power of two.
  for (int round = 0; round < 60; ++round) {
    allocations.clear();
    by_tile.clear();
    for (std::uint64_t tensor = 0; tensor < 24; ++tensor) {
      const auto tile = static_cast<std::uint16_t>(draw(0, 2));
      const auto size = static_cast<std::uint32_t>(draw(1, 0x180));
      const auto from = draw(0, 8);
      const auto until = from + draw(0, 4);
      const auto alignment = static_cast<std::uint32_t>(draw(1, 3) * 16);
      // The lowest aligned address of the first arena that conflicts with nothing.
      std::optional<std::uint32_t> expected;
      for (const MemoryArena& arena : arenas) {
        // Rounds the arena base up to the alignment: base 0x100 with alignment 48 gives 303 / 48 =
        // 6, and 6 x 48 = 288 = 0x120.
        for (std::uint64_t a = (arena.base + alignment - 1) / alignment * alignment; a + size <= arena.limit;
             a += alignment) {
          bool clear = true;
          for (const Allocation& other : allocations) {
            clear =
                clear && !(other.tile == tile && lifetimes_overlap(other.live_from, other.live_until, from, until) &&
                           other.address < a + size && a < other.address + other.size);
          }
          if (clear) {
            expected = static_cast<std::uint32_t>(a);
            break;
          }
        }
        if (expected) break;
      }
      const auto placed = place(tensor, tile, size, from, until, alignment, arenas);
      SCOPED_TRACE(fmt::format("round {} tensor {}", round, tensor));
      // The expected address is computed before place adds the new record. The lists grow only on
      // success, so back() is this tensor's record.
      ASSERT_EQ(placed.has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(allocations.back().address, *expected);
      }
    }
  }
}

}  // namespace
}  // namespace vorn_compiler
