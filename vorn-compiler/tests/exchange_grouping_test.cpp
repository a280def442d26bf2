// Grouping, colouring and slot ordering of one exchange phase, checked
// against a plain rendering of the rules: every pair of groups tested,
// saturations recounted at every pick, the remaining classes rescanned after
// every slot.
#include "lowering/exchange_grouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include "lowering/allocation_lookup.hpp"
#include "reference_lowering.hpp"
#include "vorn_compiler/compile/compile.hpp"
#include "vorn_compiler/compile/memory_plan.hpp"
#include "vorn_compiler/lowering/exchanges.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

using lowering_detail::coalesce_transfers;
using lowering_detail::color_exchange_groups;
using lowering_detail::ExchangeColoring;
using lowering_detail::groups_per_tile;
using lowering_detail::order_exchange_slots;
using lowering_detail::PendingGroup;
using reference::Pair;
using reference::reference_coloring;
using reference::reference_slots;

std::vector<bool> ready_before(const std::vector<PendingGroup>& groups, const std::set<Pair>& available) {
  std::vector<bool> ready;
  for (const PendingGroup& group : groups) ready.push_back(available.contains({group.tensor.value, group.source}));
  return ready;
}

// Worked example of the grouping key and order. The three transfers from tile 0 of tensor 0 with
// default bytes (4) form one group: destinations are ascending {1, 2, 5}, and the transfers field
// holds the list index that sent to each (4, 2 and 0). The 128-byte send keeps second place by
// first appearance. transfer(0, 7, 0, 8) differs only in bytes, so it opens a third group.
TEST(ExchangeGrouping, CoalescesBySourceTensorAndBytesInOrderOfFirstAppearance) {
  const std::vector<Transfer> transfers{transfer(0, 5, 0), transfer(3, 4, 1, 128), transfer(0, 2, 0),
                                        transfer(0, 7, 0, 8), transfer(0, 1, 0)};
  const std::vector<PendingGroup> expected{
      {0, TensorId{0}, 4, {1, 2, 5}, {4, 2, 0}}, {3, TensorId{1}, 128, {4}, {1}}, {0, TensorId{0}, 8, {7}, {3}}};
  EXPECT_EQ(coalesce_transfers(transfers), expected);
  // An empty transfer list yields no groups.
  EXPECT_TRUE(coalesce_transfers({}).empty());
}

// Lists made of runs of a few sends taking turns (as planners interleave the
// left and right blocks of a round), long and short runs, repeats of a
// destination: grouped as the plain rule groups them, each destination with
// the first transfer that sends to it.
TEST(ExchangeGrouping, CoalescingEqualsThePlainGroupingOnInterleavedSends) {
  // The fixed seed makes any failing iteration reproducible from its printed number.
  std::mt19937_64 rng(0x5EED0005);
  auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  for (int iteration = 0; iteration < 300; ++iteration) {
    // Each send value fixes one key: source send % 3, tensor send / 3, and 4 or 8 bytes by send %
    // 2. Source and tensor together recover send, so no two send values share a key.
    const std::uint64_t sends = draw(1, 10);
    std::vector<Transfer> list;
    for (std::uint64_t runs = draw(0, 40); runs > 0; --runs) {
      const std::uint64_t send = draw(0, sends - 1);
      // The inner draw picks the run's ceiling first: one run in four may be up to 20 transfers
      // long, the others 1 or 2.
      for (std::uint64_t n = draw(1, draw(0, 3) == 0 ? 20 : 2); n > 0; --n) {
        // Destinations are drawn from 3..40 and sources from 0..2, so a transfer never sends to
        // itself. A destination may still repeat within one key.
        list.push_back(transfer(static_cast<std::uint16_t>(send % 3), static_cast<std::uint16_t>(draw(3, 40)), send / 3,
                                static_cast<std::uint32_t>(4 * (1 + send % 2))));
      }
    }
    const std::vector<PendingGroup> groups = coalesce_transfers(list);
    const std::vector<PendingGroup> expected = reference::reference_groups(list);
    ASSERT_EQ(groups.size(), expected.size()) << iteration;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const PendingGroup& group = groups[g];
      // All fields but the transfer indices are compared against the reference here. The indices
      // are checked below against the list itself.
      ASSERT_EQ(std::tie(group.source, group.tensor, group.bytes, group.destinations),
                std::tie(expected[g].source, expected[g].tensor, expected[g].bytes, expected[g].destinations))
          << iteration;
      // One index per destination, so a destination repeated under one key is kept once.
      ASSERT_EQ(group.transfers.size(), group.destinations.size()) << iteration;
      for (std::size_t k = 0; k < group.destinations.size(); ++k) {
        // The index kept for each destination must be the earliest list position with the same
        // source, tensor, bytes and destination.
        const auto first = std::find_if(list.begin(), list.end(), [&](const Transfer& t) {
          return t.source_tile == group.source && t.tensor == group.tensor && t.bytes == group.bytes &&
                 t.destination_tile == group.destinations[k];
        });
        EXPECT_EQ(group.transfers[k], static_cast<std::uint32_t>(first - list.begin())) << iteration;
      }
    }
  }
}

// Each case is checked in both argument orders at the end of the loop, so the conflict test must
// be symmetric.
TEST(ExchangeGrouping, ConflictMeansASharedTileInAnyRole) {
  struct Case {
    std::uint16_t left_source;
    std::vector<std::uint16_t> left;
    std::uint16_t right_source;
    std::vector<std::uint16_t> right;
    bool conflict;
  };
  const Case cases[] = {
      {0, {1}, 0, {2}, true},        // same source
      {0, {1, 3}, 3, {4}, true},     // right source among left destinations
      {5, {6}, 0, {5}, true},        // left source among right destinations
      {0, {1, 2}, 3, {2, 4}, true},  // a common destination
      {0, {1, 2}, 3, {4, 5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict);
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

// In "degree first", group 2 (1 -> 2) shares tile 1 with group 0 and tile 2 with group 1. It is
// coloured first and gets 0. Groups 0 and 1 share no tile, so both take 1. In all-to-all every
// source sends to every other tile, so every two groups conflict and the 8 groups need 8 colours.
TEST(ExchangeGrouping, ColoursFollowTheStatedKey) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::vector<std::uint32_t> colors;
  };
  std::vector<Transfer> ring;
  for (std::uint16_t s = 0; s < 16; ++s) ring.push_back(transfer(s, static_cast<std::uint16_t>((s + 1) % 16), s));
  std::vector<Transfer> all_to_all;
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (d != s) all_to_all.push_back(transfer(s, d, s));
    }
  }
  const Case cases[] = {
      {"degree first", {transfer(0, 1, 0), transfer(2, 3, 1), transfer(1, 2, 2)}, {1, 1, 0}},
      {"ring alternates from tile 0", ring, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"all-to-all", all_to_all, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"shared tensor only", {transfer(0, 1, 0), transfer(2, 3, 0)}, {0, 0}},
      // Equal keys differ only in bytes: the larger group index wins.
      {"bytes tie", {transfer(0, 1, 0, 4), transfer(0, 2, 0, 8)}, {1, 0}},
  };
  for (const Case& c : cases) {
    const auto groups = coalesce_transfers(c.transfers);
    // groups_per_tile is derived from the same groups that are passed for colouring.
    const auto coloring = color_exchange_groups(groups, groups_per_tile(groups));
    ASSERT_TRUE(coloring.has_value()) << c.name;
    EXPECT_EQ(coloring->colors, c.colors) << c.name;
    // color_count must be one more than the largest colour used.
    EXPECT_EQ(coloring->color_count, *std::max_element(c.colors.begin(), c.colors.end()) + 1) << c.name;
  }
  // Colouring no groups still succeeds, with zero colours.
  const auto empty = color_exchange_groups({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->color_count, 0u);
}

TEST(ExchangeGrouping, RelaysSendAfterTheirDeliveryAndCyclesFail) {
  // 3 -> 1 and the relay 1 -> 3 of one tensor: the relay is coloured first
  // but tile 1 holds the tensor only after the delivery.
  const auto groups = coalesce_transfers(std::vector<Transfer>{transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)});
  // Group 0 is 3 -> 1 and group 1 is 1 -> 3. Group 1 takes colour 0, yet it must wait for group 0.
  const auto coloring = *color_exchange_groups(groups, groups_per_tile(groups));
  EXPECT_EQ(coloring.colors, (std::vector<std::uint32_t>{1, 0}));
  // The readiness flags are indexed by group: tile 3, the source of group 0, holds the tensor, and
  // tile 1 does not. So slot 0 holds group 0 and slot 1 the relay, against the colour order.
  const auto slots = order_exchange_slots(groups, coloring, {true, false});
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ(*slots, (std::vector<std::vector<std::size_t>>{{0}, {1}}));

  // Neither holder has the tensor before the phase.
  const auto cycle = order_exchange_slots(groups, coloring, {false, false});
  ASSERT_FALSE(cycle.has_value());
  // The failure is reported as a graph error with this exact message.
  EXPECT_EQ(cycle.error(), CompileError::graph("exchange staging dependencies contain a cycle"));
}

// Random phases over few or many tiles, with tensors that several groups
// share (so relays and bytes ties occur), dense enough that both ways of
// gathering neighbours are taken.
struct RandomPhase {
  // Groups coalesced from the drawn transfers.
  std::vector<PendingGroup> groups;
  // The (tensor, tile) pairs whose tile holds the tensor before the phase starts.
  std::set<Pair> available;
};

RandomPhase random_phase(std::mt19937_64& rng) {
  auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  // One phase in four draws up to 400 tiles, the rest up to 24. At least 2 tiles are always drawn,
  // so the self-transfer shift below always moves to a different tile.
  const auto tiles = static_cast<std::uint16_t>(draw(2, draw(0, 3) == 0 ? 400 : 24));
  const std::uint64_t tensors = draw(1, 12);
  // Half the phases draw up to 240 transfers, which makes groups dense.
  const std::uint64_t transfers = draw(0, draw(0, 1) == 0 ? 40 : 240);
  std::vector<Transfer> list;
  std::set<Pair> targeted;
  for (std::uint64_t i = 0; i < transfers; ++i) {
    const auto source = static_cast<std::uint16_t>(draw(0, tiles - 1u));
    auto destination = static_cast<std::uint16_t>(draw(0, tiles - 1u));
    // A self transfer is moved to the next tile, wrapping to 0 after the last one.
    if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % tiles);
    const std::uint64_t tensor = draw(0, tensors - 1);
    const auto bytes = static_cast<std::uint32_t>(4 * draw(1, 2));
    // Each (tensor, destination) pair is received at most once. Later draws for the same pair are
    // dropped, so the list may be shorter than the transfer count.
    if (!targeted.insert({tensor, destination}).second) continue;
    list.push_back(transfer(source, destination, tensor, bytes));
  }
  RandomPhase phase{coalesce_transfers(list), {}};
  // One held percentage per phase, from 40 to 100, applied to every (tensor, tile) pair. Low
  // percentages leave some sources without their tensor, so some orderings fail.
  const std::uint64_t held_percent = draw(40, 100);
  for (std::uint64_t tensor = 0; tensor < tensors; ++tensor) {
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      if (draw(1, 100) <= held_percent) phase.available.insert({tensor, tile});
    }
  }
  return phase;
}

TEST(ExchangeGrouping, FastColouringAndSlotsEqualThePlainRules) {
  std::mt19937_64 rng(0x5EED0001);
  int cycles = 0;
  for (int iteration = 0; iteration < 400; ++iteration) {
    const RandomPhase phase = random_phase(rng);
    const auto expected_coloring = reference_coloring(phase.groups);
    // The fast path gets groups_per_tile, and the reference recomputes everything from the groups.
    const auto coloring = color_exchange_groups(phase.groups, groups_per_tile(phase.groups));
    ASSERT_TRUE(coloring.has_value()) << iteration;
    ASSERT_EQ(*coloring, expected_coloring) << "iteration " << iteration;

    // The reference takes the held set directly, and the fast path takes the per-group flags built
    // from it. Both see the same colouring, since the colourings were just asserted equal.
    const auto expected_slots = reference_slots(phase.groups, expected_coloring, phase.available);
    const auto slots = order_exchange_slots(phase.groups, *coloring, ready_before(phase.groups, phase.available));
    // The comparison covers failures as well, so the error value must match too.
    ASSERT_EQ(slots, expected_slots) << "iteration " << iteration;
    // A missing value is counted as one of the failing orderings.
    if (!slots) ++cycles;
  }
  // Both outcomes were exercised.
  EXPECT_GT(cycles, 0);
  EXPECT_LT(cycles, 400);
}

// Phases in which one tile, the hub, sends to or receives from every group
// (every two groups conflict), and the same with one group kept off the hub
// (they need not): coloured as the plain rules colour them.
TEST(ExchangeGrouping, ColouringAroundOneSharedTileEqualsThePlainRules) {
  std::mt19937_64 rng(0x5EED0003);
  auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  for (int iteration = 0; iteration < 200; ++iteration) {
    const auto tiles = static_cast<std::uint16_t>(draw(3, 40));
    const auto hub = static_cast<std::uint16_t>(draw(0, tiles - 1u));
    // Odd iterations add one group that avoids the hub. Even iterations keep every group on the
    // hub.
    const bool one_off_hub = iteration % 2 == 1;
    std::vector<Transfer> list;
    std::set<Pair> targeted;
    // add drops self transfers and any second delivery of a tensor to the same destination.
    auto add = [&](std::uint16_t source, std::uint16_t destination, std::uint64_t tensor) {
      if (source != destination && targeted.insert({tensor, destination}).second) {
        list.push_back(transfer(source, destination, tensor));
      }
    };
    // Each tensor forms one send: either the hub sends it, or another tile sends it to the hub.
    // Extras go from the same source to random tiles.
    for (std::uint64_t tensor = 0, sends = draw(2, 30); tensor < sends; ++tensor) {
      const auto other = static_cast<std::uint16_t>(draw(0, tiles - 1u));
      // Sent from the hub, or to the hub among other tiles.
      const bool from_hub = draw(0, 1) == 0;
      const auto source = from_hub ? hub : other;
      // When the drawn tile is the hub itself, this delivery is dropped as a self transfer.
      if (!from_hub) add(source, hub, tensor);
      for (std::uint64_t extra = draw(0, 5); extra > 0; --extra) {
        add(source, static_cast<std::uint16_t>(draw(0, tiles - 1u)), tensor);
      }
      // The hub's send to the drawn tile is added after the extras, so it is dropped when an extra
      // already delivered this tensor there.
      if (from_hub) add(hub, other, tensor);
    }
    if (one_off_hub) {
      const auto a = static_cast<std::uint16_t>((hub + 1) % tiles);
      const auto b = static_cast<std::uint16_t>((hub + 2) % tiles);
      // At least 3 tiles makes a, b and the hub distinct. Tensor 1000 lies beyond the at most 30
      // tensors drawn above, so this group shares no tensor with the others.
      add(a, b, 1000);
    }
    const auto groups = coalesce_transfers(list);
    const auto coloring = color_exchange_groups(groups, groups_per_tile(groups));
    ASSERT_TRUE(coloring.has_value()) << iteration;
    ASSERT_EQ(*coloring, reference_coloring(groups)) << "iteration " << iteration;
  }
}

// The flat-table transfer check and allocation lookup answer exactly like
// the plain transfer rules and AllocationIndex, errors included.
TEST(ExchangeGrouping, FlatLookupsAnswerLikeTheSharedOnes) {
  std::mt19937_64 rng(0x5EED0002);
  auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  for (int iteration = 0; iteration < 300; ++iteration) {
    const std::uint64_t tiles = draw(1, 30);
    const std::uint64_t tensors = draw(1, 40);
    std::vector<Transfer> transfers;
    for (std::uint64_t i = draw(0, 60); i > 0; --i) {
      // Occasionally a huge tensor number, a self transfer or 0 bytes.
      const std::uint64_t tensor = draw(0, 20) == 0 ? ~std::uint64_t{0} - draw(0, 1) : draw(0, tensors);
      const auto source = static_cast<std::uint16_t>(draw(0, tiles));
      // About one transfer in 81 sends to its own source. Tiles are drawn up to and including the
      // tile count.
      const auto destination = draw(0, 80) == 0 ? source : static_cast<std::uint16_t>(draw(0, tiles));
      transfers.push_back(transfer(source, destination, tensor, static_cast<std::uint32_t>(draw(0, 80) == 0 ? 0 : 4)));
    }
    EXPECT_EQ(validate_transfers(transfers), reference::validate_transfers(transfers)) << iteration;
    // Grouped by tensor with ascending destinations, as planners list them.
    std::vector<Transfer> grouped = transfers;
    std::sort(grouped.begin(), grouped.end(), [](const Transfer& a, const Transfer& b) {
      return std::tie(a.tensor.value, a.destination_tile) < std::tie(b.tensor.value, b.destination_tile);
    });
    EXPECT_EQ(validate_transfers(grouped), reference::validate_transfers(grouped)) << iteration;

    std::vector<Allocation> allocations;
    // Each allocation's address is its loop counter i, so addresses are distinct and half of them
    // are odd. Lifetimes run from live_from to at most 3 phases later. Half are staging
    // allocations for phase live_from.
    for (std::uint64_t i = draw(0, 300); i > 0; --i) {
      const std::uint64_t live_from = draw(0, 6);
      allocations.push_back(Allocation{TensorId{draw(0, tensors)}, static_cast<std::uint16_t>(draw(0, tiles)),
                                       static_cast<std::uint32_t>(i), 4, live_from, live_from + draw(0, 3),
                                       draw(0, 2) == 0 ? AllocationKind{AllocationKind::Home{}}
                                                       : AllocationKind{AllocationKind::ExchangeStaging{live_from}}});
    }
    const AllocationIndex index(allocations);
    const lowering_detail::AllocationLookup lookup(allocations);
    // Queries run one past every drawn tensor and tile, so empty answers are covered as well.
    for (std::uint64_t tensor = 0; tensor <= tensors + 1; ++tensor) {
      for (std::uint16_t tile = 0; tile <= tiles + 1; ++tile) {
        const auto expected = index.at(TensorId{tensor}, tile);
        const auto found = lookup.at(TensorId{tensor}, tile);
        ASSERT_TRUE(std::equal(found.begin(), found.end(), expected.begin(), expected.end())) << iteration;
        // find must return the very element that the index yields first among those with an odd
        // address, or null when there is none.
        const auto* odd = lookup.find(TensorId{tensor}, tile, [](const Allocation& a) { return a.address % 2 == 1; });
        const auto it =
            std::find_if(expected.begin(), expected.end(), [](const Allocation* a) { return a->address % 2 == 1; });
        ASSERT_EQ(odd, it == expected.end() ? nullptr : *it) << iteration;
        ASSERT_EQ(lookup.home_address(TensorId{tensor}, tile), index.home_address(TensorId{tensor}, tile));
        // Phases 0..9 reach past the last phase any drawn allocation is live in (at most 9).
        for (std::uint64_t phase = 0; phase < 10; ++phase) {
          ASSERT_EQ(lookup.compute_input_address(TensorId{tensor}, tile, phase),
                    index.compute_input_address(TensorId{tensor}, tile, phase));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn_compiler
