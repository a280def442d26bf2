/*
 * Indexes a chosen subset of a borrowed allocation list by (tensor, tile) pair. Each constructor
 * first fills `kept_`, the ascending positions of the allocations to index. These are every
 * position, those passing a `PairFilter` (through the header's template constructor), or
 * caller-given positions. `chain()` then links `kept_` indices, not list positions, through
 * `first_` and `next_`. Lookups map each chain entry back to its allocation through `kept_`.
 */
#include "lowering/allocation_lookup.hpp"

#include "vorn_support/assert.hpp"

namespace vorn_compiler::lowering_detail {

AllocationLookup::AllocationLookup(const std::vector<Allocation>& allocations) : allocations_(allocations) {
  // Bounding the whole list also bounds every index into `kept_`, so chain values never collide
  // with `absent`.
  check_size();
  kept_.resize(allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) kept_[i] = static_cast<std::uint32_t>(i);
  chain();
}

// Delegates with a visitor that does nothing.
AllocationLookup::AllocationLookup(const std::vector<Allocation>& allocations, const PairFilter& wanted)
    : AllocationLookup(allocations, wanted, [](std::size_t) {}) {}

AllocationLookup::AllocationLookup(const std::vector<Allocation>& allocations, std::span<const std::uint32_t> positions)
    : allocations_(allocations), kept_(positions.begin(), positions.end()) {
  // Positions must be ascending, because chains follow `kept_` order and lookups promise list
  // order.
  check_size();
  chain();
}

void AllocationLookup::check_size() const {
  VORN_ASSERT(allocations_.size() < PairTable::absent, "allocation list too long to index");
}

// Walking the kept allocations backwards leaves each pair's first one in the
// table, each chained to the one after it.
void AllocationLookup::chain() {
  // Both structures are rebuilt to the size of `kept_`, with every chain link starting at
  // `absent`.
  first_ = PairTable(kept_.size());
  next_.assign(kept_.size(), PairTable::absent);
  for (std::size_t k = kept_.size(); k-- > 0;) {
    const Allocation& allocation = allocations_[kept_[k]];
    // Stores the index `k`, not `kept_[k]`. With kept_={3,7,12} all of one pair,
    // next_={1,2,absent}, and the table holds 0.
    next_[k] = first_.assign(allocation.tensor.value, allocation.tile, static_cast<std::uint32_t>(k));
  }
}

Result<std::uint32_t> AllocationLookup::home_address(TensorId tensor, std::uint16_t tile) const {
  const Allocation* home = find(tensor, tile, [](const Allocation& a) { return a.kind.is_home(); });
  if (home == nullptr) {
    return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
  }
  return home->address;
}

Result<std::uint32_t> AllocationLookup::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                              std::uint64_t compute_phase) const {
  const Allocation* staging = find(tensor, tile, [&](const Allocation& a) {
    // Same window as the header states: live_from < phase <= live_until.
    return a.kind.staging() != nullptr && a.live_from < compute_phase && a.live_until >= compute_phase;
  });
  if (staging != nullptr) return staging->address;
  return home_address(tensor, tile);
}

std::vector<const Allocation*> AllocationLookup::at(TensorId tensor, std::uint16_t tile) const {
  std::vector<const Allocation*> found;
  // Each chain entry is an index into `kept_`, which gives the allocation's list position.
  for (std::uint32_t k = first_.find(tensor.value, tile); k != PairTable::absent; k = next_[k]) {
    found.push_back(&allocations_[kept_[k]]);
  }
  return found;
}

}  // namespace vorn_compiler::lowering_detail
