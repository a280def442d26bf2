#include "vorn_compiler/tile_program.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "lowering/allocation_lookup.hpp"
#include "vorn_compiler/lowering.hpp"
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

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const vorn_exchange::Topology& topology) const {
  VORN_TRY(const std::vector<LoweredExchangePhase> exchanges, lower_exchanges(topology));

  std::vector<const LoweredExchangePhase*> exchange_by_phase(phases.size(), nullptr);
  for (const LoweredExchangePhase& lowered : exchanges) {
    if (lowered.phase < exchange_by_phase.size()) exchange_by_phase[lowered.phase] = &lowered;
  }
  // Addresses are looked up only for the tensors the commands of the walked
  // tiles write and read.
  lowering_detail::PairTable wanted;
  for (const Phase& phase : phases) {
    const Phase::Compute* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile >= tile_count) continue;
      wanted.insert(command.output.value, command.tile, 0);
      for (const TensorId input : command.inputs) wanted.insert(input.value, command.tile, 0);
    }
  }
  const lowering_detail::AllocationLookup index(allocations, wanted);

  // The programs of each epoch, walked alongside the ascending tiles.
  using RowCursor = std::map<std::uint16_t, std::vector<std::uint32_t>>::const_iterator;
  std::vector<std::vector<RowCursor>> row_cursors(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (exchange_by_phase[p] == nullptr) continue;
    for (const LoweredExchangeEpoch& epoch : exchange_by_phase[p]->epochs)
      row_cursors[p].push_back(epoch.tile_rows.begin());
  }
  const std::vector<std::uint32_t> idle_row(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());

  std::vector<TileCommandCursor> cursors(phases.size());
  std::size_t steps_per_tile = 0;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const Phase::Compute* compute = phases[p].compute()) {
      cursors[p] = sort_by_tile(*compute);
      ++steps_per_tile;
    } else if (exchange_by_phase[p] != nullptr) {
      steps_per_tile += exchange_by_phase[p]->epochs.size();
    }
  }

  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const auto tile = static_cast<std::uint16_t>(t);
    LoweredTileProgram program{tile, {}};
    program.steps.reserve(steps_per_tile);
    for (std::size_t p = 0; p < phases.size(); ++p) {
      if (const Phase::Compute* compute = phases[p].compute()) {
        TileCommandCursor& cursor = cursors[p];
        // Commands of earlier tiles were taken by those tiles.
        while (cursor.next < cursor.order.size() && compute->commands[cursor.order[cursor.next]].tile < tile) {
          ++cursor.next;
        }
        bool active = false;
        while (cursor.next < cursor.order.size() && compute->commands[cursor.order[cursor.next]].tile == tile) {
          active = true;
          VORN_TRY(LoweredComputeCommand command,
                   lower_command(index, *compute, compute->commands[cursor.order[cursor.next]], p));
          program.steps.push_back(make_step(LoweredTileStep::Compute{std::move(command)}));
          ++cursor.next;
        }
        if (!active) program.steps.push_back(make_step(LoweredTileStep::IdleCompute{compute->op, p}));
        continue;
      }
      const LoweredExchangePhase* lowered = exchange_by_phase[p];
      if (lowered == nullptr) return graph_error(fmt::format("missing lowered exchange phase {}", p));
      for (std::size_t e = 0; e < lowered->epochs.size(); ++e) {
        // As row_for(tile): the tile's program, else the idle row.
        const auto& rows = lowered->epochs[e].tile_rows;
        RowCursor& cursor = row_cursors[p][e];
        while (cursor != rows.end() && cursor->first < tile) ++cursor;
        const bool takes_part = cursor != rows.end() && cursor->first == tile;
        program.steps.push_back(make_step(LoweredTileStep::Exchange{p, e, takes_part ? cursor->second : idle_row}));
      }
    }
    programs.push_back(std::move(program));
  }

  VORN_LOG(Info, vorn_compiler, "lowered per-tile programs", field("tiles", programs.size()));
  return programs;
}

}  // namespace vorn_compiler
