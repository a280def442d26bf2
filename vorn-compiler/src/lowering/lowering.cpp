#include "vorn_compiler/lowering.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "lowering/allocation_lookup.hpp"
#include "lowering/exchange_grouping.hpp"
#include "lowering/exchange_programs.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_compiler/compile.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/bucket_index.hpp"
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
// A transfer without a receive buffer; no 32-bit address equals it.
constexpr std::uint64_t NO_BUFFER = std::numeric_limits<std::uint64_t>::max();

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
//
// Planners list a phase's staging regions in the order of its transfers, one
// each; PhaseStaging confirms that pairing as it gathers them. Otherwise the
// regions after the ones paired in order (which come first in list order,
// each the first of its pair) are matched with the transfers tile by tile,
// each tile in a small table of its own, so a full-chip phase is matched
// without a table of every (tensor, tile) pair.
std::vector<std::uint64_t> receive_buffers(std::span<const Transfer> transfers,
                                           const std::vector<Allocation>& allocations, PhaseStaging&& staging) {
  using lowering_detail::PairTable;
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

// The program builders of one phase, one per taking-part tile, each with
// room for all its rows.
class PhaseBuilders {
 public:
  // Spare word lists, one per tile, that the builders of one phase after
  // another build in: packed programs are copied out, and their lists kept.
  using Storage = std::vector<std::vector<std::uint32_t>>;

  PhaseBuilders() = default;
  // `rows` holds how many of the phase's groups each tile takes part in
  // (groups_per_tile): one row each.
  PhaseBuilders(std::span<const std::uint32_t> rows, Storage& spare) : spare_(&spare) {
    builders_.resize(rows.size());
    if (spare.size() < rows.size()) spare.resize(rows.size());
    for (std::size_t tile = 0; tile < rows.size(); ++tile) {
      if (rows[tile] == 0) continue;
      // The entry word, at most seven body words per row, padding and the
      // return word.
      builders_[tile] =
          PlanProgramBuilder::with_storage(std::move(spare[tile]), 2 + 7 * std::size_t{rows[tile]} + PADDING_WORDS);
    }
  }

  PlanProgramBuilder& of(std::uint16_t tile) { return *builders_[tile]; }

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

  // The same programs packed into one epoch's word list.
  Result<lowering_detail::EpochPrograms> finish_packed(std::uint32_t horizon) && {
    lowering_detail::EpochPrograms packed;
    std::size_t tiles = 0;
    std::size_t words = 0;
    for (const auto& builder : builders_) {
      if (!builder) continue;
      ++tiles;
      // The padding and the return word: at most PADDING_WORDS more.
      words += builder->words().size() + PADDING_WORDS;
    }
    packed.tiles.reserve(tiles);
    packed.starts.reserve(tiles + 1);
    packed.words.reserve(words);
    for (std::size_t tile = 0; tile < builders_.size(); ++tile) {
      if (!builders_[tile]) continue;
      VORN_TRY(std::vector<std::uint32_t> program, std::move(*builders_[tile]).finish(horizon));
      packed.append(static_cast<std::uint16_t>(tile), program);
      (*spare_)[tile] = std::move(program);
    }
    return packed;
  }

 private:
  // Padding delay words reserved per program; a longer padding only costs a
  // move of the program.
  static constexpr std::size_t PADDING_WORDS = 4;
  std::vector<std::optional<PlanProgramBuilder>> builders_;
  Storage* spare_ = nullptr;
};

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
  grouped.groups = lowering_detail::coalesce_transfers(transfers);
  grouped.tile_groups = lowering_detail::groups_per_tile(grouped.groups);
  VORN_TRY(const lowering_detail::ExchangeColoring coloring,
           lowering_detail::color_exchange_groups(grouped.groups, grouped.tile_groups));
  grouped.held_before.resize(grouped.groups.size());
  for (std::size_t g = 0; g < grouped.groups.size(); ++g) {
    grouped.held_before[g] = held_before_phase(index, grouped.groups[g].tensor, grouped.groups[g].source, phase_index);
  }
  VORN_TRY(grouped.slots, lowering_detail::order_exchange_slots(grouped.groups, coloring, grouped.held_before));
  return grouped;
}

// A phase encoded: its groups in timeline order (when kept), the phase's
// cost (one launch when it has a group), and the builders that hold every row.
struct EncodedPhase {
  std::vector<LoweredExchangeGroup> groups;
  ExchangeCost cost;
  PhaseBuilders builders;
};

// Whether a phase's encoded groups are kept as records, or only their rows
// in the tile programs.
enum class GroupRecords : bool { Drop, Keep };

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

Result<lowering_detail::PhasePrograms> finish_packed_phase(std::uint64_t phase_index, EncodedPhase&& encoded) {
  const auto horizon = static_cast<std::uint32_t>(encoded.cost.estimated_cycles);
  VORN_TRY(lowering_detail::EpochPrograms programs, std::move(encoded.builders).finish_packed(horizon));
  lowering_detail::PhasePrograms lowered{phase_index, {}};
  if (encoded.cost.launches != 0) lowered.epochs.push_back(std::move(programs));
  return lowered;
}

// Encodes every exchange phase of `schedule` in order and hands each to
// `finish(phase_index, EncodedPhase&&)`, whose results are returned in a
// list; launches over all phases are counted and must not overflow.
template <typename Finish>
auto lower_every_phase(const Schedule& schedule, const vorn_exchange::Topology& topology, GroupRecords records,
                       Finish&& finish)
    -> Result<std::vector<typename std::invoke_result_t<Finish, std::uint64_t, EncodedPhase&&>::value_type>> {
  using Lowered = typename std::invoke_result_t<Finish, std::uint64_t, EncodedPhase&&>::value_type;
  const std::vector<Phase>& phases = schedule.phases;
  const std::vector<Allocation>& allocations = schedule.allocations;
  if (topology.tile_count() < schedule.tile_count) return graph_error("exchange topology has too few tiles");
  // Source lookups need only the (tensor, source tile) pairs of the
  // transfers; receive buffers are matched phase by phase, from the staging
  // regions of each exchange phase (in list order), gathered on the same
  // pass over the allocations.
  lowering_detail::PairFilter sources;
  for (const Phase& phase : phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) {
      const Transfer* previous = nullptr;
      for (const Transfer& transfer : exchange->transfers) {
        // The transfers of one send stand together.
        if (previous == nullptr || transfer.tensor != previous->tensor ||
            transfer.source_tile != previous->source_tile) {
          sources.insert(transfer.tensor.value, transfer.source_tile);
        }
        previous = &transfer;
      }
    }
  }
  // Nearly every allocation is asked about and most are absent: a sparse
  // table answers those in about one probe.
  sources.reserve(4 * sources.size());
  std::vector<std::optional<PhaseStaging>> staging_of_phase(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const Phase::Exchange* exchange = phases[p].exchange()) staging_of_phase[p].emplace(exchange->transfers);
  }
  const AllocationLookup index(allocations, sources, [&](std::size_t i) {
    const auto* staging = allocations[i].kind.staging();
    if (staging != nullptr && staging->phase < phases.size() && staging_of_phase[staging->phase]) {
      staging_of_phase[staging->phase]->add(allocations[i], static_cast<std::uint32_t>(i));
    }
  });

  std::vector<Lowered> lowered;
  std::uint32_t launches = 0;
  PhaseBuilders::Storage spare;
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    const Phase::Exchange* exchange = phases[phase_index].exchange();
    if (exchange == nullptr) continue;
    VORN_TRY(EncodedPhase encoded, encode_phase(index, allocations, std::move(*staging_of_phase[phase_index]), topology,
                                                phase_index, exchange->transfers, records, spare));
    const std::uint32_t phase_launches = encoded.cost.launches;
    VORN_TRY(Lowered phase, finish(phase_index, std::move(encoded)));
    const auto sum = vorn_support::checked_add(launches, phase_launches);
    if (!sum) return graph_error("exchange launch count overflow");
    launches = *sum;
    lowered.push_back(std::move(phase));
  }

  VORN_LOG(Info, vorn_compiler, "lowered exchange schedule", field("phases", lowered.size()),
           field("launches", launches));
  return lowered;
}

}  // namespace

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto it = tile_rows.find(tile);
  if (it != tile_rows.end()) return it->second;
  return std::vector<std::uint32_t>(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const vorn_exchange::Topology& topology) const {
  return lower_every_phase(*this, topology, GroupRecords::Keep, finish_phase);
}

namespace lowering_detail {

Result<std::vector<PhasePrograms>> lower_exchange_programs(const Schedule& schedule,
                                                           const vorn_exchange::Topology& topology) {
  return lower_every_phase(schedule, topology, GroupRecords::Drop, finish_packed_phase);
}

}  // namespace lowering_detail

}  // namespace vorn_compiler
