// Receive buffers of an exchange phase: which staging region each transfer
// writes into. The regions are gathered on the driver's one pass over the
// allocations (PhaseStaging) and paired with the phase's transfers
// (receive_buffers); a group then takes the buffers of its destinations
// (destination_addresses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "lowering/exchange_grouping.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule_records.hpp"

namespace vorn_compiler::lowering_detail {

// A transfer without a receive buffer; no 32-bit address equals it.
inline constexpr std::uint64_t NO_BUFFER = std::numeric_limits<std::uint64_t>::max();

// The staging regions of one exchange phase, gathered on the one pass over
// the allocations. For as long as they pair one for one with the phase's
// transfers in order (as planners list them), the region of transfer k is
// the k-th, and the address of each transfer's buffer is kept (NO_BUFFER when
// the region is too small); from the first region that breaks the pairing
// on, their positions in list order are kept instead.
class PhaseStaging {
 public:
  explicit PhaseStaging(std::span<const Transfer> transfers)
      : transfers_(transfers), paired_(transfers.size(), NO_BUFFER) {}

  // Inline: called once per allocation of the schedule.
  [[gnu::always_inline]] void add(const Allocation& allocation, std::uint32_t position) {
    if (!in_order_) {
      unpaired_.push_back(position);
      return;
    }
    // Validated transfers name each (tensor, destination) once, so a region
    // paired with a transfer is the first of its pair in this phase.
    const std::size_t k = paired_count_;
    if (k < transfers_.size() && allocation.tensor == transfers_[k].tensor &&
        allocation.tile == transfers_[k].destination_tile) {
      if (allocation.size >= transfers_[k].bytes) paired_[k] = allocation.address;
      ++paired_count_;
    } else {
      in_order_ = false;
      unpaired_.push_back(position);
    }
  }

  // Whether every transfer was paired in order with a region of its own.
  [[nodiscard]] bool paired_in_order() const noexcept { return in_order_ && paired_count_ == transfers_.size(); }
  // The positions of the regions after the ones paired in order.
  [[nodiscard]] std::span<const std::uint32_t> unpaired() const noexcept { return unpaired_; }
  // Per transfer, the buffer address its paired region gave, or NO_BUFFER.
  [[nodiscard]] std::vector<std::uint64_t> take_paired() && { return std::move(paired_); }

 private:
  std::span<const Transfer> transfers_;
  std::size_t paired_count_ = 0;
  std::vector<std::uint64_t> paired_;
  std::vector<std::uint32_t> unpaired_;
  bool in_order_ = true;
};

// The receive buffer of every transfer of a phase: the first staging region
// of this phase on its destination tile, in list order, for its tensor and
// large enough for its bytes. Result: per transfer, the address of its
// buffer, or NO_BUFFER (addresses are taken here, on the pass that finds the
// regions, so the encoding does not visit the allocations again).
[[nodiscard]] std::vector<std::uint64_t> receive_buffers(std::span<const Transfer> transfers,
                                                         const std::vector<Allocation>& allocations,
                                                         PhaseStaging&& staging);

// The receive buffer address of each destination of a group, in order, into
// `addresses`; Memory("missing staging allocation for tensor {} on tile {}")
// for the first destination without one.
[[nodiscard]] Result<void> destination_addresses(const PendingGroup& group, const std::vector<std::uint64_t>& buffers,
                                                 std::vector<std::uint32_t>& addresses);

}  // namespace vorn_compiler::lowering_detail
