/*
 * Indexes a borrowed allocation list by (tensor, tile) pair so that lookups walk only the
 * allocations of one pair. The constructor fills `first_` with each pair's earliest position and
 * `next_` with the position of the pair's next allocation. `find`, `at`, `home_address` and
 * `compute_input_address` all walk that chain, so they see a pair's allocations in list order.
 */
#include "allocation_lookup.hpp"

#include "vorn_support/assert.hpp"

namespace vorn_compiler::lowering_detail {

AllocationLookup::AllocationLookup(const std::vector<Allocation>& allocations)
    : allocations_(allocations), first_(allocations.size()), next_(allocations.size(), PairTable::absent) {
  // `absent` ends every chain, so each position must stay below it.
  VORN_ASSERT(allocations.size() < PairTable::absent, "allocation list too long to index");
  // Walking the list backwards leaves each pair's first allocation in the
  // table, each one chained to the one after it.
  constexpr std::size_t ahead = 16;
  // The condition `i-- > 0` visits positions from size-1 down to 0 and runs no iterations on an
  // empty list.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    // Starts loading the table slot of the allocation handled 16 iterations later, so it is likely
    // in cache when it is assigned.
    if (i >= ahead) first_.prefetch(allocations[i - ahead].tensor.value, allocations[i - ahead].tile);
    // The table now holds `i`, and the position it held before becomes `next_[i]`. For a pair at
    // positions 2, 5 and 9, this gives next_[9]=absent, next_[5]=9 and next_[2]=5, and the table
    // holds 2.
    next_[i] = first_.assign(allocations[i].tensor.value, allocations[i].tile, static_cast<std::uint32_t>(i));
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
    // The buffer must be live into the phase. With live_from=0 and live_until=1, phase 1 matches
    // and phase 0 does not.
    return a.kind.staging() != nullptr && a.live_from < compute_phase && a.live_until >= compute_phase;
  });
  if (staging != nullptr) return staging->address;
  // Without a live staging buffer, the home address is used, and its missing-home error is
  // returned unchanged.
  return home_address(tensor, tile);
}

std::vector<const Allocation*> AllocationLookup::at(TensorId tensor, std::uint16_t tile) const {
  std::vector<const Allocation*> found;
  for (std::uint32_t i = first_.find(tensor.value, tile); i != PairTable::absent; i = next_[i]) {
    found.push_back(&allocations_[i]);
  }
  return found;
}

}  // namespace vorn_compiler::lowering_detail
