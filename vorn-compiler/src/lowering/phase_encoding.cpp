#include "lowering/phase_encoding.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lowering/exchange_grouping.hpp"
#include "vorn_compiler/compile/compile.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/log.hpp"

namespace vorn_compiler::lowering_detail {

namespace {

using vorn_exchange::ExchangeError;
using vorn_exchange::PlanProgramBuilder;

// First byte past the receive window of every tile.
constexpr std::uint64_t RECEIVE_WINDOW_END = vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;

bool is_staging_of(const Allocation& allocation, std::uint64_t phase) {
  const auto* staging = allocation.kind.staging();
  return staging != nullptr && staging->phase == phase;
}

bool is_live_earlier_staging(const Allocation& allocation, std::uint64_t phase) {
  const auto* staging = allocation.kind.staging();
  return staging != nullptr && staging->phase < phase && allocation.live_from <= phase && phase < allocation.live_until;
}

// Whether the tile held the tensor before the exchange phase began: a home
// copy, whatever its live range, or a live staging buffer of an earlier phase.
bool held_before_phase(const AllocationLookup& index, TensorId tensor, std::uint16_t tile, std::uint64_t phase) {
  return index.find(tensor, tile, [&](const Allocation& allocation) {
    return allocation.kind.is_home() || is_live_earlier_staging(allocation, phase);
  }) != nullptr;
}

// Where the group's source tile reads the data from. Only regions that hold
// all of the group's bytes count. A tile that held the tensor before the
// phase sends from that copy (a buffer of this phase may not be filled yet
// when it sends); a relay sends from the buffer it receives into in this
// phase.
Result<std::uint32_t> source_address(const AllocationLookup& index, const PendingGroup& group, std::uint64_t phase,
                                     bool held_before) {
  auto first = [&](auto&& matches) {
    return index.find(group.tensor, group.source,
                      [&](const Allocation& a) { return a.size >= group.bytes && matches(a); });
  };
  auto same_phase_staging = [&] { return first([&](const Allocation& a) { return is_staging_of(a, phase); }); };
  auto earlier_staging = [&] { return first([&](const Allocation& a) { return is_live_earlier_staging(a, phase); }); };
  auto home = [&] { return first([](const Allocation& a) { return a.kind.is_home(); }); };

  const Allocation* found = nullptr;
  if (held_before) {
    found = earlier_staging();
    if (found == nullptr) found = home();
  } else {
    found = same_phase_staging();
    if (found == nullptr) found = earlier_staging();
    if (found == nullptr) found = home();
  }
  if (found == nullptr) {
    return memory_error(
        fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source));
  }
  return found->address;
}

// Writes the rows of one group into `lowered`, placed at `schedule_offset`
// on the phase's timeline and addressed: a point-to-point plan for a lone
// destination of the first slot, else a multicast, whose receiver rows'
// timings go into `timings` (left empty for a point-to-point plan).
Result<void> encode_group_rows(const vorn_exchange::Topology& topology, const PendingGroup& group, std::uint32_t words,
                               std::uint32_t schedule_offset, std::uint32_t source_address,
                               std::span<const std::uint32_t> addresses, LoweredExchangeGroup& lowered,
                               std::vector<vorn_exchange::RowTiming>& timings) {
  timings.clear();
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    lowered.receivers.resize(1);
    VORN_TRY(const vorn_exchange::Plan plan, topology.point_to_point(group.source, group.destinations.front(), words));
    lowered.sender = plan.sender;
    VORN_TRY(const std::uint16_t source_physical, topology.physical(group.source));
    VORN_TRY(lowered.receivers.front(), vorn_exchange::finalize_point_receiver(plan.receiver, source_physical));
    VORN_TRY_VOID(vorn_exchange::patch_sender_address(lowered.sender, source_address));
    VORN_TRY_VOID(vorn_exchange::patch_receiver_address(lowered.receivers.front(), addresses.front()));
    // The whole receive, not only its first word, must lie in the window.
    if (std::uint64_t{addresses.front()} + group.bytes > RECEIVE_WINDOW_END) {
      return std::unexpected(CompileError(ExchangeError::address(addresses.front())));
    }
    return {};
  }
  const vorn_exchange::MulticastPlacement placement{schedule_offset, source_address, addresses};
  VORN_TRY_VOID(topology.placed_multicast_into(group.source, group.destinations, words, placement, lowered.sender,
                                               lowered.receivers, &timings));
  return {};
}

// Where a phase's groups stand after grouping: the groups, how many of them
// each tile takes part in, whether each source held its tensor before the
// phase, and the slots in order.
struct GroupedPhase {
  std::vector<PendingGroup> groups;
  std::vector<std::uint32_t> tile_groups;
  std::vector<bool> held_before;
  std::vector<std::vector<std::size_t>> slots;
};

Result<GroupedPhase> group_phase(const AllocationLookup& index, std::uint64_t phase_index,
                                 std::span<const Transfer> transfers) {
  VORN_TRY_VOID(validate_transfers(transfers));
  GroupedPhase grouped;
  grouped.groups = coalesce_transfers(transfers);
  grouped.tile_groups = groups_per_tile(grouped.groups);
  VORN_TRY(const ExchangeColoring coloring, color_exchange_groups(grouped.groups, grouped.tile_groups));
  grouped.held_before.resize(grouped.groups.size());
  for (std::size_t g = 0; g < grouped.groups.size(); ++g) {
    grouped.held_before[g] = held_before_phase(index, grouped.groups[g].tensor, grouped.groups[g].source, phase_index);
  }
  VORN_TRY(grouped.slots, order_exchange_slots(grouped.groups, coloring, grouped.held_before));
  return grouped;
}

// Appends the rows of one encoded group to the builders, the receiver rows
// with their `timings` when there are any; returns the cycle at which the
// group's last event ends. A builder ends at the last event of the row just
// appended, so the rows need not be measured again.
Result<std::uint32_t> append_group_rows(std::span<const std::uint32_t> addresses, PhaseBuilders& builders,
                                        const LoweredExchangeGroup& group,
                                        std::span<const vorn_exchange::RowTiming> timings) {
  VORN_LOG(Debug, vorn_compiler, "lowered multicast rows", field("source", group.source_tile),
           field("destinations", group.destination_tiles), field("destination_addresses", addresses),
           field("sender", group.sender), field("receivers", group.receivers));

  PlanProgramBuilder& sender = builders.of(group.source_tile);
  VORN_TRY_VOID(sender.append_scheduled_row(group.sender));
  std::uint32_t cycles = sender.event_cycles();
  // Kept out of the loop: the appends could otherwise change it.
  const std::size_t receivers = group.receivers.size();
  for (std::size_t i = 0; i < receivers; ++i) {
    PlanProgramBuilder& receiver = builders.of(group.destination_tiles[i]);
    if (timings.empty()) {
      VORN_TRY_VOID(receiver.append_scheduled_row(group.receivers[i]));
    } else {
      VORN_TRY_VOID(receiver.append_timed_row(group.receivers[i], timings[i]));
    }
    cycles = std::max(cycles, receiver.event_cycles());
  }
  return cycles;
}

// Places the slots one after another on the phase's timeline and encodes
// every group of them into `encoded`.
Result<void> encode_slots(const AllocationLookup& index, const std::vector<std::uint64_t>& buffers,
                          const vorn_exchange::Topology& topology, std::uint64_t phase_index, GroupedPhase& grouped,
                          GroupRecords records, EncodedPhase& encoded) {
  if (records == GroupRecords::Keep) encoded.groups.reserve(grouped.groups.size());
  encoded.cost = ExchangeCost{grouped.slots.empty() ? 0u : 1u, 0, 0};
  std::uint32_t horizon = 0;
  std::vector<std::uint32_t> addresses;
  // A dropped group is encoded here, its storage reused by the next.
  LoweredExchangeGroup scratch;
  std::vector<vorn_exchange::RowTiming> timings;

  for (const std::vector<std::size_t>& slot : grouped.slots) {
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      const auto next = vorn_support::checked_add<std::uint32_t>(horizon, 1);
      if (!next) return std::unexpected(CompileError(ExchangeError::schedule("plan event horizon overflow")));
      schedule_offset = *next;
    }
    std::uint32_t slot_horizon = horizon;

    for (const std::size_t g : slot) {
      PendingGroup& group = grouped.groups[g];
      if (group.bytes == 0 || group.bytes % 4 != 0) {
        return graph_error(fmt::format("tensor {} exchange size is not whole words", group.tensor.value));
      }
      const std::uint32_t words = group.bytes / 4;
      VORN_TRY(const std::uint32_t source, source_address(index, group, phase_index, grouped.held_before[g]));
      VORN_TRY_VOID(destination_addresses(group, buffers, addresses));

      LoweredExchangeGroup& lowered = records == GroupRecords::Keep ? encoded.groups.emplace_back() : scratch;
      lowered.source_tile = group.source;
      lowered.tensor = group.tensor;
      lowered.bytes = group.bytes;
      lowered.addressing = ExchangeAddressing::Absolute;
      VORN_TRY_VOID(encode_group_rows(topology, group, words, schedule_offset, source, addresses, lowered, timings));
      lowered.destination_tiles = std::move(group.destinations);
      VORN_TRY(const std::uint32_t group_cycles, append_group_rows(addresses, encoded.builders, lowered, timings));
      slot_horizon = std::max(slot_horizon, group_cycles);

      const auto payload = vorn_support::checked_add<std::uint64_t>(encoded.cost.payload_words, words);
      if (!payload) return graph_error("exchange payload overflow");
      encoded.cost.payload_words = *payload;
    }
    horizon = slot_horizon;
  }
  encoded.cost.estimated_cycles = horizon;
  return {};
}

}  // namespace

Result<EncodedPhase> encode_phase(const AllocationLookup& index, const std::vector<Allocation>& allocations,
                                  PhaseStaging&& staging, const vorn_exchange::Topology& topology,
                                  std::uint64_t phase_index, std::span<const Transfer> transfers, GroupRecords records,
                                  PhaseBuilders::Storage& spare) {
  VORN_TRY(GroupedPhase grouped, group_phase(index, phase_index, transfers));
  const std::vector<std::uint64_t> buffers = receive_buffers(transfers, allocations, std::move(staging));
  EncodedPhase encoded;
  encoded.builders = PhaseBuilders(grouped.tile_groups, spare);
  VORN_TRY_VOID(encode_slots(index, buffers, topology, phase_index, grouped, records, encoded));
  return encoded;
}

Result<LoweredExchangePhase> finish_phase(std::uint64_t phase_index, EncodedPhase&& encoded) {
  const auto horizon = static_cast<std::uint32_t>(encoded.cost.estimated_cycles);
  VORN_TRY(auto tile_rows, std::move(encoded.builders).finish(horizon));
  VORN_LOG(Debug, vorn_compiler, "composed exchange programs", field("horizon", horizon),
           field("tile_rows", tile_rows));

  LoweredExchangePhase lowered{phase_index, {}, encoded.cost};
  if (encoded.cost.launches != 0) {
    lowered.epochs.push_back(LoweredExchangeEpoch{std::move(encoded.groups), std::move(tile_rows), encoded.cost});
  }
  return lowered;
}

Result<PhasePrograms> finish_packed_phase(std::uint64_t phase_index, EncodedPhase&& encoded) {
  const auto horizon = static_cast<std::uint32_t>(encoded.cost.estimated_cycles);
  VORN_TRY(EpochPrograms programs, std::move(encoded.builders).finish_packed(horizon));
  PhasePrograms lowered{phase_index, {}};
  if (encoded.cost.launches != 0) lowered.epochs.push_back(std::move(programs));
  return lowered;
}

}  // namespace vorn_compiler::lowering_detail
