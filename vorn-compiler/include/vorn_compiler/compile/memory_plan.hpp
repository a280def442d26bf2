// Memory planning: a home region for every tensor on every tile of its layout
// and a staging region for every incoming exchange transfer, each with a live
// range in phase indices; plus AllocationIndex, the lookup of a tensor's
// regions on a tile.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vorn_compiler/model/graph.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/options.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_compiler {

// The bytes one tile of `layout` holds of `tensor`: its byte size divided by
// the layout's tile count, rounded up. Saturates at the 64-bit maximum; a
// layout without tiles counts as one tile.
[[nodiscard]] std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) noexcept;

// Places every home and staging region of a compiled graph. `layouts` is
// indexed by tensor id; `phases` are the schedule's phases.
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                                          std::span<const Phase> phases,
                                                          const CompilerOptions& options);

// Lookup of the allocations of a tensor on a tile. Borrows the allocation
// list it was built from, which must outlive it.
class AllocationIndex {
 public:
  explicit AllocationIndex(const std::vector<Allocation>& allocations);
  explicit AllocationIndex(const std::vector<Allocation>&& allocations) = delete;

  // The allocations of `tensor` on `tile`, in list order; empty when none.
  [[nodiscard]] std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const;

  // Address of the first Home allocation of `tensor` on `tile`.
  [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // Address compute phase `compute_phase` reads `tensor` from on `tile`: the
  // staging buffer of the exchange right before it, else the home region.
  [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::uint64_t compute_phase) const;

 private:
  struct Location {
    TensorId tensor;
    std::uint16_t tile = 0;
    bool operator==(const Location&) const = default;
  };
  struct LocationHash {
    std::size_t operator()(const Location& location) const noexcept;
  };
  std::unordered_map<Location, std::vector<const Allocation*>, LocationHash> by_location_;
};

}  // namespace vorn_compiler
