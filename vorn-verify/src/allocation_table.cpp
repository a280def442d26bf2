#include "allocation_table.hpp"

#include <algorithm>

#include "vorn_exchange/decode.hpp"

namespace vorn_verify {

namespace {

using vorn_compiler::Allocation;

// One past the last byte a receive block can write: a window word at the end
// of the window plus the longest count a block can encode.
constexpr std::uint64_t RECEIVE_REACH = vorn_exchange::RECEIVE_WINDOW_END + 4ull * 8192ull;

// The first phase in which an allocation holds data: a home copy from the
// start of its live range, a staging buffer from its own exchange phase. It
// holds data until the end of its live range.
std::uint64_t holds_from(const Allocation& a) noexcept {
  const auto* buffer = a.kind.staging();
  return buffer != nullptr ? buffer->phase : a.live_from;
}

bool held_near_window(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return a.address < RECEIVE_REACH && end > vorn_exchange::RECEIVE_WINDOW_BASE && holds_from(a) < a.live_until;
}

// Counting sort by tile of the entries `make` gives for the kept
// allocations, in schedule order within a tile; `begin` gets each tile's
// first position.
template <typename Entry, typename Keep, typename Make>
void bucket_by_tile(std::span<const Allocation> allocations, std::size_t tiles, Keep keep, Make make,
                    std::vector<std::size_t>& begin, std::vector<Entry>& out) {
  begin.assign(tiles + 1, 0);
  for (const Allocation& a : allocations) {
    if (keep(a)) ++begin[std::size_t{a.tile} + 1];
  }
  for (std::size_t t = 0; t < tiles; ++t) begin[t + 1] += begin[t];
  out.assign(begin[tiles], Entry{});
  std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (keep(allocations[i])) out[cursor[allocations[i].tile]++] = make(allocations[i], i);
  }
}

// A stable sort of [first, last) that costs one pass when the range is
// already in order, as the lists of many schedules are.
template <typename Iterator, typename Less>
void stable_sort_unless_sorted(Iterator first, Iterator last, Less less) {
  if (!std::is_sorted(first, last, less)) std::stable_sort(first, last, less);
}

}  // namespace

AllocationTable::AllocationTable(std::span<const Allocation> allocations) : allocations_(allocations) {
  std::size_t tiles = 0;
  for (const Allocation& a : allocations) tiles = std::max(tiles, std::size_t{a.tile} + 1);
  bucket_by_tile(
      allocations, tiles, [](const Allocation&) { return true; },
      [](const Allocation& a, std::size_t i) {
        const auto* buffer = a.kind.staging();
        return Entry{a.tensor, i, buffer != nullptr ? buffer->phase : Entry::HOME, a.address, a.size};
      },
      tile_begin_, by_tile_);
  for (std::size_t t = 0; t < tiles; ++t) {
    // Entries are in schedule order within a tile; a stable sort keeps them so.
    stable_sort_unless_sorted(by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t]),
                              by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t + 1]),
                              [](const Entry& l, const Entry& r) { return l.tensor < r.tensor; });
  }
}

std::span<const AllocationTable::Entry> AllocationTable::of(vorn_compiler::TensorId tensor, std::uint16_t tile) const {
  if (std::size_t{tile} + 1 >= tile_begin_.size()) return {};
  const auto first = by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[tile]);
  const auto last = by_tile_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[std::size_t{tile} + 1]);
  const auto lo =
      std::lower_bound(first, last, tensor, [](const Entry& e, vorn_compiler::TensorId t) { return e.tensor < t; });
  const auto hi =
      std::upper_bound(lo, last, tensor, [](vorn_compiler::TensorId t, const Entry& e) { return t < e.tensor; });
  return {lo, hi};
}

HeldNearWindow::HeldNearWindow(std::span<const Allocation> allocations) : allocations_(allocations) {
  std::size_t tiles = 0;
  for (const Allocation& a : allocations) tiles = std::max(tiles, std::size_t{a.tile} + 1);
  bucket_by_tile(
      allocations, tiles, held_near_window, [](const Allocation&, std::size_t i) { return i; }, tile_begin_, by_start_);
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto first = by_start_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t]);
    const auto last = by_start_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t + 1]);
    stable_sort_unless_sorted(first, last, [&](std::size_t l, std::size_t r) {
      return holds_from(allocations_[l]) < holds_from(allocations_[r]);
    });
  }
  cursor_.assign(tile_begin_.begin(), tile_begin_.begin() + static_cast<std::ptrdiff_t>(tiles));
  last_phase_.assign(tiles, 0);
  active_.resize(tiles);
}

std::span<const std::size_t> HeldNearWindow::at(std::uint16_t tile, std::uint64_t phase) {
  if (tile >= active_.size()) return {};
  std::vector<std::size_t>& active = active_[tile];
  if (phase < last_phase_[tile]) {
    active.clear();
    cursor_[tile] = tile_begin_[tile];
  }
  last_phase_[tile] = phase;
  for (; cursor_[tile] < tile_begin_[std::size_t{tile} + 1]; ++cursor_[tile]) {
    const std::size_t index = by_start_[cursor_[tile]];
    if (holds_from(allocations_[index]) > phase) break;
    active.push_back(index);
  }
  std::erase_if(active, [&](std::size_t index) { return allocations_[index].live_until <= phase; });
  return active;
}

}  // namespace vorn_verify
