// The exchange lowering's driver: one pass over the allocations gathers the
// source lookups and every phase's receive buffers, then each exchange phase
// is encoded (phase_encoding.hpp) and finished in phase order.
#include "vorn_compiler/lowering/exchanges.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "lowering/allocation_lookup.hpp"
#include "lowering/exchange_programs.hpp"
#include "lowering/phase_encoding.hpp"
#include "lowering/receive_buffers.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/log.hpp"
#include "vorn_support/pair_table.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler {

namespace lowering_detail {

namespace {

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
  PairFilter sources;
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

Result<std::vector<PhasePrograms>> lower_exchange_programs(const Schedule& schedule,
                                                           const vorn_exchange::Topology& topology) {
  return lower_every_phase(schedule, topology, GroupRecords::Drop, finish_packed_phase);
}

}  // namespace lowering_detail

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const vorn_exchange::Topology& topology) {
  return lowering_detail::lower_every_phase(schedule, topology, lowering_detail::GroupRecords::Keep,
                                            lowering_detail::finish_phase);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const vorn_exchange::Topology& topology) const {
  return vorn_compiler::lower_exchanges(*this, topology);
}

}  // namespace vorn_compiler
