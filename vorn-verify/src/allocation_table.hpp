// The schedule's allocations as the verifier looks them up: by tensor and
// tile (in schedule order), and per tile by address for the ones near the
// receive window. Built once per verification in time linear in the
// allocations (plus sorting each tile's short lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn_compiler/schedule.hpp"

namespace vorn_verify {

class AllocationTable {
 public:
  explicit AllocationTable(std::span<const vorn_compiler::Allocation> allocations);

  [[nodiscard]] const vorn_compiler::Allocation& operator[](std::size_t index) const { return allocations_[index]; }

  // Indices of the allocations of `tensor` on `tile`, in schedule order.
  [[nodiscard]] std::span<const std::size_t> of(vorn_compiler::TensorId tensor, std::uint16_t tile) const;

  // Indices of the allocations on `tile` that reach into the bytes a receive
  // can write (the receive window and the largest block past its end),
  // ascending by address.
  [[nodiscard]] std::span<const std::size_t> near_window(std::uint16_t tile) const;

 private:
  std::span<const vorn_compiler::Allocation> allocations_;
  // Per tile, [tile_begin_[t], tile_begin_[t + 1]) of by_tile_ and of
  // window_begin_[t] .. of near_window_.
  std::vector<std::size_t> tile_begin_;
  std::vector<std::size_t> by_tile_;  // sorted by (tile, tensor, index)
  std::vector<std::size_t> window_begin_;
  std::vector<std::size_t> near_window_;
};

// Whether an allocation holds data during `phase`: a home copy over its live
// range, a staging buffer from its own exchange phase to the end of its live
// range.
[[nodiscard]] bool holds_data(const vorn_compiler::Allocation& allocation, std::uint64_t phase) noexcept;

}  // namespace vorn_verify
