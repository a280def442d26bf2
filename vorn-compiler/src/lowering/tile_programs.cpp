#include "vorn_compiler/lowering/tile_programs.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "lowering/allocation_lookup.hpp"
#include "lowering/exchange_programs.hpp"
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

// The exchange programs of one epoch with a cursor that the ascending walk
// over the tiles moves forward.
struct EpochCursor {
  const lowering_detail::EpochPrograms* programs = nullptr;
  std::size_t next = 0;

  // The tile's program, or an empty span when it takes no part (a program
  // always holds its entry and return words); moves past the programs of
  // tiles before it.
  std::span<const std::uint32_t> find(std::uint16_t tile) {
    const std::vector<std::uint16_t>& tiles = programs->tiles;
    while (next < tiles.size() && tiles[next] < tile) ++next;
    if (next < tiles.size() && tiles[next] == tile) return programs->program(next);
    return {};
  }
};

// The addresses one command writes and reads on its tile: its output's home
// and, parallel to its inputs, where each input is read from.
struct CommandAddresses {
  std::uint32_t output = 0;
  std::vector<std::uint32_t> inputs;
};

Result<CommandAddresses> resolve_addresses(const lowering_detail::AllocationLookup& index, std::uint16_t tile,
                                           TensorId output, std::span<const TensorId> inputs,
                                           std::uint64_t phase_index) {
  CommandAddresses addresses;
  VORN_TRY(addresses.output, index.home_address(output, tile));
  addresses.inputs.reserve(inputs.size());
  for (const TensorId input : inputs) {
    VORN_TRY(const std::uint32_t address, index.compute_input_address(input, tile, phase_index));
    addresses.inputs.push_back(address);
  }
  return addresses;
}

// Programs are built a batch of consecutive tiles at a time, phase by phase:
// the schedule's commands and the exchange programs are laid out phase by
// phase, tile by tile within a phase, so a batch reads each phase's part as
// one run instead of one scattered read per tile and phase. A batch holds
// only its own programs. A caller that takes every program at once and gives
// up the schedule has them built in one batch, so that each phase's commands
// are released as soon as they are lowered and their memory serves the
// programs that follow.
constexpr std::uint32_t BATCH_TILES = 32;

// GCC 12 takes a step built in place inside push_back for one that may be
// read uninitialised; built here and moved in, it does not.
template <typename Step>
LoweredTileStep make_step(Step&& step) {
  LoweredTileStep result{std::forward<Step>(step)};
  return result;
}

// One program of a batch as it is built, or the failure that ended it
// (later phases pass it by).
struct BatchProgram {
  LoweredTileProgram program;
  std::optional<CompileError> failure;
};

}  // namespace

// What the stream keeps between programs: the schedule (borrowed, or owned
// and consumed as its commands are lowered), the exchange programs, one
// cursor per phase and epoch that the ascending walk over the tiles moves
// forward, and the programs of the current batch.
struct TileProgramStream::State {
  State(const Schedule* schedule_in, std::optional<Schedule> owned_in)
      : owned(std::move(owned_in)),
        schedule(owned ? &*owned : schedule_in),
        allocations_on(
            vorn_support::bucket_by_key(schedule->allocations.size(), schedule->tile_count,
                                        [&](std::size_t i) -> std::size_t { return schedule->allocations[i].tile; })) {}

  std::optional<Schedule> owned;
  const Schedule* schedule;
  std::vector<lowering_detail::PhasePrograms> exchanges;
  // The allocations of each tile, in list order: a tile's addresses are
  // looked up in a small index of its own, built with its batch.
  vorn_support::BucketIndex allocations_on;
  // Steps beyond one per compute phase that each tile takes: its commands
  // after the first in a phase.
  std::vector<std::size_t> extra_steps;
  std::vector<const lowering_detail::PhasePrograms*> exchange_by_phase;
  // One cursor per epoch, in phase order.
  std::vector<EpochCursor> epoch_cursors;
  std::vector<TileCommandCursor> command_cursors;
  std::vector<std::uint32_t> idle_row{IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end()};
  std::uint32_t batch_tiles = BATCH_TILES;
  std::size_t steps_per_tile = 0;
  // First tile of the next batch, and the next tile to hand out.
  std::uint32_t next_batch = 0;
  std::uint32_t next_tile = 0;
  std::vector<BatchProgram> batch;
  std::size_t batch_next = 0;

  void build_batch();
  void add_compute_steps(std::size_t p, std::uint16_t first,
                         std::span<const lowering_detail::AllocationLookup> lookups);
  template <typename Lower>
  void add_command_steps(std::size_t p, std::uint16_t first, Lower&& lower);
  void add_exchange_steps(std::size_t p, std::size_t& epoch, std::uint16_t first);
};

void TileProgramStream::State::build_batch() {
  const std::uint32_t end = std::min<std::uint32_t>(next_batch + batch_tiles, schedule->tile_count);
  // The last batch is the last reader of every phase's commands.
  const bool release = owned && end == schedule->tile_count;
  const auto first = static_cast<std::uint16_t>(next_batch);
  batch.clear();
  batch.resize(end - next_batch);
  batch_next = 0;
  std::vector<lowering_detail::AllocationLookup> lookups;
  lookups.reserve(batch.size());
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const auto tile = static_cast<std::uint16_t>(first + k);
    batch[k].program.tile = tile;
    batch[k].program.steps.reserve(steps_per_tile + extra_steps[tile]);
    lookups.emplace_back(schedule->allocations, allocations_on.bucket(tile));
  }
  std::size_t epoch = 0;
  for (std::size_t p = 0; p < schedule->phases.size(); ++p) {
    if (schedule->phases[p].compute() == nullptr) {
      add_exchange_steps(p, epoch, first);
      continue;
    }
    add_compute_steps(p, first, lookups);
    // Releases the storage, as `= {}` would not.
    if (release) owned->phases[p].compute()->commands = std::vector<KernelCommand>();
  }
  next_batch = end;
}

void TileProgramStream::State::add_compute_steps(std::size_t p, std::uint16_t first,
                                                 std::span<const lowering_detail::AllocationLookup> lookups) {
  const OpId op = schedule->phases[p].compute()->op;
  if (owned) {
    // Each command is lowered once, on its own tile: its lists and texts
    // move into the program.
    std::vector<KernelCommand>& commands = owned->phases[p].compute()->commands;
    add_command_steps(p, first, [&](std::uint32_t position, std::size_t k) -> Result<LoweredComputeCommand> {
      KernelCommand& c = commands[position];
      VORN_TRY(CommandAddresses addresses, resolve_addresses(lookups[k], c.tile, c.output, c.inputs, p));
      return LoweredComputeCommand{op,
                                   p,
                                   c.output,
                                   std::move(c.inputs),
                                   addresses.output,
                                   std::move(addresses.inputs),
                                   std::move(c.arguments),
                                   std::move(c.specialization),
                                   std::move(c.metadata)};
    });
    return;
  }
  const std::vector<KernelCommand>& commands = schedule->phases[p].compute()->commands;
  add_command_steps(p, first, [&](std::uint32_t position, std::size_t k) -> Result<LoweredComputeCommand> {
    const KernelCommand& c = commands[position];
    VORN_TRY(CommandAddresses addresses, resolve_addresses(lookups[k], c.tile, c.output, c.inputs, p));
    return LoweredComputeCommand{
        op,        p, c.output, c.inputs, addresses.output, std::move(addresses.inputs), c.arguments, c.specialization,
        c.metadata};
  });
}

// Adds the steps of compute phase `p` to the batch starting at tile
// `first`: each command of a batch tile is lowered by `lower(position in the
// phase's list, position in the batch)`; a tile without one idles.
template <typename Lower>
void TileProgramStream::State::add_command_steps(std::size_t p, std::uint16_t first, Lower&& lower) {
  const OpId op = schedule->phases[p].compute()->op;
  TileCommandCursor& cursor = command_cursors[p];
  // Commands of earlier tiles were taken by earlier batches.
  cursor.skip_to(first);
  for (std::size_t k = 0; k < batch.size(); ++k) {
    BatchProgram& entry = batch[k];
    const auto tile = static_cast<std::uint16_t>(first + k);
    bool active = false;
    for (; cursor.at(tile); ++cursor.next) {
      active = true;
      if (entry.failure) continue;
      auto command = lower(cursor.order[cursor.next], k);
      if (!command) {
        entry.failure = std::move(command.error());
        continue;
      }
      entry.program.steps.push_back(make_step(LoweredTileStep::Compute{std::move(*command)}));
    }
    if (!active && !entry.failure) entry.program.steps.push_back(make_step(LoweredTileStep::IdleCompute{op, p}));
  }
}

void TileProgramStream::State::add_exchange_steps(std::size_t p, std::size_t& epoch, std::uint16_t first) {
  const lowering_detail::PhasePrograms* lowered = exchange_by_phase[p];
  if (lowered == nullptr) {
    for (BatchProgram& entry : batch) {
      if (!entry.failure) entry.failure = CompileError::graph(fmt::format("missing lowered exchange phase {}", p));
    }
    return;
  }
  for (std::size_t e = 0; e < lowered->epochs.size(); ++e, ++epoch) {
    EpochCursor& cursor = epoch_cursors[epoch];
    for (std::size_t k = 0; k < batch.size(); ++k) {
      BatchProgram& entry = batch[k];
      if (entry.failure) continue;
      // As LoweredExchangeEpoch::row_for(tile): the tile's program, else
      // the idle row.
      const std::span<const std::uint32_t> row = cursor.find(static_cast<std::uint16_t>(first + k));
      entry.program.steps.push_back(make_step(LoweredTileStep::Exchange{
          p, e, row.empty() ? idle_row : std::vector<std::uint32_t>(row.begin(), row.end())}));
    }
  }
}

Result<TileProgramStream> TileProgramStream::open(const Schedule& schedule, const vorn_exchange::Topology& topology) {
  return open_state(std::make_unique<State>(&schedule, std::nullopt), topology);
}

Result<TileProgramStream> TileProgramStream::open(Schedule&& schedule, const vorn_exchange::Topology& topology) {
  return open_state(std::make_unique<State>(nullptr, std::move(schedule)), topology);
}

Result<TileProgramStream> TileProgramStream::open_state(std::unique_ptr<State> state,
                                                        const vorn_exchange::Topology& topology) {
  const Schedule& schedule = *state->schedule;
  const std::vector<Phase>& phases = schedule.phases;
  state->extra_steps.assign(schedule.tile_count, 0);
  state->command_cursors.resize(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const Phase::Compute* compute = phases[p].compute();
    if (compute == nullptr) continue;
    state->command_cursors[p] = sort_by_tile(*compute);
    ++state->steps_per_tile;
    const std::vector<std::uint16_t>& tiles = state->command_cursors[p].tiles;
    for (std::size_t k = 1; k < tiles.size(); ++k) {
      if (tiles[k] == tiles[k - 1] && tiles[k] < schedule.tile_count) ++state->extra_steps[tiles[k]];
    }
  }

  VORN_TRY(state->exchanges, lowering_detail::lower_exchange_programs(schedule, topology));
  state->exchange_by_phase.assign(phases.size(), nullptr);
  for (const lowering_detail::PhasePrograms& lowered : state->exchanges) {
    if (lowered.phase < phases.size()) state->exchange_by_phase[lowered.phase] = &lowered;
  }
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (phases[p].compute() != nullptr) continue;
    if (const lowering_detail::PhasePrograms* lowered = state->exchange_by_phase[p]) {
      for (const lowering_detail::EpochPrograms& epoch : lowered->epochs) state->epoch_cursors.push_back({&epoch, 0});
      state->steps_per_tile += lowered->epochs.size();
    }
  }
  if (state->owned) {
    // An owned schedule's transfers are not read again once lowered.
    for (Phase& phase : state->owned->phases) {
      if (Phase::Exchange* exchange = phase.exchange()) exchange->transfers = std::vector<Transfer>();
    }
  }
  return TileProgramStream(std::move(state));
}

TileProgramStream::TileProgramStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TileProgramStream::TileProgramStream(TileProgramStream&&) noexcept = default;
TileProgramStream& TileProgramStream::operator=(TileProgramStream&&) noexcept = default;
TileProgramStream::~TileProgramStream() = default;

bool TileProgramStream::done() const noexcept {
  return state_ == nullptr || state_->next_tile >= state_->schedule->tile_count;
}

Result<LoweredTileProgram> TileProgramStream::next() {
  VORN_ASSERT(!done(), "no tile program is left");
  State& s = *state_;
  if (s.batch_next == s.batch.size()) s.build_batch();
  BatchProgram& entry = s.batch[s.batch_next++];
  ++s.next_tile;
  if (entry.failure) {
    // A failure ends the stream.
    CompileError error = std::move(*entry.failure);
    state_.reset();
    return std::unexpected(std::move(error));
  }
  return std::move(entry.program);
}

namespace {

Result<std::vector<LoweredTileProgram>> drain(TileProgramStream& stream, std::size_t tile_count) {
  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  while (!stream.done()) {
    VORN_TRY(LoweredTileProgram program, stream.next());
    programs.push_back(std::move(program));
  }
  VORN_LOG(Info, vorn_compiler, "lowered per-tile programs", field("tiles", programs.size()));
  return programs;
}

}  // namespace

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const vorn_exchange::Topology& topology) {
  VORN_TRY(TileProgramStream stream, TileProgramStream::open(schedule, topology));
  return drain(stream, schedule.tile_count);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(Schedule&& schedule,
                                                            const vorn_exchange::Topology& topology) {
  const std::size_t tile_count = schedule.tile_count;
  auto state = std::make_unique<TileProgramStream::State>(nullptr, std::move(schedule));
  state->batch_tiles = std::max<std::uint32_t>(1, state->schedule->tile_count);
  VORN_TRY(TileProgramStream stream, TileProgramStream::open_state(std::move(state), topology));
  return drain(stream, tile_count);
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const vorn_exchange::Topology& topology) const {
  return vorn_compiler::lower_tile_programs(*this, topology);
}

}  // namespace vorn_compiler
