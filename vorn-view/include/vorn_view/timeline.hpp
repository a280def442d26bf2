// The estimated clock that the trace and the board view share: how many
// cycles each kernel command runs under a small cost model (docs/cost-model.md),
// and where every phase of a schedule starts when phases follow one another
// on one clock. Exchange phases last their lowered cost estimate; a compute
// phase lasts as long as its busiest tile, whose commands run one after the
// other.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_view {

// Per-tile throughput of the kernels. A kernel whose shape has three
// dimensions [m, k, n] is a matrix product of m * k * n multiply-accumulates;
// any other kernel touches the product of its shape's dimensions in elements.
struct CostModel {
  std::uint64_t macs_per_cycle = 16;
  std::uint64_t elements_per_cycle = 4;
  // Fixed cost of starting one kernel.
  std::uint64_t launch_cycles = 64;
  bool operator==(const CostModel&) const = default;
};

// Cycles one command of this kernel runs; an error names the kernel when the
// estimate does not fit 64 bits or a rate is 0.
[[nodiscard]] std::expected<std::uint64_t, std::string> kernel_cycles(const vorn_compiler::SpecializationKey& kernel,
                                                                      const CostModel& model);

struct PhaseClock {
  std::uint64_t start = 0;
  std::uint64_t cycles = 0;
  bool operator==(const PhaseClock&) const = default;
};

inline constexpr std::size_t NO_LOWERED_PHASE = std::numeric_limits<std::size_t>::max();

// The clock of one schedule. Commands are numbered in schedule order: every
// command of every compute phase, phase by phase.
struct Timeline {
  std::vector<PhaseClock> phases;  // parallel to Schedule::phases
  // Per phase, the number of the phase's first command; one extra entry at
  // the end holds the command count.
  std::vector<std::size_t> first_command;
  std::vector<std::uint64_t> command_cycles;
  // When the command starts, counted from its phase's start: the commands of
  // one tile in one phase run in command order.
  std::vector<std::uint64_t> command_offset;
  // Per phase, its position in the lowered exchanges, or NO_LOWERED_PHASE.
  std::vector<std::size_t> lowered;
  std::uint64_t total_cycles = 0;
};

// Times `schedule` whose exchanges were lowered into `exchanges`. Fails with
// a one-line message when the schedule does not fit the board (more tiles
// than `topology` has, a command on a tile outside the schedule), when the
// lowered exchanges do not belong to it, or when a cycle count overflows.
[[nodiscard]] std::expected<Timeline, std::string> build_timeline(
    const vorn_compiler::Schedule& schedule, std::span<const vorn_compiler::LoweredExchangePhase> exchanges,
    const vorn_exchange::Topology& topology, const CostModel& model);

// A tile's place on the board: its physical row (0..22 on tarsk) and its
// position in that row (raw column * 4 + lane bits, 0..63).
struct BoardPlace {
  std::uint16_t row = 0;
  std::uint16_t position = 0;
};
[[nodiscard]] BoardPlace board_place(std::uint16_t physical_id) noexcept;

}  // namespace vorn_view
