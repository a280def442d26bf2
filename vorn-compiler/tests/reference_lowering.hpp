// A plain rendering of the exchange lowering, written for clarity rather
// than speed: every pair of groups tested for conflicts, saturations
// recounted at every pick, the remaining classes rescanned after every slot,
// addresses looked up through AllocationIndex. The tests hold the lowering to
// it.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "lowering/exchange_grouping.hpp"
#include "vorn_compiler/compile/compile.hpp"
#include "vorn_compiler/compile/memory_plan.hpp"
#include "vorn_compiler/lowering/exchanges.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_compiler::reference {

using lowering_detail::ExchangeColoring;
using lowering_detail::PendingGroup;

using Pair = std::pair<std::uint64_t, std::uint16_t>;  // (tensor, tile)

// The transfer rules, one transfer at a time in list order.
inline Result<void> validate_transfers(std::span<const Transfer> transfers) {
  // Keys are (destination tile, tensor), so two transfers of one tensor into one tile count as a
  // duplicate even when they come from different source tiles.
  std::set<std::pair<std::uint16_t, std::uint64_t>> seen;
  for (const Transfer& transfer : transfers) {
    // A transfer to its own tile, or one of zero bytes, fails at once; checking stops at the first
    // bad transfer in list order.
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (!seen.insert({transfer.destination_tile, transfer.tensor.value}).second) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  return {};
}

// Colours the groups greedily by saturation. Each step takes the uncoloured group whose coloured
// neighbours hold the most distinct colours, breaking ties by neighbour count, then lower source
// tile, then lower tensor id, then higher index. That group gets the smallest colour none of its
// neighbours holds. Groups sharing a colour never conflict, so each colour can later become one
// slot.
inline ExchangeColoring reference_coloring(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  std::vector<std::vector<std::size_t>> adjacency(n);
  // Every ordered pair is tested on its own, and each group's list holds, in index order, every
  // other group the conflict test reports against it.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations, groups[j].source,
                                             groups[j].destinations)) {
        adjacency[i].push_back(j);
      }
    }
  }
  // The colours held by the coloured neighbours of g, recounted on demand.
  std::vector<std::optional<std::uint32_t>> colors(n);
  auto neighbour_colors = [&](std::size_t g) {
    // n + 1 entries are enough. A group has at most n - 1 neighbours, so every colour it meets,
    // and the first free one, stays below n.
    std::vector<bool> held(n + 1, false);
    for (std::size_t h : adjacency[g]) {
      if (colors[h]) held[*colors[h]] = true;
    }
    return held;
  };
  for (std::size_t step = 0; step < n; ++step) {
    std::optional<std::size_t> best;
    std::tuple<std::size_t, std::size_t> best_counts;
    for (std::size_t g = 0; g < n; ++g) {
      if (colors[g]) continue;
      const auto held = neighbour_colors(g);
      // Tuples compare lexicographically, so saturation decides first and degree only breaks its
      // ties: (2, 1) beats (1, 5), and (1, 5) beats (1, 3).
      const auto counts =
          std::make_tuple(static_cast<std::size_t>(std::count(held.begin(), held.end(), true)), adjacency[g].size());
      bool wins = !best;
      if (best) {
        const PendingGroup& a = groups[g];
        const PendingGroup& b = groups[*best];
        if (counts != best_counts) {
          wins = counts > best_counts;
        } else if (a.source != b.source) {
          wins = a.source < b.source;
        } else if (a.tensor.value != b.tensor.value) {
          wins = a.tensor.value < b.tensor.value;
        } else {
          // Because the scan runs upward, a later group with identical keys replaces the earlier
          // pick.
          wins = true;  // equal keys: the larger index wins
        }
      }
      if (wins) {
        best = g;
        best_counts = counts;
      }
    }
    // best is set here: each step still has an uncoloured group, and the first one the scan meets
    // always wins.
    const auto taken = neighbour_colors(*best);
    std::uint32_t color = 0;
    while (taken[color]) ++color;
    colors[*best] = color;
  }
  // Each group was coloured exactly once above, so every optional holds a value, and color_count
  // is raised to one more than each colour seen.
  ExchangeColoring coloring;
  for (const auto& color : colors) {
    coloring.colors.push_back(*color);
    coloring.color_count = std::max(coloring.color_count, *color + 1);
  }
  return coloring;
}

// Orders the colour classes into slots. Each round takes the lowest-numbered unused class in which
// every group's source tile already holds its tensor, then marks every destination in that class
// as holding it. Suppose tile 0 holds tensor 5, class 0 sends 5 from tile 1 to tile 2, and class 1
// sends 5 from tile 0 to tile 1: class 1 goes first and class 0 second. available is taken by
// value, so the caller's set is left untouched.
inline Result<std::vector<std::vector<std::size_t>>> reference_slots(const std::vector<PendingGroup>& groups,
                                                                     const ExchangeColoring& coloring,
                                                                     std::set<Pair> available) {
  std::vector<std::vector<std::size_t>> remaining(coloring.color_count);
  // Groups enter their class in index order, so each slot lists its groups in ascending index.
  for (std::size_t g = 0; g < groups.size(); ++g) remaining[coloring.colors[g]].push_back(g);
  std::vector<bool> used(remaining.size(), false);
  std::vector<std::vector<std::size_t>> slots;
  while (slots.size() < remaining.size()) {
    std::optional<std::size_t> pick;
    for (std::size_t c = 0; c < remaining.size() && !pick; ++c) {
      if (used[c]) continue;
      if (std::all_of(remaining[c].begin(), remaining[c].end(),
                      [&](std::size_t g) { return available.contains({groups[g].tensor.value, groups[g].source}); })) {
        pick = c;
      }
    }
    // Classes remain but none is ready: each waits on a tensor copy that only another waiting
    // class would deliver, or that nothing in the phase delivers.
    if (!pick) return graph_error("exchange staging dependencies contain a cycle");
    used[*pick] = true;
    for (std::size_t g : remaining[*pick]) {
      for (std::uint16_t d : groups[g].destinations) available.insert({groups[g].tensor.value, d});
    }
    slots.push_back(remaining[*pick]);
  }
  return slots;
}

// Merges transfers that share source tile, tensor and byte count into one group, in order of first
// appearance. The same source and tensor with a different size becomes a separate group.
inline std::vector<PendingGroup> reference_groups(const std::vector<Transfer>& transfers) {
  std::vector<PendingGroup> groups;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    auto it = std::find_if(groups.begin(), groups.end(), [&](const PendingGroup& g) {
      return g.source == t.source_tile && g.tensor == t.tensor && g.bytes == t.bytes;
    });
    if (it == groups.end()) it = groups.insert(groups.end(), PendingGroup{t.source_tile, t.tensor, t.bytes, {}, {}});
    it->destinations.push_back(t.destination_tile);
  }
  // Destinations end sorted and free of repeats; for example, transfers to tiles 7, 3 and 7 give
  // {3, 7}.
  for (PendingGroup& group : groups) {
    std::sort(group.destinations.begin(), group.destinations.end());
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

// Lowers each exchange phase into one epoch. It validates, groups and colours the transfers,
// orders the colours into slots, then resolves addresses and plans rows slot by slot, laying the
// slots end to end in time. Phases without an exchange produce nothing, and the first failure ends
// the whole lowering.
inline Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                                 const vorn_exchange::Topology& topology) {
  using vorn_exchange::ExchangeError;
  using vorn_exchange::ExchangeRow;
  if (topology.tile_count() < schedule.tile_count) return graph_error("exchange topology has too few tiles");
  const AllocationIndex index(schedule.allocations);
  std::vector<LoweredExchangePhase> result;
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase::Exchange* exchange = schedule.phases[p].exchange();
    if (exchange == nullptr) continue;
    if (auto valid = reference::validate_transfers(exchange->transfers); !valid) {
      return std::unexpected(valid.error());
    }
    const std::vector<PendingGroup> groups = reference_groups(exchange->transfers);
    const ExchangeColoring coloring = reference_coloring(groups);

    auto staging_of = [](const Allocation& a, std::uint64_t phase) {
      return a.kind.staging() != nullptr && a.kind.staging()->phase == phase;
    };
    // A staging buffer from an earlier phase counts only while the current phase lies in its live
    // range [live_from, live_until).
    auto live_earlier = [&](const Allocation& a) {
      return a.kind.staging() != nullptr && a.kind.staging()->phase < p && a.live_from <= p && p < a.live_until;
    };
    // Home allocations and still-live earlier staging buffers are the copies present when the
    // phase starts; the slots add the rest.
    std::set<Pair> available;
    for (const Allocation& a : schedule.allocations) {
      if (a.kind.is_home() || live_earlier(a)) available.insert({a.tensor.value, a.tile});
    }
    // This snapshot keeps the tiles that held the tensor at the start apart from tiles that only
    // receive it during this phase, because the two choose their source buffer differently below.
    const std::set<Pair> before = available;
    auto slots = reference_slots(groups, coloring, available);
    if (!slots) return std::unexpected(slots.error());

    std::vector<LoweredExchangeGroup> lowered;
    std::map<std::uint16_t, vorn_exchange::PlanProgramBuilder> builders;
    // The first count is 1 when the phase has any slot, and 0 for a phase with no groups.
    ExchangeCost cost{slots->empty() ? 0u : 1u, 0, 0};
    std::uint32_t horizon = 0;
    for (const auto& slot : *slots) {
      // Each later slot starts one cycle after the earlier slots end: if they end at cycle 40, the
      // next slot's rows are offset to 41. While the horizon is still 0, the offset stays 0.
      const std::uint32_t offset = horizon == 0 ? 0 : horizon + 1;
      std::uint32_t slot_horizon = horizon;
      for (std::size_t g : slot) {
        const PendingGroup& group = groups[g];
        // Rows move whole words: 96 bytes become 24 words, while 6 bytes or 0 bytes are rejected.
        if (group.bytes == 0 || group.bytes % 4 != 0) {
          return graph_error(fmt::format("tensor {} exchange size is not whole words", group.tensor.value));
        }
        const std::uint32_t words = group.bytes / 4;
        // Source: regions holding all the bytes; a tile that held the tensor
        // before the phase never reads a buffer of this phase.
        const auto candidates = index.at(group.tensor, group.source);
        // Returns the address of the first candidate, in the index's order, that is large enough
        // for the whole group and passes the given test.
        auto search = [&](auto&& matches) -> std::optional<std::uint32_t> {
          for (const Allocation* a : candidates) {
            if (a->size >= group.bytes && matches(*a)) return a->address;
          }
          return std::nullopt;
        };
        auto same = [&] { return search([&](const Allocation& a) { return staging_of(a, p); }); };
        auto earlier = [&] { return search(live_earlier); };
        auto home = [&] { return search([](const Allocation& a) { return a.kind.is_home(); }); };
        std::optional<std::uint32_t> source;
        // A tile that held the tensor when the phase began reads its earlier staging copy, falling
        // back to its home copy. A tile that received the tensor in an earlier slot of this phase
        // reads this phase's staging buffer first.
        if (before.contains({group.tensor.value, group.source})) {
          source = earlier();
          if (!source) source = home();
        } else {
          source = same();
          if (!source) source = earlier();
          if (!source) source = home();
        }
        if (!source) {
          return memory_error(
              fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source));
        }
        std::vector<std::uint32_t> destinations;
        // Each destination needs a staging buffer from this phase of at least the group's size;
        // the first one found is used.
        for (std::uint16_t d : group.destinations) {
          std::optional<std::uint32_t> found;
          for (const Allocation* a : index.at(group.tensor, d)) {
            if (a->size >= group.bytes && staging_of(*a, p)) {
              found = a->address;
              break;
            }
          }
          if (!found) {
            return memory_error(
                fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor.value, d));
          }
          destinations.push_back(*found);
        }

        ExchangeRow sender{};
        std::vector<ExchangeRow> receivers;
        // Only a single-destination group in the first slot takes the point-to-point plan. Every
        // other group is planned as a multicast and then shifted by the slot offset, sender and
        // receivers alike.
        if (group.destinations.size() == 1 && offset == 0) {
          auto plan = topology.point_to_point(group.source, group.destinations[0], words);
          if (!plan) return std::unexpected(plan.error());
          sender = plan->sender;
          auto physical = topology.physical(group.source);
          if (!physical) return std::unexpected(physical.error());
          // The point plan's receiver is completed with the physical id of the sending tile.
          auto receiver = vorn_exchange::finalize_point_receiver(plan->receiver, *physical);
          if (!receiver) return std::unexpected(receiver.error());
          receivers.push_back(*receiver);
        } else {
          auto plan = topology.multicast(group.source, group.destinations, words, 0);
          if (!plan) return std::unexpected(plan.error());
          sender = plan->sender;
          if (auto r = vorn_exchange::offset_plan(sender, offset); !r) return std::unexpected(r.error());
          receivers = plan->receivers;
          for (ExchangeRow& row : receivers) {
            if (auto r = vorn_exchange::offset_plan(row, offset); !r) return std::unexpected(r.error());
          }
        }
        if (auto r = vorn_exchange::patch_sender_address(sender, *source); !r) return std::unexpected(r.error());
        for (std::size_t i = 0; i < receivers.size(); ++i) {
          // Receiver i is patched with the address found for destination i, the same pairing the
          // builders use below.
          if (auto r = vorn_exchange::patch_receiver_address(receivers[i], destinations[i]); !r) {
            return std::unexpected(r.error());
          }
          // The end of the received region is checked in 64 bits: destination 0x57ff0 with 32
          // bytes ends at 0x58010 and is rejected.
          if (std::uint64_t{destinations[i]} + group.bytes > 0x58000) {
            return std::unexpected(CompileError(ExchangeError::address(destinations[i])));
          }
        }
        // Each tile's rows gather in one builder across all slots, and the map keeps tiles in
        // ascending order.
        if (auto r = builders[group.source].append_scheduled_row(sender); !r) return std::unexpected(r.error());
        for (std::size_t i = 0; i < receivers.size(); ++i) {
          if (auto r = builders[group.destinations[i]].append_scheduled_row(receivers[i]); !r) {
            return std::unexpected(r.error());
          }
        }
        // The slot's horizon becomes the largest cycle count reported for any of its rows, sender
        // or receiver.
        std::uint32_t cycles = *vorn_exchange::plan_event_cycles(sender);
        for (const ExchangeRow& row : receivers) cycles = std::max(cycles, *vorn_exchange::plan_event_cycles(row));
        slot_horizon = std::max(slot_horizon, cycles);
        cost.payload_words += words;
        lowered.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor, group.bytes,
                                               ExchangeAddressing::Absolute, sender, receivers});
      }
      // The next slot's offset is computed from this value.
      horizon = slot_horizon;
    }
    cost.estimated_cycles = horizon;
    std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
    for (auto& [tile, builder] : builders) {
      // Every tile's program is finished to the same horizon, the end of the last slot.
      auto program = std::move(builder).finish(horizon);
      if (!program) return std::unexpected(program.error());
      tile_rows[tile] = *program;
    }
    // All groups of a phase share one epoch. A phase whose exchange has no groups keeps an empty
    // epoch list but is still reported.
    LoweredExchangePhase phase{p, {}, cost};
    if (!lowered.empty()) phase.epochs.push_back(LoweredExchangeEpoch{lowered, tile_rows, cost});
    result.push_back(phase);
  }
  return result;
}

}  // namespace vorn_compiler::reference
