#include "lowering/receive_buffers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn_support/bucket_index.hpp"
#include "vorn_support/pair_table.hpp"

namespace vorn_compiler::lowering_detail {

using vorn_support::PairTable;

// Planners list a phase's staging regions in the order of its transfers, one
// each; PhaseStaging confirms that pairing as it gathers them. Otherwise the
// regions after the ones paired in order (which come first in list order,
// each the first of its pair) are matched with the transfers tile by tile,
// each tile in a small table of its own, so a full-chip phase is matched
// without a table of every (tensor, tile) pair.
std::vector<std::uint64_t> receive_buffers(std::span<const Transfer> transfers,
                                           const std::vector<Allocation>& allocations, PhaseStaging&& staging) {
  const bool paired = staging.paired_in_order();
  const std::span<const std::uint32_t> phase_staging = staging.unpaired();
  std::vector<std::uint64_t> buffers = std::move(staging).take_paired();
  if (paired) return buffers;

  std::size_t tile_limit = 0;
  for (const Transfer& transfer : transfers) {
    tile_limit = std::max<std::size_t>(tile_limit, std::size_t{transfer.destination_tile} + 1);
  }
  const vorn_support::BucketIndex transfers_on = vorn_support::bucket_by_key(
      transfers.size(), tile_limit, [&](std::size_t i) -> std::size_t { return transfers[i].destination_tile; });
  std::vector<std::uint16_t> staging_tiles(phase_staging.size());
  for (std::size_t i = 0; i < phase_staging.size(); ++i) staging_tiles[i] = allocations[phase_staging[i]].tile;
  const vorn_support::BucketIndex staging_on = vorn_support::bucket_by_key(
      phase_staging.size(), tile_limit, [&](std::size_t i) -> std::size_t { return staging_tiles[i]; });

  for (std::size_t tile = 0; tile < tile_limit; ++tile) {
    const auto receiving_transfers = transfers_on.bucket(tile);
    const auto regions = staging_on.bucket(tile);
    if (receiving_transfers.empty() || regions.empty()) continue;
    PairTable receiving(receiving_transfers.size());
    for (const std::uint32_t t : receiving_transfers) receiving.insert(transfers[t].tensor.value, 0, t);
    for (const std::uint32_t r : regions) {
      const std::uint32_t position = phase_staging[r];
      const Allocation& allocation = allocations[position];
      const std::uint32_t transfer = receiving.find(allocation.tensor.value, 0);
      if (transfer == PairTable::absent || buffers[transfer] != NO_BUFFER) continue;
      if (allocation.size >= transfers[transfer].bytes) buffers[transfer] = allocation.address;
    }
  }
  return buffers;
}

// The receive buffer address of each destination of a group, in order, into
// `addresses`.
Result<void> destination_addresses(const PendingGroup& group, const std::vector<std::uint64_t>& buffers,
                                   std::vector<std::uint32_t>& addresses) {
  const std::size_t count = group.destinations.size();
  addresses.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t buffer = buffers[group.transfers[k]];
    if (buffer == NO_BUFFER) {
      return memory_error(fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor.value,
                                      group.destinations[k]));
    }
    addresses[k] = static_cast<std::uint32_t>(buffer);
  }
  return {};
}

}  // namespace vorn_compiler::lowering_detail
