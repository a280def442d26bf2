#include "allocation_table.hpp"

#include <algorithm>

#include "vorn_exchange/decode.hpp"

namespace vorn_verify {

namespace {

using vorn_compiler::Allocation;

// One past the last byte a receive block can write: a window word at the end
// of the window plus the longest count a block can encode.
constexpr std::uint64_t RECEIVE_REACH = vorn_exchange::RECEIVE_WINDOW_END + 4ull * 8192ull;

bool near_receive_window(const Allocation& a) noexcept {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return a.address < RECEIVE_REACH && end > vorn_exchange::RECEIVE_WINDOW_BASE;
}

// Counting sort of allocation indices by tile into `begin`/`out`.
void bucket_by_tile(std::span<const Allocation> allocations, std::size_t tiles, bool (*keep)(const Allocation&),
                    std::vector<std::size_t>& begin, std::vector<std::size_t>& out) {
  begin.assign(tiles + 1, 0);
  for (const Allocation& a : allocations) {
    if (keep(a)) ++begin[std::size_t{a.tile} + 1];
  }
  for (std::size_t t = 0; t < tiles; ++t) begin[t + 1] += begin[t];
  out.assign(begin[tiles], 0);
  std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (keep(allocations[i])) out[cursor[allocations[i].tile]++] = i;
  }
}

}  // namespace

AllocationTable::AllocationTable(std::span<const Allocation> allocations) : allocations_(allocations) {
  std::size_t tiles = 0;
  for (const Allocation& a : allocations) tiles = std::max(tiles, std::size_t{a.tile} + 1);
  bucket_by_tile(allocations, tiles, [](const Allocation&) { return true; }, tile_begin_, by_tile_);
  bucket_by_tile(allocations, tiles, near_receive_window, window_begin_, near_window_);
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto first = by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t]);
    const auto last = by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t + 1]);
    // Indices are already ascending within a tile; a stable sort keeps them so.
    std::stable_sort(first, last, [&](std::size_t l, std::size_t r) {
      return allocations_[l].tensor < allocations_[r].tensor;
    });
    const auto wfirst = near_window_.begin() + static_cast<std::ptrdiff_t>(window_begin_[t]);
    const auto wlast = near_window_.begin() + static_cast<std::ptrdiff_t>(window_begin_[t + 1]);
    std::stable_sort(wfirst, wlast, [&](std::size_t l, std::size_t r) {
      return allocations_[l].address < allocations_[r].address;
    });
  }
}

std::span<const std::size_t> AllocationTable::of(vorn_compiler::TensorId tensor, std::uint16_t tile) const {
  if (std::size_t{tile} + 1 >= tile_begin_.size()) return {};
  const auto first = by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[tile]);
  const auto last = by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[std::size_t{tile} + 1]);
  const auto [lo, hi] = std::equal_range(first, last, tensor, [&](const auto& l, const auto& r) {
    if constexpr (std::is_same_v<std::decay_t<decltype(l)>, std::size_t>) return allocations_[l].tensor < r;
    else return l < allocations_[r].tensor;
  });
  return {lo, hi};
}

std::span<const std::size_t> AllocationTable::near_window(std::uint16_t tile) const {
  if (std::size_t{tile} + 1 >= window_begin_.size()) return {};
  return std::span(near_window_).subspan(window_begin_[tile], window_begin_[std::size_t{tile} + 1] - window_begin_[tile]);
}

bool holds_data(const Allocation& allocation, std::uint64_t phase) noexcept {
  const auto* buffer = allocation.kind.staging();
  const std::uint64_t from = buffer != nullptr ? buffer->phase : allocation.live_from;
  return from <= phase && phase < allocation.live_until;
}

}  // namespace vorn_verify
