#include "vorn_compiler/tile_program.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <span>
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
// so each tile finds its commands without scanning the others'. The tile of
// each ordered command is kept beside it, so that moving the cursor reads
// this small list rather than the commands.
struct TileCommandCursor {
  std::vector<std::uint32_t> order;
  std::vector<std::uint16_t> tiles;
  std::size_t next = 0;

  // Moves past the commands of tiles before `tile`.
  void skip_to(std::uint16_t tile) {
    while (next < tiles.size() && tiles[next] < tile) ++next;
  }
  [[nodiscard]] bool at(std::uint16_t tile) const { return next < tiles.size() && tiles[next] == tile; }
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
  cursor.tiles.resize(cursor.order.size());
  for (std::size_t k = 0; k < cursor.order.size(); ++k) cursor.tiles[k] = compute.commands[cursor.order[k]].tile;
  return cursor;
}

// The exchange programs of one epoch, in ascending tile order, with a cursor
// that the ascending walk over the tiles moves forward: a flat copy of the
// epoch's map of programs (spans into it), read side by side.
struct EpochRows {
  std::vector<std::pair<std::uint16_t, std::span<const std::uint32_t>>> rows;
  std::size_t next = 0;

  // The tile's program, or nullptr when it takes no part; moves past the
  // programs of tiles before it.
  const std::span<const std::uint32_t>* find(std::uint16_t tile) {
    while (next < rows.size() && rows[next].first < tile) ++next;
    return next < rows.size() && rows[next].first == tile ? &rows[next].second : nullptr;
  }
};

// A tile's program reads the schedule's commands and the lowered exchange
// programs, both laid out phase by phase, one tile at a time: nearly every
// one is a cache miss. The walk over the phases therefore asks for the
// memory of the steps a few phases ahead: the command itself, and once it
// has arrived, the lists its lowering copies.
constexpr std::size_t PREFETCH_DISTANCE = 8;

void prefetch(const void* address) { __builtin_prefetch(address); }

void prefetch_command_lists(const KernelCommand& command) {
  prefetch(command.inputs.data());
  prefetch(command.specialization.operation.data());
  prefetch(command.specialization.shape.data());
  prefetch(command.specialization.role.data());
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
  // The exchange programs of every epoch, in phase order.
  std::vector<EpochRows> epoch_rows;
  std::vector<TileCommandCursor> command_cursors;
  std::vector<std::uint32_t> idle_row{IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end()};
  std::size_t steps_per_tile = 0;
  std::uint32_t next_tile = 0;

  // Asks for the memory of `tile`'s steps ahead of `phase` (whose exchange
  // epochs start at `epoch`): commands two distances ahead, their lists
  // one distance ahead, exchange programs half a distance ahead in epochs.
  void prefetch_ahead(std::size_t phase, std::size_t epoch, std::uint16_t tile) {
    if (const KernelCommand* command = command_ahead(phase + 2 * PREFETCH_DISTANCE, tile)) prefetch(command);
    if (const KernelCommand* command = command_ahead(phase + PREFETCH_DISTANCE, tile)) {
      prefetch_command_lists(*command);
    }
    const std::size_t later_epoch = epoch + PREFETCH_DISTANCE / 2;
    if (later_epoch < epoch_rows.size()) {
      if (const auto* row = epoch_rows[later_epoch].find(tile)) prefetch(row->data());
    }
  }

  // The first command of `tile` in `phase`, if that is a compute phase.
  const KernelCommand* command_ahead(std::size_t phase, std::uint16_t tile) {
    if (phase >= schedule.phases.size()) return nullptr;
    const Phase::Compute* compute = schedule.phases[phase].compute();
    if (compute == nullptr) return nullptr;
    TileCommandCursor& cursor = command_cursors[phase];
    cursor.skip_to(tile);
    return cursor.at(tile) ? &compute->commands[cursor.order[cursor.next]] : nullptr;
  }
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
  state->command_cursors.resize(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const Phase::Compute* compute = phases[p].compute()) {
      state->command_cursors[p] = sort_by_tile(*compute);
      ++state->steps_per_tile;
      const std::vector<std::uint16_t>& tiles = state->command_cursors[p].tiles;
      for (std::size_t k = 1; k < tiles.size(); ++k) {
        if (tiles[k] == tiles[k - 1] && tiles[k] < schedule.tile_count) ++state->extra_steps[tiles[k]];
      }
    } else if (const LoweredExchangePhase* lowered = state->exchange_by_phase[p]) {
      for (const LoweredExchangeEpoch& epoch : lowered->epochs) {
        EpochRows& rows = state->epoch_rows.emplace_back();
        rows.rows.reserve(epoch.tile_rows.size());
        for (const auto& [tile, row] : epoch.tile_rows) rows.rows.emplace_back(tile, row);
      }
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
  std::size_t epoch = 0;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    s.prefetch_ahead(p, epoch, tile);
    if (const Phase::Compute* compute = phases[p].compute()) {
      TileCommandCursor& cursor = s.command_cursors[p];
      // Commands of earlier tiles were taken by those tiles.
      cursor.skip_to(tile);
      bool active = false;
      for (; cursor.at(tile); ++cursor.next) {
        active = true;
        auto command = lower_command(index, *compute, compute->commands[cursor.order[cursor.next]], p);
        if (!command) return fail(std::move(command.error()));
        program.steps.push_back(make_step(LoweredTileStep::Compute{std::move(*command)}));
      }
      if (!active) program.steps.push_back(make_step(LoweredTileStep::IdleCompute{compute->op, p}));
      continue;
    }
    const LoweredExchangePhase* lowered = s.exchange_by_phase[p];
    if (lowered == nullptr) return fail(CompileError::graph(fmt::format("missing lowered exchange phase {}", p)));
    for (std::size_t e = 0; e < lowered->epochs.size(); ++e, ++epoch) {
      // As row_for(tile): the tile's program, else the idle row.
      const std::span<const std::uint32_t>* row = s.epoch_rows[epoch].find(tile);
      program.steps.push_back(make_step(LoweredTileStep::Exchange{
          p, e, row != nullptr ? std::vector<std::uint32_t>(row->begin(), row->end()) : s.idle_row}));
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
