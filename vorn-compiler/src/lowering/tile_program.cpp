#include "vorn_compiler/tile_program.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <utility>

#include "lowering/allocation_lookup.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/bucket_index.hpp"
#include "vorn_support/log.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler {

namespace {

// The commands of one compute phase ordered by tile (command order within a
// tile), with a cursor that the ascending walk over the tiles moves forward,
// so each tile finds its commands without scanning the others'.
struct TileCommandCursor {
  std::vector<std::uint32_t> order;
  std::size_t next = 0;
};

TileCommandCursor sort_by_tile(const Phase::Compute& compute) {
  TileCommandCursor cursor;
  cursor.order.resize(compute.commands.size());
  std::iota(cursor.order.begin(), cursor.order.end(), std::uint32_t{0});
  if (!std::is_sorted(cursor.order.begin(), cursor.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return compute.commands[a].tile < compute.commands[b].tile;
      })) {
    std::stable_sort(cursor.order.begin(), cursor.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return compute.commands[a].tile < compute.commands[b].tile;
    });
  }
  return cursor;
}

Result<LoweredComputeCommand> lower_command(const lowering_detail::AllocationLookup& index,
                                            const Phase::Compute& compute, const KernelCommand& command,
                                            std::uint64_t phase_index) {
  VORN_TRY(const std::uint32_t output_address, index.home_address(command.output, command.tile));
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (const TensorId input : command.inputs) {
    VORN_TRY(const std::uint32_t address, index.compute_input_address(input, command.tile, phase_index));
    input_addresses.push_back(address);
  }
  return LoweredComputeCommand{compute.op,        phase_index,
                               command.output,    command.inputs,
                               output_address,    std::move(input_addresses),
                               command.arguments, command.specialization,
                               command.metadata};
}

template <typename Step>
LoweredTileStep make_step(Step&& step) {
  LoweredTileStep result{std::forward<Step>(step)};
  return result;
}

}  // namespace

// What the stream keeps between programs: the lowered exchanges, the lookup
// of compute addresses, and one cursor per phase that the ascending walk over
// the tiles moves forward.
struct TileProgramStream::State {
  using RowCursor = std::map<std::uint16_t, std::vector<std::uint32_t>>::const_iterator;

  State(const Schedule& schedule_in, std::vector<LoweredExchangePhase> exchanges_in)
      : schedule(schedule_in),
        exchanges(std::move(exchanges_in)),
        allocations_on(vorn_support::bucket_by_key(
            schedule_in.allocations.size(), schedule_in.tile_count,
            [&](std::size_t i) -> std::size_t { return schedule_in.allocations[i].tile; })) {}

  const Schedule& schedule;
  std::vector<LoweredExchangePhase> exchanges;
  // The allocations of each tile, in list order: a tile's addresses are
  // looked up in a small index of its own, built when its program is.
  vorn_support::BucketIndex allocations_on;
  // Steps beyond one per compute phase that each tile takes: its commands
  // after the first in a phase.
  std::vector<std::size_t> extra_steps;
  std::vector<const LoweredExchangePhase*> exchange_by_phase;
  // The programs of each epoch, walked alongside the ascending tiles.
  std::vector<std::vector<RowCursor>> row_cursors;
  std::vector<TileCommandCursor> command_cursors;
  std::vector<std::uint32_t> idle_row{IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end()};
  std::size_t steps_per_tile = 0;
  std::uint32_t next_tile = 0;
};

Result<TileProgramStream> TileProgramStream::open(const Schedule& schedule, const vorn_exchange::Topology& topology) {
  VORN_TRY(std::vector<LoweredExchangePhase> exchanges, schedule.lower_exchanges(topology));
  const std::vector<Phase>& phases = schedule.phases;

  auto state = std::make_unique<State>(schedule, std::move(exchanges));
  state->extra_steps.assign(schedule.tile_count, 0);

  state->exchange_by_phase.assign(phases.size(), nullptr);
  for (const LoweredExchangePhase& lowered : state->exchanges) {
    if (lowered.phase < phases.size()) state->exchange_by_phase[lowered.phase] = &lowered;
  }
  state->row_cursors.resize(phases.size());
  state->command_cursors.resize(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const Phase::Compute* compute = phases[p].compute()) {
      state->command_cursors[p] = sort_by_tile(*compute);
      ++state->steps_per_tile;
      const std::vector<std::uint32_t>& order = state->command_cursors[p].order;
      for (std::size_t k = 1; k < order.size(); ++k) {
        const std::uint16_t tile = compute->commands[order[k]].tile;
        if (tile == compute->commands[order[k - 1]].tile && tile < schedule.tile_count) ++state->extra_steps[tile];
      }
    } else if (const LoweredExchangePhase* lowered = state->exchange_by_phase[p]) {
      for (const LoweredExchangeEpoch& epoch : lowered->epochs)
        state->row_cursors[p].push_back(epoch.tile_rows.begin());
      state->steps_per_tile += lowered->epochs.size();
    }
  }
  return TileProgramStream(std::move(state));
}

TileProgramStream::TileProgramStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TileProgramStream::TileProgramStream(TileProgramStream&&) noexcept = default;
TileProgramStream& TileProgramStream::operator=(TileProgramStream&&) noexcept = default;
TileProgramStream::~TileProgramStream() = default;

bool TileProgramStream::done() const noexcept {
  return state_ == nullptr || state_->next_tile >= state_->schedule.tile_count;
}

Result<LoweredTileProgram> TileProgramStream::next() {
  VORN_ASSERT(!done(), "no tile program is left");
  State& s = *state_;
  const std::vector<Phase>& phases = s.schedule.phases;
  const auto tile = static_cast<std::uint16_t>(s.next_tile++);
  // A failure ends the stream.
  auto fail = [&](CompileError error) -> Result<LoweredTileProgram> {
    state_.reset();
    return std::unexpected(std::move(error));
  };

  const lowering_detail::AllocationLookup index(s.schedule.allocations, s.allocations_on.bucket(tile));
  LoweredTileProgram program{tile, {}};
  program.steps.reserve(s.steps_per_tile + s.extra_steps[tile]);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const Phase::Compute* compute = phases[p].compute()) {
      TileCommandCursor& cursor = s.command_cursors[p];
      // Commands of earlier tiles were taken by those tiles.
      while (cursor.next < cursor.order.size() && compute->commands[cursor.order[cursor.next]].tile < tile) {
        ++cursor.next;
      }
      bool active = false;
      while (cursor.next < cursor.order.size() && compute->commands[cursor.order[cursor.next]].tile == tile) {
        active = true;
        auto command = lower_command(index, *compute, compute->commands[cursor.order[cursor.next]], p);
        if (!command) return fail(std::move(command.error()));
        program.steps.push_back(make_step(LoweredTileStep::Compute{std::move(*command)}));
        ++cursor.next;
      }
      if (!active) program.steps.push_back(make_step(LoweredTileStep::IdleCompute{compute->op, p}));
      continue;
    }
    const LoweredExchangePhase* lowered = s.exchange_by_phase[p];
    if (lowered == nullptr) return fail(CompileError::graph(fmt::format("missing lowered exchange phase {}", p)));
    for (std::size_t e = 0; e < lowered->epochs.size(); ++e) {
      // As row_for(tile): the tile's program, else the idle row.
      const auto& rows = lowered->epochs[e].tile_rows;
      State::RowCursor& cursor = s.row_cursors[p][e];
      while (cursor != rows.end() && cursor->first < tile) ++cursor;
      const bool takes_part = cursor != rows.end() && cursor->first == tile;
      program.steps.push_back(make_step(LoweredTileStep::Exchange{p, e, takes_part ? cursor->second : s.idle_row}));
    }
  }
  return program;
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const vorn_exchange::Topology& topology) const {
  VORN_TRY(TileProgramStream stream, TileProgramStream::open(*this, topology));
  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  while (!stream.done()) {
    VORN_TRY(LoweredTileProgram program, stream.next());
    programs.push_back(std::move(program));
  }
  VORN_LOG(Info, vorn_compiler, "lowered per-tile programs", field("tiles", programs.size()));
  return programs;
}

}  // namespace vorn_compiler
