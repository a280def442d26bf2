// AllocationLookup: the allocations of a tensor on a tile, in the order they
// stand in the allocation list, with the home and compute-input address
// rules of AllocationIndex. One flat hash table holds the first
// allocation of each (tensor, tile) pair and a flat array chains each
// allocation to the next one of its pair, so a schedule with millions of
// allocations is indexed without a container per pair, and a pair with one
// allocation is found in two memory reads. Borrows the allocation list, which
// must outlive it.
#pragma once

#include <cstdint>
#include <vector>

#include "pair_table.hpp"
#include "vorn_compiler/error.hpp"
#include "vorn_compiler/schedule.hpp"

namespace vorn_compiler::lowering_detail {

class AllocationLookup {
 public:
  explicit AllocationLookup(const std::vector<Allocation>& allocations);
  explicit AllocationLookup(const std::vector<Allocation>&& allocations) = delete;

  // The first allocation of `tensor` on `tile`, in list order, for which
  // `matches` holds; nullptr when there is none.
  template <typename Predicate>
  [[nodiscard]] const Allocation* find(TensorId tensor, std::uint16_t tile, Predicate&& matches) const {
    for (std::uint32_t i = first_.find(tensor.value, tile); i != PairTable::absent; i = next_[i]) {
      if (matches(allocations_[i])) return &allocations_[i];
    }
    return nullptr;
  }

  // Starts loading what find(tensor, tile, ...) reads first.
  void prefetch(TensorId tensor, std::uint16_t tile) const noexcept { first_.prefetch(tensor.value, tile); }

  // The address of the first Home allocation of `tensor` on `tile`, or
  // Memory("missing home allocation for tensor {} on tile {}").
  [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // The address a compute phase reads `tensor` from on `tile`: the first
  // staging buffer live into `compute_phase` (live_from < compute_phase <=
  // live_until), else the home address.
  [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::uint64_t compute_phase) const;

  // All allocations of `tensor` on `tile`, in list order.
  [[nodiscard]] std::vector<const Allocation*> at(TensorId tensor, std::uint16_t tile) const;

 private:
  const std::vector<Allocation>& allocations_;
  PairTable first_;
  std::vector<std::uint32_t> next_;
};

}  // namespace vorn_compiler::lowering_detail
