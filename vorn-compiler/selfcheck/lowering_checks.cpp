/*
 * Checks how schedules are lowered to exchange programs and tile programs on the tarsk topology.
 * Most checks build a one-phase schedule from a hand-written transfer list with exchange_schedule,
 * then call lower_exchanges. They check the epochs, groups, launches and payload words of the
 * result, and each tile's row of words. check_one_program requires one entry word and one return
 * word per row, with an event-cycle count no higher than the phase estimate. Two randomized checks
 * use fixed seeds and lower each schedule twice, requiring equal results and a destination count
 * that matches the transfers.
 */
#include "lowering_checks.hpp"

#include <algorithm>
#include <random>
#include <unordered_set>

#include "vorn_compiler/compile/compile.hpp"
#include "vorn_compiler/lowering/exchanges.hpp"
#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_compiler/model/encoder.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_compiler::tests {

namespace {

using vorn_exchange::ENTRY_WORD;
using vorn_exchange::RETURN_WORD;
using vorn_exchange::Topology;
using vorn_support::checks::require;

std::size_t count_word(const std::vector<std::uint32_t>& program, std::uint32_t word) {
  return static_cast<std::size_t>(std::count(program.begin(), program.end(), word));
}

// Adds up the destinations of every group in an epoch; when each transfer's destination appears
// once, this equals the transfer count.
std::size_t destination_count(const LoweredExchangeEpoch& epoch) {
  std::size_t total = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) total += group.destination_tiles.size();
  return total;
}

Transfer transfer(std::uint16_t source, std::uint16_t destination, std::uint64_t tensor, std::uint32_t bytes) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

// A tile's program holds one entry and one return word and ends within the
// phase's horizon.
void check_one_program(const std::vector<std::uint32_t>& program, const ExchangeCost& cost) {
  VORN_CHECK_EQ(count_word(program, ENTRY_WORD), 1u);
  VORN_CHECK_EQ(count_word(program, RETURN_WORD), 1u);
  // plan_event_cycles must succeed on the row, and the row's cycles may not exceed the phase's
  // estimate.
  const std::uint32_t cycles = require(vorn_exchange::plan_event_cycles(program));
  VORN_CHECK(cycles <= cost.estimated_cycles);
}

}  // namespace

VORN_SELF_CHECK(encoder_graph_compiles_deterministically) {
  const Graph graph = require(encoder_graph(EncoderConfig::default_config()));
  // Compiling the same graph twice must give equal schedules.
  const Schedule first = require(compile(graph, CompilerOptions::default_options()));
  const Schedule second = require(compile(graph, CompilerOptions::default_options()));
  VORN_CHECK(first == second);
  VORN_CHECK_EQ(graph.ops.size(), 15u);
  VORN_CHECK(first.phases.size() >= graph.ops.size());
  // Every tile's peak SRAM use must stay below 0x8e000.
  for (const auto& [tile, peak] : first.peak_sram) VORN_CHECK_MSG(peak < 0x8e000, "tile {} peak {}", tile, peak);
  // At least one staging allocation must exist, so the schedule has exchange data to lower.
  VORN_CHECK(std::any_of(first.allocations.begin(), first.allocations.end(),
                         [](const Allocation& allocation) { return allocation.kind.staging() != nullptr; }));

  const Topology topology = Topology::tarsk();
  const auto lowered = require(first.lower_exchanges(topology));
  VORN_CHECK(!lowered.empty());
  for (const LoweredExchangePhase& phase : lowered) VORN_CHECK(phase.cost.launches > 0);

  const auto programs = require(first.lower_tile_programs(topology));
  // There is one lowered program per scheduled tile, and none is empty.
  VORN_CHECK_EQ(programs.size(), std::size_t{first.tile_count});
  for (const LoweredTileProgram& program : programs) VORN_CHECK(!program.steps.empty());
}

VORN_SELF_CHECK(lowering_assigns_distinct_times_to_tile_role_conflicts) {
  // Tile 1 receives in the first transfer and sends in the third, and tile 2 does the same in the
  // second and third. All three still share one epoch and one launch, and tile 1's row must be
  // well formed.
  const std::vector<Transfer> transfers{transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)};
  const auto lowered = require(exchange_schedule(transfers).lower_exchanges(Topology::tarsk()));
  VORN_CHECK_EQ(lowered.size(), 1u);
  VORN_CHECK_EQ(lowered[0].epochs.size(), 1u);
  VORN_CHECK_EQ(lowered[0].cost.launches, 1u);
  check_one_program(lowered[0].epochs[0].row_for(1), lowered[0].cost);
}

VORN_SELF_CHECK(lowering_coalesces_fanout_and_packs_disjoint_groups) {
  // Tile 0 sends tensor 0 to tiles 1 and 2, which lowers to one two-destination group with
  // absolute addressing. The 3 to 4 transfer forms a second group. The payload is 48 words: 64
  // bytes counted once (16 words) plus 128 bytes (32 words).
  const std::vector<Transfer> transfers{transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)};
  const auto lowered = require(exchange_schedule(transfers).lower_exchanges(Topology::tarsk()));
  VORN_CHECK_EQ(lowered.size(), 1u);
  VORN_CHECK_EQ(lowered[0].epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
  VORN_CHECK_EQ(epoch.groups.size(), 2u);
  VORN_CHECK(std::any_of(epoch.groups.begin(), epoch.groups.end(), [](const LoweredExchangeGroup& group) {
    return group.destination_tiles.size() == 2 && group.addressing == ExchangeAddressing::Absolute;
  }));
  VORN_CHECK_EQ(lowered[0].cost.launches, 1u);
  VORN_CHECK_EQ(lowered[0].cost.payload_words, 48u);
  // Rows exist only for the five participating tiles 0 to 4, yet row_for(15) still returns a
  // nine-word row for a tile that takes no part.
  VORN_CHECK_EQ(epoch.tile_rows.size(), 5u);
  const auto idle = epoch.row_for(15);
  VORN_CHECK_EQ(idle.size(), 9u);
  VORN_CHECK_EQ(idle[0], 0x40C00000u);
  VORN_CHECK_EQ(idle[1], 0x41800001u);
}

VORN_SELF_CHECK(lowering_encodes_an_all_tile_matching_in_one_epoch) {
  std::vector<Transfer> transfers;
  // 736 disjoint pairs cover tiles 0 to 1471, each moving one 4-byte word: 736 groups and 736
  // payload words in a single epoch.
  for (std::uint16_t pair = 0; pair < 736; ++pair) {
    transfers.push_back(
        transfer(static_cast<std::uint16_t>(2 * pair), static_cast<std::uint16_t>(2 * pair + 1), pair, 4));
  }
  const auto lowered = require(exchange_schedule(transfers).lower_exchanges(Topology::tarsk()));
  VORN_CHECK_EQ(lowered[0].epochs.size(), 1u);
  VORN_CHECK_EQ(lowered[0].epochs[0].groups.size(), 736u);
  VORN_CHECK_EQ(lowered[0].cost.payload_words, 736u);
}

VORN_SELF_CHECK(lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch) {
  const Topology topology = Topology::tarsk();
  std::vector<Transfer> ring;
  // In the ring every tile both sends and receives, yet it still needs only one epoch and one
  // launch.
  for (std::uint16_t s = 0; s < 16; ++s) ring.push_back(transfer(s, static_cast<std::uint16_t>((s + 1) % 16), s, 4));
  const auto ring_lowered = require(exchange_schedule(ring).lower_exchanges(topology));
  VORN_CHECK_EQ(ring_lowered[0].epochs.size(), 1u);
  VORN_CHECK_EQ(ring_lowered[0].cost.launches, 1u);

  std::vector<Transfer> all_to_all;
  // 8 tiles each send their own tensor to the other 7, 56 transfers in all. The payload is 8 words
  // because each source's word is counted once across its fan-out.
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (d != s) all_to_all.push_back(transfer(s, d, s, 4));
    }
  }
  const auto all_lowered = require(exchange_schedule(all_to_all).lower_exchanges(topology));
  VORN_CHECK_EQ(all_lowered[0].epochs.size(), 1u);
  VORN_CHECK_EQ(all_lowered[0].cost.launches, 1u);
  VORN_CHECK_EQ(all_lowered[0].cost.payload_words, 8u);
}

VORN_SELF_CHECK(lowering_places_dependent_relay_rows_on_one_timeline) {
  const std::vector<Transfer> transfers{transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)};
  Schedule schedule = exchange_schedule(transfers);
  // Tile 1 loses both its home and its staging for tensor 0, and only the staging region at
  // 0x50400 is kept. The 1 to 3 send must then relay what 3 sent to 1, so group 0 (source 3) has
  // to come before group 1 (source 1) in the same launch.
  std::erase_if(schedule.allocations,
                [](const Allocation& allocation) { return allocation.tensor == TensorId{0} && allocation.tile == 1; });
  schedule.allocations.push_back(
      Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1, AllocationKind{AllocationKind::ExchangeStaging{0}}});

  const auto lowered = require(schedule.lower_exchanges(Topology::tarsk()));
  VORN_CHECK_EQ(lowered[0].cost.launches, 1u);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
  VORN_CHECK_EQ(epoch.groups.size(), 2u);
  VORN_CHECK_EQ(epoch.groups[0].source_tile, std::uint16_t{3});
  VORN_CHECK_EQ(epoch.groups[1].source_tile, std::uint16_t{1});
  check_one_program(epoch.row_for(1), lowered[0].cost);
}

VORN_SELF_CHECK(lowering_selects_live_staging_as_a_later_phase_source) {
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.phases.push_back(Phase{Phase::Exchange{{transfer(0, 1, 0, 64)}}});
  schedule.phases.push_back(Phase{Phase::Exchange{{transfer(1, 2, 0, 64)}}});
  // Tile 1's staging lives [0, 2), so in phase 1 that staging copy is the source for the 1 to 2
  // transfer; tile 1 must then have a row in phase 1.
  schedule.allocations = {
      Allocation{TensorId{0}, 0, 0x62000, 64, 0, 2, AllocationKind{AllocationKind::Home{}}},
      Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2, AllocationKind{AllocationKind::ExchangeStaging{0}}},
      Allocation{TensorId{0}, 2, 0x53000, 64, 1, 2, AllocationKind{AllocationKind::ExchangeStaging{1}}},
  };
  const auto lowered = require(schedule.lower_exchanges(Topology::tarsk()));
  VORN_CHECK_EQ(lowered.size(), schedule.phases.size());
  for (const LoweredExchangePhase& phase : lowered) VORN_CHECK_EQ(phase.epochs.size(), 1u);
  VORN_CHECK(lowered[1].epochs[0].tile_rows.contains(1));
}

VORN_SELF_CHECK(lowering_uses_point_schedule_for_an_independent_single_destination) {
  const Topology topology = Topology::tarsk();
  const std::vector<Transfer> transfers{transfer(0, 1, 0, 64)};
  const auto lowered = require(exchange_schedule(transfers).lower_exchanges(topology));

  // The expected sender and receiver rows come straight from the topology's point-to-point plan.
  // They are patched with the fixture's home address 0x62000 and staging address 0x52000 and must
  // equal the lowered group.
  const vorn_exchange::Plan plan = require(topology.point_to_point(0, 1, 16));
  vorn_exchange::ExchangeRow sender = plan.sender;
  require(vorn_exchange::patch_sender_address(sender, 0x62000));
  vorn_exchange::ExchangeRow receiver =
      require(vorn_exchange::finalize_point_receiver(plan.receiver, require(topology.physical(0))));
  require(vorn_exchange::patch_receiver_address(receiver, 0x52000));

  const LoweredExchangeGroup& group = lowered[0].epochs[0].groups[0];
  VORN_CHECK_EQ(group.sender, sender);
  VORN_CHECK_EQ(group.receivers, std::vector<vorn_exchange::ExchangeRow>{receiver});
}

VORN_SELF_CHECK(randomized_exchange_encoding_preserves_static_invariants) {
  const Topology topology = Topology::tarsk();
  // A fixed seed makes every case reproducible; failures report the case index.
  std::mt19937_64 rng(0xD1B54A32D192ED03ull);
  auto draw = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  // The word counts sit on and beside 16, 64 and 256.
  constexpr std::uint32_t word_counts[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
  for (std::uint32_t c = 0; c < 64; ++c) {
    std::vector<Transfer> transfers;
    for (std::uint32_t group = 0; group < 24; ++group) {
      // Each of the 24 groups draws its own tensor, a source among tiles 0 to 95, and 1 to 4
      // distinct destinations other than the source.
      const auto source = static_cast<std::uint16_t>(draw(0, 95));
      const std::uint32_t words = word_counts[draw(0, 9)];
      const std::uint32_t receivers = draw(1, 4);
      std::vector<std::uint16_t> destinations;
      // This is a rejection loop; it ends because 95 other tiles are always available.
      while (destinations.size() < receivers) {
        const auto destination = static_cast<std::uint16_t>(draw(0, 95));
        if (destination == source) continue;
        if (std::find(destinations.begin(), destinations.end(), destination) != destinations.end()) continue;
        destinations.push_back(destination);
      }
      for (std::uint16_t destination : destinations)
        transfers.push_back(transfer(source, destination, group, 4 * words));
    }
    const Schedule schedule = exchange_schedule(transfers);
    const auto first = schedule.lower_exchanges(topology);
    const auto second = schedule.lower_exchanges(topology);
    // Two lowerings of the same schedule must both succeed and be equal.
    VORN_CHECK_MSG(first.has_value() && second.has_value() && *first == *second, "case={}", c);
    const LoweredExchangePhase& phase = first->front();
    VORN_CHECK_MSG(phase.epochs.size() == 1, "case={}", c);
    VORN_CHECK_MSG(phase.cost.launches == 1, "case={}", c);
    const LoweredExchangeEpoch& epoch = phase.epochs[0];
    VORN_CHECK_MSG(destination_count(epoch) == transfers.size(), "case={}", c);
    std::uint32_t longest = 0;
    for (const auto& [tile, program] : epoch.tile_rows) {
      VORN_CHECK_MSG(count_word(program, ENTRY_WORD) == 1, "case={} tile={}", c, tile);
      VORN_CHECK_MSG(count_word(program, RETURN_WORD) == 1, "case={} tile={}", c, tile);
      const auto cycles = vorn_exchange::plan_event_cycles(program);
      VORN_CHECK_MSG(cycles.has_value() && *cycles <= phase.cost.estimated_cycles, "case={} tile={}", c, tile);
      longest = std::max(longest, *cycles);
    }
    // The phase estimate must equal the longest row exactly, not merely bound it.
    VORN_CHECK_MSG(longest == phase.cost.estimated_cycles, "case={}", c);
  }
}

VORN_SELF_CHECK(scheduler_is_deterministic_for_varied_transfer_graphs) {
  const Topology topology = Topology::tarsk();
  std::mt19937_64 rng(0x12345678);
  auto draw = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  for (int iteration = 0; iteration < 64; ++iteration) {
    std::vector<Transfer> transfers;
    std::unordered_set<std::uint64_t> targeted;  // (destination, tensor) pairs
    for (std::uint64_t tensor = 0; tensor < 12; ++tensor) {
      const auto source = static_cast<std::uint16_t>(draw(0, 15));
      auto destination = static_cast<std::uint16_t>(draw(0, 15));
      // A destination that equals the source moves to the next tile mod 16, e.g. 15 becomes 0.
      if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % 16);
      if (targeted.insert(tensor << 16 | destination).second) {
        transfers.push_back(transfer(source, destination, tensor, 4 * draw(1, 64)));
      }
    }
    const Schedule schedule = exchange_schedule(std::vector<Transfer>(transfers));
    const auto first = require(schedule.lower_exchanges(topology));
    const auto second = require(schedule.lower_exchanges(topology));
    VORN_CHECK(first == second);
    std::size_t destinations = 0;
    // Destinations are summed over every epoch, since this check does not fix the epoch count.
    for (const LoweredExchangeEpoch& epoch : first[0].epochs) destinations += destination_count(epoch);
    VORN_CHECK_EQ(destinations, transfers.size());
  }
}

}  // namespace vorn_compiler::tests
