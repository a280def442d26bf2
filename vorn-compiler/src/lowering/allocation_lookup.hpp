// AllocationLookup: the allocations of a tensor on a tile, in the order they
// stand in the allocation list, with the home and compute-input address
// rules of AllocationIndex.
//
// A flat hash table holds the first allocation of each (tensor, tile) pair
// and a flat array chains each allocation to the next one of its pair, so a
// pair with one allocation is found in two memory reads and no container is
// made per pair. A lookup may be limited to the pairs its caller will ask
// about: allocations of other pairs are then passed over, which keeps the
// index small when a schedule holds millions of allocations that are looked
// up another way. Borrows the allocation list, which must outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_support/pair_table.hpp"

namespace vorn_compiler::lowering_detail {

using vorn_support::PairFilter;
using vorn_support::PairTable;

class AllocationLookup {
 public:
  // Indexes every allocation.
  explicit AllocationLookup(const std::vector<Allocation>& allocations);
  // Indexes the allocations whose (tensor, tile) pair is in `wanted`; the
  // others are not found.
  AllocationLookup(const std::vector<Allocation>& allocations, const PairFilter& wanted);
  // The same, calling `visit(position)` on every allocation on the way, so
  // that a caller that needs one more pass over a long list makes none.
  template <typename Visit>
  AllocationLookup(const std::vector<Allocation>& allocations, const PairFilter& wanted, Visit&& visit)
      : allocations_(allocations) {
    check_size();
    // Kept out of the loop: appending to kept_ could otherwise change it.
    const std::size_t count = allocations.size();
    for (std::size_t i = 0; i < count; ++i) {
      visit(i);
      if (wanted.contains(allocations[i].tensor.value, allocations[i].tile)) {
        kept_.push_back(static_cast<std::uint32_t>(i));
      }
    }
    chain();
  }
  // Indexes the allocations at `positions` (ascending) only.
  AllocationLookup(const std::vector<Allocation>& allocations, std::span<const std::uint32_t> positions);
  explicit AllocationLookup(const std::vector<Allocation>&& allocations) = delete;
  AllocationLookup(const std::vector<Allocation>&& allocations, const PairFilter& wanted) = delete;
  template <typename Visit>
  AllocationLookup(const std::vector<Allocation>&& allocations, const PairFilter& wanted, Visit&& visit) = delete;

  // The first allocation of `tensor` on `tile`, in list order, for which
  // `matches` holds; nullptr when there is none.
  template <typename Predicate>
  [[nodiscard]] const Allocation* find(TensorId tensor, std::uint16_t tile, Predicate&& matches) const {
    for (std::uint32_t k = first_.find(tensor.value, tile); k != PairTable::absent; k = next_[k]) {
      if (matches(allocations_[kept_[k]])) return &allocations_[kept_[k]];
    }
    return nullptr;
  }

  // The address of the first Home allocation of `tensor` on `tile`, or
  // Memory("missing home allocation for tensor {} on tile {}").
  [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // The address a compute phase reads `tensor` from on `tile`: the first
  // staging buffer live into `compute_phase` (live_from < compute_phase <=
  // live_until), else the home address.
  [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::uint64_t compute_phase) const;

  // All indexed allocations of `tensor` on `tile`, in list order.
  [[nodiscard]] std::vector<const Allocation*> at(TensorId tensor, std::uint16_t tile) const;

 private:
  void check_size() const;
  void chain();

  const std::vector<Allocation>& allocations_;
  std::vector<std::uint32_t> kept_;  // positions of the indexed allocations, ascending
  PairTable first_;                  // pair -> first position in kept_
  std::vector<std::uint32_t> next_;  // position in kept_ -> next one of its pair
};

}  // namespace vorn_compiler::lowering_detail
