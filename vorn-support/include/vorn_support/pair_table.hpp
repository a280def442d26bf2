// PairTable: an open-addressing hash table from a (tensor, tile) pair (a
// 64-bit number and a 16-bit tile) to a 32-bit value, for the lookups that
// compiling and lowering make once per transfer or allocation. One flat array
// and linear probing keep million-entry phases free of per-entry
// allocations. Used only for lookups; nothing iterates it.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace vorn_support {

// A well-mixed 64-bit hash of a (tensor, tile) pair.
[[nodiscard]] inline std::uint64_t pair_hash(std::uint64_t tensor, std::uint16_t tile) noexcept {
  std::uint64_t h = tensor * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{tile} + 0x632BE59BD9B4E019ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

class PairTable {
 public:
  static constexpr std::uint32_t absent = std::numeric_limits<std::uint32_t>::max();

  explicit PairTable(std::size_t expected_entries = 0) { rehash(capacity_for(expected_entries)); }

  // The value stored for the pair, or `absent`.
  [[nodiscard]] std::uint32_t find(std::uint64_t tensor, std::uint16_t tile) const noexcept {
    for (std::size_t slot = home_slot(tensor, tile);; slot = (slot + 1) & mask_) {
      const Slot& entry = slots_[slot];
      if (entry.value == absent) return absent;
      if (entry.tensor == tensor && entry.tile == tile) return entry.value;
    }
  }

  // Stores `value` (not `absent`) unless the pair is present; returns the
  // stored value and whether it was inserted now.
  std::pair<std::uint32_t, bool> insert(std::uint64_t tensor, std::uint16_t tile, std::uint32_t value) {
    const auto [entry, inserted] = claim(tensor, tile, value);
    return {entry.value, inserted};
  }

  // Stores `value` (not `absent`) for the pair and returns the value it
  // replaces, or `absent` when the pair was not present.
  std::uint32_t assign(std::uint64_t tensor, std::uint16_t tile, std::uint32_t value) {
    const auto [entry, inserted] = claim(tensor, tile, value);
    return inserted ? absent : std::exchange(entry.value, value);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Makes room for `entries` entries without growing. A table that is
  // mostly asked about absent pairs finds them faster when sparse.
  void reserve(std::size_t entries) {
    if (capacity_for(entries) > slots_.size()) rehash(capacity_for(entries));
  }

 private:
  struct Slot {
    std::uint64_t tensor = 0;
    std::uint32_t value = absent;
    std::uint16_t tile = 0;
  };

  static std::size_t capacity_for(std::size_t entries) {
    std::size_t capacity = 16;
    while (3 * capacity < 4 * entries) capacity *= 2;
    return capacity;
  }

  // The pair's slot; an absent pair is stored with `value` first. Returns
  // the slot and whether the pair was stored now.
  std::pair<Slot&, bool> claim(std::uint64_t tensor, std::uint16_t tile, std::uint32_t value) {
    if (4 * (size_ + 1) > 3 * slots_.size()) rehash(slots_.size() * 2);
    for (std::size_t slot = home_slot(tensor, tile);; slot = (slot + 1) & mask_) {
      Slot& entry = slots_[slot];
      if (entry.value == absent) {
        entry = Slot{tensor, value, tile};
        ++size_;
        return {entry, true};
      }
      if (entry.tensor == tensor && entry.tile == tile) return {entry, false};
    }
  }

  [[nodiscard]] std::size_t home_slot(std::uint64_t tensor, std::uint16_t tile) const noexcept {
    return static_cast<std::size_t>(pair_hash(tensor, tile)) & mask_;
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    size_ = 0;
    for (const Slot& entry : old) {
      if (entry.value != absent) insert(entry.tensor, entry.tile, entry.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// A set of (tensor, tile) pairs asked mostly about pairs it does not hold: a
// 64-bit mask per tile, with one bit per tensor hashed onto it, turns most of
// those away before the table is probed. A pair in the set always passes.
class PairFilter {
 public:
  void insert(std::uint64_t tensor, std::uint16_t tile) {
    if (masks_.size() <= tile) masks_.resize(std::size_t{tile} + 1, 0);
    masks_[tile] |= bit_of(tensor);
    pairs_.insert(tensor, tile, 0);
  }

  [[nodiscard]] bool contains(std::uint64_t tensor, std::uint16_t tile) const noexcept {
    return tile < masks_.size() && (masks_[tile] & bit_of(tensor)) != 0 &&
           pairs_.find(tensor, tile) != PairTable::absent;
  }

  [[nodiscard]] std::size_t size() const noexcept { return pairs_.size(); }
  void reserve(std::size_t entries) { pairs_.reserve(entries); }

 private:
  static std::uint64_t bit_of(std::uint64_t tensor) noexcept {
    return std::uint64_t{1} << ((tensor * 0x9E3779B97F4A7C15ull) >> 58);
  }

  std::vector<std::uint64_t> masks_;
  PairTable pairs_;
};

}  // namespace vorn_support
