// A one-phase exchange schedule built from a transfer list, shared by the
// lowering checks and the unit tests of the lowering.
#pragma once

#include <span>
#include <vector>

#include "vorn_ir/schedule.hpp"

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

}  // namespace vorn_compiler::tests
