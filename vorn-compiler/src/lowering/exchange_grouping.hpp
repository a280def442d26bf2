// Grouping and slot ordering of one exchange phase: transfers are coalesced
// into pending groups (one source, one tensor, one byte count, several
// destinations), groups that share a tile are separated by colouring their
// conflict graph, and the colour classes are put in an order in which every
// relay sends only after it has received.
//
// The colouring picks, among the uncoloured groups, the one with the largest
// key (saturation, degree, smaller source, smaller tensor, larger index) and
// gives it the smallest colour none of its neighbours holds. The work grows
// with the number of (tile, group) incidences and conflict edges, never with
// the square of the group count; when one tile meets every group, every two
// groups conflict and the key alone orders the picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_compiler::lowering_detail {

struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;  // ascending, each once
  // For each destination, the position in the phase's transfer list of the
  // transfer that sends to it.
  std::vector<std::uint32_t> transfers;
  bool operator==(const PendingGroup&) const = default;
};

// One past the largest tile any of the groups names.
[[nodiscard]] std::size_t tile_limit_of(std::span<const PendingGroup> groups);

// Per tile (0 .. tile_limit_of(groups) - 1), how many of the groups it takes
// part in, as their source or a destination.
[[nodiscard]] std::vector<std::uint32_t> groups_per_tile(std::span<const PendingGroup> groups);

// Groups in order of first appearance of (source, tensor, bytes).
[[nodiscard]] std::vector<PendingGroup> coalesce_transfers(std::span<const Transfer> transfers);

struct ExchangeColoring {
  std::vector<std::uint32_t> colors;  // per group
  std::uint32_t color_count = 0;
  bool operator==(const ExchangeColoring&) const = default;
};

// `tile_groups` is groups_per_tile(groups).
[[nodiscard]] Result<ExchangeColoring> color_exchange_groups(std::span<const PendingGroup> groups,
                                                             std::span<const std::uint32_t> tile_groups);

// The colour classes (group indices ascending) in slot order. `ready_before`
// says for each group whether its source tile held its tensor before the
// phase began; the others wait for a delivery of the tensor to their source
// in an earlier slot.
[[nodiscard]] Result<std::vector<std::vector<std::size_t>>> order_exchange_slots(std::span<const PendingGroup> groups,
                                                                                 const ExchangeColoring& coloring,
                                                                                 const std::vector<bool>& ready_before);

}  // namespace vorn_compiler::lowering_detail
