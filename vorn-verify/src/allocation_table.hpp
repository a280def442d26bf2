// The schedule's allocations as the verifier looks them up: by tensor and
// tile (in schedule order), and per tile by address for the ones near the
// receive window. Built once per verification in time linear in the
// allocations (plus sorting each tile's short lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn_ir/schedule_records.hpp"

namespace vorn_verify {

class AllocationTable {
 public:
  // An allocation's tensor beside its index and the fields a staging
  // lookup reads, so that a search by tensor reads only this list (the
  // allocations of one tile are scattered over the schedule's list).
  struct Entry {
    static constexpr std::uint64_t HOME = ~std::uint64_t{0};

    vorn_compiler::TensorId tensor;
    std::size_t index = 0;               // in the schedule's allocation list
    std::uint64_t staging_phase = HOME;  // the exchange phase of a staging buffer
    std::uint32_t address = 0;
    std::uint32_t size = 0;
  };

  explicit AllocationTable(std::span<const vorn_compiler::Allocation> allocations);

  [[nodiscard]] const vorn_compiler::Allocation& operator[](std::size_t index) const { return allocations_[index]; }

  // The allocations of `tensor` on `tile`, in schedule order.
  [[nodiscard]] std::span<const Entry> of(vorn_compiler::TensorId tensor, std::uint16_t tile) const;

 private:
  std::span<const vorn_compiler::Allocation> allocations_;
  // Per tile, [tile_begin_[t], tile_begin_[t + 1]) of by_tile_.
  std::vector<std::size_t> tile_begin_;
  std::vector<Entry> by_tile_;  // sorted by (tile, tensor, index)
};

// Per tile, the allocations that reach into the bytes a receive can write
// (the receive window and the longest block past its end) and hold data in a
// given phase. Tracks each tile's live set as the phases advance, so asking
// phase after phase costs the live sets, not all allocations each time.
class HeldNearWindow {
 public:
  explicit HeldNearWindow(std::span<const vorn_compiler::Allocation> allocations);

  // Indices of the allocations on `tile` that hold data during `phase`, in
  // no particular order. Cheapest when each tile is asked in
  // non-decreasing phase order; an earlier phase restarts the tile's scan.
  [[nodiscard]] std::span<const std::size_t> at(std::uint16_t tile, std::uint64_t phase);

 private:
  std::span<const vorn_compiler::Allocation> allocations_;
  std::vector<std::size_t> tile_begin_;
  std::vector<std::size_t> by_start_;  // per tile, ascending by the phase they start holding data
  std::vector<std::size_t> cursor_;    // per tile, the next of by_start_ to admit
  std::vector<std::uint64_t> last_phase_;
  std::vector<std::vector<std::size_t>> active_;
};

}  // namespace vorn_verify
