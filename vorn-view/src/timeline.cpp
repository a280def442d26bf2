/*
 * Estimates how many cycles each kernel and phase of a schedule takes and lays the phases end to
 * end on one shared clock. kernel_cycles turns a kernel's shape into cycles under the cost model.
 * build_timeline first checks that every lowered exchange phase and every tile it names fits the
 * schedule and the board. It then walks the phases in order, timing compute phases through
 * time_compute and taking exchange lengths from the lowered cost. The Timeline it returns holds
 * each phase's start and length, each command's offset and cycles in schedule order, and
 * first_command indices that map phases into those command arrays; every sum and product is
 * checked, so an overflow becomes an error message instead of a wrapped clock.
 */
#include "vorn_view/timeline.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorn_support/checked.hpp"

namespace vorn_view {

using namespace vorn_compiler;
using vorn_support::checked_add;
using vorn_support::checked_div_ceil;
using vorn_support::checked_mul;

// Work is the product of the shape's dimensions. A three-dimensional shape counts
// multiply-accumulates at macs_per_cycle, and any other rank counts elements at
// elements_per_cycle. The result is ceil(work / rate) + launch_cycles. Example with model {16, 4,
// 64} and shape {32, 64}: work 2048, 2048 / 4 = 512, plus 64 gives 576.
std::expected<std::uint64_t, std::string> kernel_cycles(const SpecializationKey& kernel, const CostModel& model) {
  const bool product = kernel.shape.size() == 3;
  // An empty shape has no work, so it costs only the launch cycles. An empty optional marks an
  // overflow and is carried through every later step.
  std::optional<std::uint64_t> work = kernel.shape.empty() ? 0 : 1;
  for (const std::uint64_t dimension : kernel.shape) {
    if (work) work = checked_mul(*work, dimension);
  }
  std::optional<std::uint64_t> cycles;
  // A zero rate also ends in the error below, as the cost-model test expects.
  if (work) cycles = checked_div_ceil(*work, product ? model.macs_per_cycle : model.elements_per_cycle);
  if (cycles) cycles = checked_add(*cycles, model.launch_cycles);
  // Whichever step failed, the same message is returned, naming the kernel's operation and its
  // shape.
  if (!cycles) {
    return std::unexpected(fmt::format("the cycle estimate of kernel {} with shape [{}] does not fit 64 bits",
                                       kernel.operation, fmt::join(kernel.shape, ", ")));
  }
  return *cycles;
}

// Example: physical id 130 gives row 130 >> 6 = 2 and position 130 & 63 = 2. The trace shows
// position / 4 as the column.
BoardPlace board_place(std::uint16_t physical_id) noexcept {
  // Physical id bits 10..6 are the row; bits 5..0 (raw column and lane bits)
  // the place in the row.
  return BoardPlace{static_cast<std::uint16_t>(physical_id >> 6), static_cast<std::uint16_t>(physical_id & 0x3fu)};
}

namespace {

// Shared by the per-tile end-time addition and the phase clock addition.
std::string overflow(std::uint64_t phase) { return fmt::format("the estimated clock overflows at phase {}", phase); }

// Times one compute phase: commands of a tile run back to back. `tile_busy`
// holds 0 for every tile on entry and on return.
std::expected<std::uint64_t, std::string> time_compute(const Phase::Compute& compute, std::uint64_t phase_index,
                                                       std::uint16_t tile_count, const CostModel& model,
                                                       std::vector<std::uint64_t>& tile_busy, Timeline& timeline) {
  // The largest end time over the tiles of this phase becomes the phase's length. In the clock
  // test, tile 1 runs two 164-cycle commands and tile 2 runs one, so the phase lasts 328.
  std::uint64_t longest = 0;
  for (const KernelCommand& command : compute.commands) {
    if (command.tile >= tile_count) {
      return std::unexpected(fmt::format("phase {} has a kernel command on tile {}, outside the schedule's {} tiles",
                                         phase_index, command.tile, tile_count));
    }
    const auto cycles = kernel_cycles(command.specialization, model);
    if (!cycles) return std::unexpected(cycles.error());
    std::uint64_t& busy = tile_busy[command.tile];
    // Recorded before the addition, so the offset is the command's start relative to the phase
    // start. Entries are pushed in command order, so the k-th command of phase p sits at
    // first_command[p] + k.
    timeline.command_offset.push_back(busy);
    timeline.command_cycles.push_back(*cycles);
    const auto end = checked_add(busy, *cycles);
    if (!end) return std::unexpected(overflow(phase_index));
    busy = *end;
    longest = std::max(longest, busy);
  }
  // Resets only the tiles this phase used, which restores the all-zero state in time proportional
  // to the commands rather than to the tile count.
  for (const KernelCommand& command : compute.commands) tile_busy[command.tile] = 0;
  return longest;
}

}  // namespace

std::expected<Timeline, std::string> build_timeline(const Schedule& schedule,
                                                    std::span<const LoweredExchangePhase> exchanges,
                                                    const vorn_exchange::Topology& topology, const CostModel& model) {
  // Rejecting a schedule that is larger than the board lets the trace writer look up a physical
  // place for every tile without checking again.
  if (schedule.tile_count > topology.tile_count()) {
    return std::unexpected(
        fmt::format("the schedule has {} tiles; the board has {}", schedule.tile_count, topology.tile_count()));
  }
  Timeline timeline;
  // Maps each schedule phase to its index in `exchanges`, or NO_LOWERED_PHASE when the phase has
  // no lowered form.
  timeline.lowered.assign(schedule.phases.size(), NO_LOWERED_PHASE);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const std::uint64_t phase = exchanges[i].phase;
    // Refuses an index past the end, a phase that is compute rather than exchange, and a second
    // lowered entry for the same phase.
    if (phase >= schedule.phases.size() || !schedule.phases[phase].is_exchange() ||
        timeline.lowered[phase] != NO_LOWERED_PHASE) {
      return std::unexpected(fmt::format("lowered exchange phase {} does not match the schedule", phase));
    }
    timeline.lowered[phase] = i;
    for (const LoweredExchangeEpoch& epoch : exchanges[i].epochs) {
      for (const LoweredExchangeGroup& group : epoch.groups) {
        // Checking every source and destination tile here keeps later per-tile lookups in range.
        const bool outside = group.source_tile >= schedule.tile_count ||
                             std::ranges::any_of(group.destination_tiles,
                                                 [&](std::uint16_t tile) { return tile >= schedule.tile_count; });
        if (outside) {
          return std::unexpected(fmt::format("exchange phase {} names a tile outside the schedule's {} tiles", phase,
                                             schedule.tile_count));
        }
      }
    }
  }

  std::vector<std::uint64_t> tile_busy(schedule.tile_count, 0);
  timeline.phases.reserve(schedule.phases.size());
  // One entry per phase plus a closing one, so phase i's commands occupy [first_command[i],
  // first_command[i+1]).
  timeline.first_command.reserve(schedule.phases.size() + 1);
  std::uint64_t clock = 0;
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const Phase& phase = schedule.phases[index];
    // Recorded before this phase appends its commands.
    timeline.first_command.push_back(timeline.command_cycles.size());
    std::uint64_t cycles = 0;
    if (const auto* compute = phase.compute()) {
      const auto longest = time_compute(*compute, index, schedule.tile_count, model, tile_busy, timeline);
      if (!longest) return std::unexpected(longest.error());
      cycles = *longest;
    } else if (timeline.lowered[index] != NO_LOWERED_PHASE) {
      cycles = exchanges[timeline.lowered[index]].cost.estimated_cycles;
    } else if (!phase.exchange()->transfers.empty()) {
      return std::unexpected(fmt::format("exchange phase {} was not lowered", index));
    }
    // The phase starts at the clock as it stood before this phase's cycles are added.
    timeline.phases.push_back(PhaseClock{clock, cycles});
    const auto next = checked_add(clock, cycles);
    if (!next) return std::unexpected(overflow(index));
    clock = *next;
  }
  timeline.first_command.push_back(timeline.command_cycles.size());
  timeline.total_cycles = clock;
  return timeline;
}

}  // namespace vorn_view
