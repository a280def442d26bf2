// Checks of the exchange lowering and the per-tile programs, and the fixture
// that turns a transfer list into a one-phase schedule.
#pragma once

#include <span>
#include <vector>

#include "lib/self_check.hpp"
#include "vorn_compiler/schedule.hpp"

namespace vorn_compiler::tests {

// One exchange phase holding `transfers` in order, 16 tiles, and for each
// transfer a home region of its tensor on the source tile at 0x62000 and a
// staging region on the destination tile at 0x52000 (each made once per
// tensor and tile), sized to the transfer's bytes and live over [0, 1).
[[nodiscard]] inline Schedule exchange_schedule(std::span<const Transfer> transfers) {
  Schedule schedule;
  schedule.phases.push_back(Phase{Phase::Exchange{std::vector<Transfer>(transfers.begin(), transfers.end())}});
  schedule.tile_count = 16;
  auto exists = [&](TensorId tensor, std::uint16_t tile, bool home) {
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tensor != tensor || allocation.tile != tile) continue;
      if (home ? allocation.kind.is_home()
               : allocation.kind.staging() != nullptr && allocation.kind.staging()->phase == 0) {
        return true;
      }
    }
    return false;
  };
  for (const Transfer& transfer : transfers) {
    if (!exists(transfer.tensor, transfer.source_tile, true)) {
      schedule.allocations.push_back(Allocation{transfer.tensor, transfer.source_tile, 0x62000, transfer.bytes, 0, 1,
                                                AllocationKind{AllocationKind::Home{}}});
    }
    if (!exists(transfer.tensor, transfer.destination_tile, false)) {
      schedule.allocations.push_back(Allocation{transfer.tensor, transfer.destination_tile, 0x52000, transfer.bytes, 0,
                                                1, AllocationKind{AllocationKind::ExchangeStaging{0}}});
    }
  }
  return schedule;
}

VORN_DECLARE_SELF_CHECK(encoder_graph_compiles_deterministically);
VORN_DECLARE_SELF_CHECK(lowering_assigns_distinct_times_to_tile_role_conflicts);
VORN_DECLARE_SELF_CHECK(lowering_coalesces_fanout_and_packs_disjoint_groups);
VORN_DECLARE_SELF_CHECK(lowering_encodes_an_all_tile_matching_in_one_epoch);
VORN_DECLARE_SELF_CHECK(lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch);
VORN_DECLARE_SELF_CHECK(lowering_places_dependent_relay_rows_on_one_timeline);
VORN_DECLARE_SELF_CHECK(lowering_selects_live_staging_as_a_later_phase_source);
VORN_DECLARE_SELF_CHECK(lowering_uses_point_schedule_for_an_independent_single_destination);
VORN_DECLARE_SELF_CHECK(randomized_exchange_encoding_preserves_static_invariants);
VORN_DECLARE_SELF_CHECK(scheduler_is_deterministic_for_varied_transfer_graphs);

}  // namespace vorn_compiler::tests
