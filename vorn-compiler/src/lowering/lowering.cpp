#include "vorn_compiler/lowering.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "lowering/allocation_lookup.hpp"
#include "lowering/exchange_grouping.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/log.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler {

namespace {

using lowering_detail::AllocationLookup;
using lowering_detail::PendingGroup;
using vorn_exchange::ExchangeError;
using vorn_exchange::ExchangeRow;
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

// The receive buffer of every transfer of a phase: the first staging region
// of this phase on its destination tile, in list order, for its tensor and
// large enough for its bytes. Transfers and the phase's staging regions are
// matched tile by tile, each tile in a small table of its own, so a full-chip
// phase is matched without a table of every (tensor, tile) pair.
// Result: per transfer, the position of its buffer in `allocations`, or
// PairTable::absent.
std::vector<std::uint32_t> receive_buffers(std::span<const Transfer> transfers,
                                           const std::vector<Allocation>& allocations,
                                           std::span<const std::uint32_t> phase_staging) {
  using lowering_detail::PairTable;
  std::size_t tile_limit = 0;
  for (const Transfer& transfer : transfers) {
    tile_limit = std::max<std::size_t>(tile_limit, std::size_t{transfer.destination_tile} + 1);
  }
  // Both lists bucketed by tile, each bucket in list order.
  auto bucket = [&](std::size_t count, auto&& tile_of) {
    std::vector<std::size_t> start(tile_limit + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (tile_of(i) < tile_limit) ++start[tile_of(i) + 1];
    }
    for (std::size_t t = 0; t < tile_limit; ++t) start[t + 1] += start[t];
    std::vector<std::uint32_t> order(start[tile_limit]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
      if (tile_of(i) < tile_limit) order[fill[tile_of(i)]++] = static_cast<std::uint32_t>(i);
    }
    return std::pair{std::move(start), std::move(order)};
  };
  const auto [transfer_start, transfer_order] =
      bucket(transfers.size(), [&](std::size_t i) -> std::size_t { return transfers[i].destination_tile; });
  const auto [staging_start, staging_order] =
      bucket(phase_staging.size(), [&](std::size_t i) -> std::size_t { return allocations[phase_staging[i]].tile; });

  std::vector<std::uint32_t> buffers(transfers.size(), PairTable::absent);
  for (std::size_t tile = 0; tile < tile_limit; ++tile) {
    if (transfer_start[tile] == transfer_start[tile + 1] || staging_start[tile] == staging_start[tile + 1]) continue;
    // Validated transfers name each tensor once per destination.
    PairTable receiving(transfer_start[tile + 1] - transfer_start[tile]);
    for (std::size_t k = transfer_start[tile]; k < transfer_start[tile + 1]; ++k) {
      receiving.insert(transfers[transfer_order[k]].tensor.value, 0, transfer_order[k]);
    }
    for (std::size_t k = staging_start[tile]; k < staging_start[tile + 1]; ++k) {
      const std::uint32_t position = phase_staging[staging_order[k]];
      const Allocation& allocation = allocations[position];
      const std::uint32_t transfer = receiving.find(allocation.tensor.value, 0);
      if (transfer == PairTable::absent || buffers[transfer] != PairTable::absent) continue;
      if (allocation.size >= transfers[transfer].bytes) buffers[transfer] = position;
    }
  }
  return buffers;
}

// The receive buffer address of each destination of a group, in order.
Result<std::vector<std::uint32_t>> destination_addresses(const PendingGroup& group,
                                                         const std::vector<Allocation>& allocations,
                                                         const std::vector<std::uint32_t>& buffers) {
  std::vector<std::uint32_t> addresses;
  addresses.reserve(group.destinations.size());
  for (std::size_t k = 0; k < group.destinations.size(); ++k) {
    const std::uint32_t buffer = buffers[group.transfers[k]];
    if (buffer == lowering_detail::PairTable::absent) {
      return memory_error(fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor.value,
                                      group.destinations[k]));
    }
    addresses.push_back(allocations[buffer].address);
  }
  return addresses;
}

// The rows of one group starting at `schedule_offset` on the phase's
// timeline, before patching.
struct GroupRows {
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;
};

Result<GroupRows> plan_group(const vorn_exchange::Topology& topology, const PendingGroup& group, std::uint32_t words,
                             std::uint32_t schedule_offset) {
  GroupRows rows;
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    VORN_TRY(const vorn_exchange::Plan plan, topology.point_to_point(group.source, group.destinations.front(), words));
    rows.sender = plan.sender;
    VORN_TRY(const std::uint16_t source_physical, topology.physical(group.source));
    VORN_TRY(ExchangeRow receiver, vorn_exchange::finalize_point_receiver(plan.receiver, source_physical));
    rows.receivers.push_back(receiver);
    return rows;
  }
  VORN_TRY(vorn_exchange::MulticastPlan plan, topology.multicast(group.source, group.destinations, words, 0));
  VORN_TRY_VOID(vorn_exchange::offset_plan(plan.sender, schedule_offset));
  for (ExchangeRow& receiver : plan.receivers) VORN_TRY_VOID(vorn_exchange::offset_plan(receiver, schedule_offset));
  rows.sender = plan.sender;
  rows.receivers = std::move(plan.receivers);
  return rows;
}

// The program builders of one phase, one per taking-part tile.
class PhaseBuilders {
 public:
  PlanProgramBuilder& of(std::uint16_t tile) {
    if (builders_.size() <= tile) builders_.resize(std::size_t{tile} + 1);
    if (!builders_[tile]) builders_[tile].emplace();
    return *builders_[tile];
  }

  // Every builder finished at `horizon`, in ascending tile order.
  Result<std::map<std::uint16_t, std::vector<std::uint32_t>>> finish(std::uint32_t horizon) && {
    std::map<std::uint16_t, std::vector<std::uint32_t>> programs;
    for (std::size_t tile = 0; tile < builders_.size(); ++tile) {
      if (!builders_[tile]) continue;
      VORN_TRY(std::vector<std::uint32_t> program, std::move(*builders_[tile]).finish(horizon));
      programs.emplace_hint(programs.end(), static_cast<std::uint16_t>(tile), std::move(program));
    }
    return programs;
  }

 private:
  std::vector<std::optional<PlanProgramBuilder>> builders_;
};

Result<LoweredExchangePhase> lower_exchange_phase(const AllocationLookup& index,
                                                  const std::vector<Allocation>& allocations,
                                                  std::span<const std::uint32_t> phase_staging,
                                                  const vorn_exchange::Topology& topology, std::uint64_t phase_index,
                                                  std::span<const Transfer> transfers) {
  VORN_TRY_VOID(lowering_detail::check_transfers(transfers));
  const std::vector<PendingGroup> groups = lowering_detail::coalesce_transfers(transfers);
  VORN_TRY(const lowering_detail::ExchangeColoring coloring, lowering_detail::color_exchange_groups(groups));
  std::vector<bool> held_before(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    held_before[g] = held_before_phase(index, groups[g].tensor, groups[g].source, phase_index);
  }
  VORN_TRY(const std::vector<std::vector<std::size_t>> slots,
           lowering_detail::order_exchange_slots(groups, coloring, held_before));

  const std::vector<std::uint32_t> buffers = receive_buffers(transfers, allocations, phase_staging);

  std::vector<LoweredExchangeGroup> lowered_groups;
  lowered_groups.reserve(groups.size());
  PhaseBuilders builders;
  ExchangeCost cost{slots.empty() ? 0u : 1u, 0, 0};
  std::uint32_t horizon = 0;
  const auto horizon_overflow = [] {
    return std::unexpected(CompileError(ExchangeError::schedule("plan event horizon overflow")));
  };

  for (const std::vector<std::size_t>& slot : slots) {
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      const auto next = vorn_support::checked_add<std::uint32_t>(horizon, 1);
      if (!next) return horizon_overflow();
      schedule_offset = *next;
    }
    std::uint32_t slot_horizon = horizon;

    for (const std::size_t g : slot) {
      const PendingGroup& group = groups[g];
      if (group.bytes == 0 || group.bytes % 4 != 0) {
        return graph_error(fmt::format("tensor {} exchange size is not whole words", group.tensor.value));
      }
      const std::uint32_t words = group.bytes / 4;
      VORN_TRY(const std::uint32_t source, source_address(index, group, phase_index, held_before[g]));
      VORN_TRY(const std::vector<std::uint32_t> destinations, destination_addresses(group, allocations, buffers));

      VORN_TRY(GroupRows rows, plan_group(topology, group, words, schedule_offset));
      VORN_TRY_VOID(vorn_exchange::patch_sender_address(rows.sender, source));
      for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
        VORN_TRY_VOID(vorn_exchange::patch_receiver_address(rows.receivers[i], destinations[i]));
        // The whole receive, not only its first word, must lie in the window.
        if (std::uint64_t{destinations[i]} + group.bytes > RECEIVE_WINDOW_END) {
          return std::unexpected(CompileError(ExchangeError::address(destinations[i])));
        }
      }

      VORN_LOG(Debug, vorn_compiler, "lowered multicast rows", field("source", group.source),
               field("destinations", group.destinations), field("destination_addresses", destinations),
               field("sender", rows.sender), field("receivers", rows.receivers));

      VORN_TRY_VOID(builders.of(group.source).append_scheduled_row(rows.sender));
      for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
        VORN_TRY_VOID(builders.of(group.destinations[i]).append_scheduled_row(rows.receivers[i]));
      }

      VORN_TRY(std::uint32_t group_cycles, vorn_exchange::plan_event_cycles(rows.sender));
      for (const ExchangeRow& receiver : rows.receivers) {
        VORN_TRY(const std::uint32_t cycles, vorn_exchange::plan_event_cycles(receiver));
        group_cycles = std::max(group_cycles, cycles);
      }
      slot_horizon = std::max(slot_horizon, group_cycles);

      const auto payload = vorn_support::checked_add<std::uint64_t>(cost.payload_words, words);
      if (!payload) return graph_error("exchange payload overflow");
      cost.payload_words = *payload;

      lowered_groups.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor, group.bytes,
                                                    ExchangeAddressing::Absolute, rows.sender,
                                                    std::move(rows.receivers)});
    }
    horizon = slot_horizon;
  }
  cost.estimated_cycles = horizon;

  VORN_TRY(auto tile_rows, std::move(builders).finish(horizon));
  VORN_LOG(Debug, vorn_compiler, "composed exchange programs", field("horizon", horizon),
           field("tile_rows", tile_rows));

  LoweredExchangePhase lowered{phase_index, {}, cost};
  if (!lowered_groups.empty()) {
    lowered.epochs.push_back(LoweredExchangeEpoch{std::move(lowered_groups), std::move(tile_rows), cost});
  }
  return lowered;
}

}  // namespace

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto it = tile_rows.find(tile);
  if (it != tile_rows.end()) return it->second;
  return std::vector<std::uint32_t>(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const vorn_exchange::Topology& topology) const {
  if (topology.tile_count() < tile_count) return graph_error("exchange topology has too few tiles");
  // Source lookups need only the (tensor, source tile) pairs of the
  // transfers; receive buffers are matched phase by phase.
  lowering_detail::PairTable sources;
  std::vector<std::size_t> staging_start(phases.size() + 1, 0);
  for (const Phase& phase : phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers)
        sources.insert(transfer.tensor.value, transfer.source_tile, 0);
    }
  }
  const AllocationLookup index(allocations, sources);

  // Positions of the staging regions of each exchange phase, in list order.
  auto staging_phase = [&](const Allocation& allocation) -> std::optional<std::size_t> {
    const auto* staging = allocation.kind.staging();
    if (staging == nullptr || staging->phase >= phases.size() || !phases[staging->phase].is_exchange()) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(staging->phase);
  };
  for (const Allocation& allocation : allocations) {
    if (const auto p = staging_phase(allocation)) ++staging_start[*p + 1];
  }
  for (std::size_t p = 0; p < phases.size(); ++p) staging_start[p + 1] += staging_start[p];
  std::vector<std::uint32_t> staging_order(staging_start.back());
  {
    std::vector<std::size_t> fill(staging_start.begin(), staging_start.end() - 1);
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      if (const auto p = staging_phase(allocations[i])) staging_order[fill[*p]++] = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<LoweredExchangePhase> lowered;
  std::uint32_t launches = 0;
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    const Phase::Exchange* exchange = phases[phase_index].exchange();
    if (exchange == nullptr) continue;
    const std::span<const std::uint32_t> phase_staging =
        std::span<const std::uint32_t>(staging_order)
            .subspan(staging_start[phase_index], staging_start[phase_index + 1] - staging_start[phase_index]);
    VORN_TRY(LoweredExchangePhase phase,
             lower_exchange_phase(index, allocations, phase_staging, topology, phase_index, exchange->transfers));
    const auto sum = vorn_support::checked_add(launches, phase.cost.launches);
    if (!sum) return graph_error("exchange launch count overflow");
    launches = *sum;
    lowered.push_back(std::move(phase));
  }

  VORN_LOG(Info, vorn_compiler, "lowered exchange schedule", field("phases", lowered.size()),
           field("launches", launches));
  return lowered;
}

}  // namespace vorn_compiler
