#include "vorn_compiler/planners/mlp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "planners/gemm/gemm_preconditions.hpp"
#include "planners/gemm/tagged_gemm.hpp"
#include "planners/kernel_workers.hpp"
#include "planners/tile_data.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_ir/kernels.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler::mlp {

namespace {

using vorn_support::checked_add;
using vorn_support::checked_align_up;
using vorn_support::checked_cast;
using vorn_support::checked_mul;

constexpr std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();
// Blocks that change tiles at a boundary are received at the start of the
// exchange window.
constexpr std::uint32_t staging_address = vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
constexpr std::uint32_t band_alignment = 32;

[[nodiscard]] std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

// rows x columns x element bytes of a block; nothing when it does not fit 32 bits.
[[nodiscard]] std::optional<std::uint32_t> block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  return checked_mul<std::uint32_t>(block.rows, block.columns).and_then([&](std::uint32_t elements) {
    return checked_mul(elements, element_bytes);
  });
}

// Calls `visit` on every tensor number a GEMM plan holds.
template <typename Plan, typename Visit>
void for_each_tensor(Plan& plan, Visit&& visit) {
  for (auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (auto& block : *list) visit(block.tensor);
  }
  for (auto& allocation : plan.schedule.allocations) visit(allocation.tensor);
  for (auto& phase : plan.schedule.phases) {
    if (auto* compute = phase.compute()) {
      for (auto& command : compute->commands) {
        visit(command.output);
        for (auto& input : command.inputs) visit(input);
      }
    } else {
      for (auto& transfer : phase.exchange()->transfers) visit(transfer.tensor);
    }
  }
}

KernelCommand gelu_command(const BlockPlacement& source, const BlockPlacement& destination, std::uint16_t layer,
                           GemmDataType data_type) {
  KernelCommand command;
  command.tile = destination.tile;
  command.output = destination.tensor;
  command.inputs = {source.tensor, source.tensor};
  const KernelSpec& gelu = kernel({.family = KernelFamily::Gelu, .element = data_type.kernel_element()});
  command.specialization.operation = gelu.name;
  command.specialization.shape = {source.rows, source.columns};
  auto arguments = kernel_arguments(gelu, command.specialization.shape);
  VORN_ASSERT(arguments.has_value(), "a block of 16-bit rows has 32-bit arguments");
  command.arguments = std::move(*arguments);
  command.specialization.worker_count = KERNEL_WORKERS;
  command.specialization.role = fmt::format("layer-{}", layer);
  command.specialization.alignment = 8;
  command.metadata = TextMap{
      {"columns", decimal(source.columns)},
      {"label", fmt::format("MLP layer {} GeLU", layer)},
      {"layer", decimal(layer)},
      {"output_block_column", decimal(source.block_column)},
      {"output_block_row", decimal(source.block_row)},
      {"rows", decimal(source.rows)},
  };
  return command;
}

}  // namespace

Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  std::optional<std::uint32_t> end;
  for (const auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *list) {
      const auto block_end = block_bytes(block, element_bytes).and_then([&](std::uint32_t bytes) {
        return checked_add(block.address, bytes);
      });
      if (!block_end) return memory_error("MLP resident range overflow");
      end = std::max(end.value_or(0), *block_end);
    }
  }
  if (!end) return graph_error("empty GEMM plan in MLP");
  return *end;
}

Result<void> remap_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  std::uint64_t largest = 0;
  for_each_tensor(std::as_const(plan), [&](const TensorId& tensor) { largest = std::max(largest, tensor.value); });
  if (!checked_add(largest, base)) return graph_error("MLP tensor ID overflow");
  for_each_tensor(plan, [&](TensorId& tensor) { tensor.value += base; });
  return {};
}

std::uint64_t maximum_tensor(const BlockedGemmPlan& plan) {
  std::uint64_t largest = 0;
  for (const Allocation& allocation : plan.schedule.allocations) largest = std::max(largest, allocation.tensor.value);
  return largest;
}

void annotate_layer(Schedule& schedule, std::uint16_t layer) {
  const std::string layer_text = decimal(layer);
  for (Phase& phase : schedule.phases) {
    Phase::Compute* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      command.metadata.insert_or_assign("layer", layer_text);
      if (const auto label = command.metadata.find("label"); label != command.metadata.end()) {
        command.metadata.insert_or_assign("label", fmt::format("MLP layer {}: {}", layer, (*label).second));
      }
    }
  }
}

Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan,
                                                             std::span<const GemmWavePhases> waves) {
  std::vector<Phase>& phases = plan.schedule.phases;
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  if (plan.output.size() > plan.schedule.tile_count || phases.size() < 3 || waves.size() != 1) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  // The wave's evacuation and copy phases end the schedule; its last round
  // holds the finished accumulators.
  const GemmWavePhases& wave = waves.front();
  const std::uint64_t evacuation_phase = wave.evacuation;
  const bool ends_with_evacuation = wave.copy + 1 == phases.size() && evacuation_phase + 1 == wave.copy &&
                                    phases[evacuation_phase].is_exchange() && wave.last_round < evacuation_phase;
  const Phase::Compute* last_round = ends_with_evacuation ? phases[wave.last_round].compute() : nullptr;
  if (last_round == nullptr || last_round->commands.size() != plan.output.size()) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }

  // The first home allocation of every (tensor, tile), for lookups only.
  std::map<std::pair<std::uint64_t, std::uint16_t>, std::size_t> first_home;
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    if (allocation.kind.is_home()) first_home.try_emplace({allocation.tensor.value, allocation.tile}, index);
  }

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const BlockPlacement& block = plan.output[i];
    const KernelCommand& command = last_round->commands[i];
    const auto home = first_home.find({command.output.value, command.tile});
    if (home == first_home.end()) return graph_error("MLP accumulator has no home allocation");
    BlockPlacement accumulator = block;
    accumulator.tensor = command.output;
    accumulator.tile = command.tile;
    accumulator.address = allocations[home->second].address;
    accumulators.push_back(accumulator);
  }

  std::unordered_set<TensorId> output_tensors;
  for (const BlockPlacement& block : plan.output) output_tensors.insert(block.tensor);
  std::erase_if(allocations, [&](const Allocation& allocation) {
    return allocation.live_from >= evacuation_phase || output_tensors.contains(allocation.tensor);
  });
  phases.resize(static_cast<std::size_t>(evacuation_phase));
  return accumulators;
}

Result<void> append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                          const std::vector<BlockPlacement>& source,
                                          const std::vector<BlockPlacement>& destination, std::uint16_t layer,
                                          GemmDataType data_type) {
  if (source.size() != destination.size()) {
    return graph_error("MLP activation block counts differ between layers");
  }
  const std::uint64_t exchange_phase = phases.size();
  const auto compute_phase = checked_add(exchange_phase, std::uint64_t{1});
  if (!compute_phase) return graph_error("MLP operation ID overflow");
  const std::uint32_t element_bytes = data_type.element_bytes();

  std::vector<Transfer> transfers;
  std::vector<Allocation> staging;
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  std::unordered_set<std::uint16_t> destination_tiles;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (from.row_start != to.row_start || from.rows != to.rows || from.column_start != to.column_start ||
        from.columns != to.columns) {
      return graph_error("MLP activation block layouts differ between layers");
    }
    const auto bytes = block_bytes(from, element_bytes);
    if (!bytes) return memory_error("MLP activation block size overflow");
    if (from.tile != to.tile) {
      if (!destination_tiles.insert(to.tile).second) {
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      }
      if (*bytes > vorn_exchange::MAX_TRANSFER_BYTES) {
        return graph_error(
            fmt::format("MLP layer {} block ({}, {}) of {} bytes exceeds one exchange transfer of {} bytes", layer,
                        from.block_row, from.block_column, *bytes, vorn_exchange::MAX_TRANSFER_BYTES));
      }
      transfers.push_back(Transfer{from.tile, to.tile, from.tensor, *bytes});
      staging.push_back(Allocation{from.tensor, to.tile, staging_address, *bytes, exchange_phase, *compute_phase,
                                   AllocationKind{AllocationKind::ExchangeStaging{exchange_phase}}});
    }
    commands.push_back(gelu_command(from, to, layer, data_type));
  }

  allocations.insert(allocations.end(), std::make_move_iterator(staging.begin()),
                     std::make_move_iterator(staging.end()));
  phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  phases.push_back(Phase{Phase::Compute{OpId{*compute_phase}, std::move(commands)}});
  return {};
}

Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule schedule) {
  const std::uint64_t phase_base = phases.size();
  // Shift the layer's own copy first: on an error the composed lists stay untouched.
  for (Allocation& allocation : schedule.allocations) {
    // Data live from the layer's start (resident blocks, first-wave
    // accumulators) stays live from the composed start. A receive buffer is
    // live only around its own exchange phase, so it always moves with it,
    // also when that phase is the layer's first.
    if (allocation.live_from != 0 || allocation.kind.staging() != nullptr) {
      const auto from = checked_add(allocation.live_from, phase_base);
      if (!from) return graph_error("MLP allocation phase overflow");
      allocation.live_from = *from;
    }
    if (allocation.live_until != forever) {
      const auto until = checked_add(allocation.live_until, phase_base);
      if (!until) return graph_error("MLP allocation phase overflow");
      allocation.live_until = *until;
    }
    if (const auto* staging = allocation.kind.staging()) {
      const auto phase = checked_add(staging->phase, phase_base);
      if (!phase) return graph_error("MLP staging phase overflow");
      allocation.kind = AllocationKind{AllocationKind::ExchangeStaging{*phase}};
    }
  }
  for (Phase& phase : schedule.phases) {
    if (Phase::Compute* compute = phase.compute()) {
      const auto op = checked_add(compute->op.value, phase_base);
      if (!op) return graph_error("MLP operation ID overflow");
      compute->op = OpId{*op};
    }
  }
  allocations.insert(allocations.end(), std::make_move_iterator(schedule.allocations.begin()),
                     std::make_move_iterator(schedule.allocations.end()));
  phases.insert(phases.end(), std::make_move_iterator(schedule.phases.begin()),
                std::make_move_iterator(schedule.phases.end()));
  return {};
}

namespace {

// The product of one layer, with its resident data from `data_base` on.
BlockedGemmConfig layer_gemm(const BlockedMlpConfig& config, std::uint32_t data_base) {
  return BlockedGemmConfig{config.batch,
                           config.width,
                           config.width,
                           config.block_dimension,
                           config.inner_block_dimension,
                           config.row_block_dimension,
                           config.tile_count,
                           data_base,
                           config.data_limit,
                           config.data_type};
}

// Where the layers' resident bands and tensor numbers end: the first byte
// after the last layer's band, and the first unused tensor number.
struct LayerEnds {
  std::uint32_t band_end = 0;
  std::uint64_t tensor_end = 0;
};

// Plans every layer in its own resident band and with its own tensor numbers,
// its commands tagged with the layer, and hands each plan to
// `take(layer, plan)` as soon as the next layer's band and tensor numbers are
// known from it, so that one layer's plan is alive at a time.
template <typename Take>
Result<LayerEnds> plan_layers(const BlockedMlpConfig& config, std::uint32_t element_bytes, Take&& take) {
  std::uint32_t band_start = config.data_base;
  std::uint64_t tensor_base = 0;
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    const BlockedGemmConfig gemm = layer_gemm(config, band_start);
    const GemmCommandTag tag{decimal(layer), fmt::format("MLP layer {}: ", layer)};
    VORN_TRY(LayerGemmPlan planned, plan_layer_gemm(gemm, &tag));
    BlockedGemmPlan& plan = planned.plan;
    VORN_TRY(const std::uint32_t band_end, resident_end(plan, element_bytes));
    const auto next_band = checked_align_up(band_end, band_alignment);
    if (!next_band) return memory_error("MLP data arena alignment overflow");
    band_start = *next_band;
    VORN_TRY_VOID(remap_tensors(plan, tensor_base));
    const auto next_base = checked_add(maximum_tensor(plan), std::uint64_t{1});
    if (!next_base) return graph_error("MLP tensor ID overflow");
    tensor_base = *next_base;
    take(layer, planned);
  }
  return LayerEnds{band_start, tensor_base};
}

// The MLP's own output blocks, shaped like the last layer's, in the band
// after it, with their sizes.
struct OutputBlocks {
  std::vector<BlockPlacement> blocks;
  std::vector<std::uint32_t> sizes;
};

Result<OutputBlocks> place_output(const BlockedMlpConfig& config, const std::vector<BlockPlacement>& last_output,
                                  const LayerEnds& ends, std::uint32_t element_bytes) {
  std::vector<std::uint32_t> cursors(config.tile_count, ends.band_end);
  OutputBlocks output;
  output.blocks.reserve(last_output.size());
  output.sizes.reserve(last_output.size());
  for (std::size_t i = 0; i < last_output.size(); ++i) {
    const BlockPlacement& block = last_output[i];
    const auto tensor = checked_add(ends.tensor_end, std::uint64_t{i});
    if (!tensor) return graph_error("MLP tensor ID overflow");
    // The GEMM accepted the configuration, so tile_count is not 0.
    const auto tile = checked_cast<std::uint16_t>(i % config.tile_count);
    if (!tile) return graph_error("MLP output tile overflow");
    const auto size = block_bytes(block, element_bytes);
    const auto address = size.and_then([&](std::uint32_t bytes) { return bump(cursors[*tile], bytes); });
    if (!address) return memory_error("MLP output address overflow");
    BlockPlacement placed = block;
    placed.tensor = TensorId{*tensor};
    placed.tile = *tile;
    placed.address = *address;
    output.blocks.push_back(placed);
    output.sizes.push_back(*size);
  }
  VORN_TRY_VOID(check_tile_data(cursors, config.data_base, config.data_limit, "MLP resident data"));
  VORN_TRY_VOID(check_clear_of_exchange_window(cursors, ends.band_end, "MLP resident data"));
  return output;
}

// The one schedule the layers are spliced into, as it grows layer by layer.
struct Composition {
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  // What the next GeLU boundary reads: the last spliced layer's accumulators,
  // or the last layer's output blocks.
  std::optional<std::vector<BlockPlacement>> previous;
};

// Room for `layers` layers planned like `first` (every layer has the same
// blocks and rounds, only in another band), the output homes and one staging
// buffer per block at each boundary.
void reserve_layers(Composition& composition, const BlockedGemmPlan& first, std::uint16_t layers) {
  composition.phases.reserve(std::size_t{layers} * (first.schedule.phases.size() + 2));
  composition.allocations.reserve(first.output.size() * (1 + std::size_t{layers}) +
                                  std::size_t{layers} * first.schedule.allocations.size());
}

// Splices one layer in: each layer but the last keeps its accumulators for
// the GeLU boundary that feeds the next layer's left blocks.
Result<void> splice_layer(const BlockedMlpConfig& config, std::uint16_t layer, LayerGemmPlan& planned,
                          Composition& composition) {
  BlockedGemmPlan& plan = planned.plan;
  std::optional<std::vector<BlockPlacement>> deferred;
  if (layer + 1U < config.layers) {
    VORN_TRY(std::vector<BlockPlacement> accumulators, defer_single_wave_output(plan, planned.waves));
    deferred = std::move(accumulators);
  }
  if (composition.previous) {
    // The GeLU of the previous layer writes this layer's left blocks.
    VORN_TRY_VOID(append_activation_transition(composition.phases, composition.allocations, *composition.previous,
                                               plan.left, static_cast<std::uint16_t>(layer - 1U), config.data_type));
  }
  VORN_TRY_VOID(append_schedule(composition.phases, composition.allocations, std::move(plan.schedule)));
  composition.previous = deferred ? std::move(deferred) : std::optional{std::move(plan.output)};
  return {};
}

// The output homes and the last GeLU boundary, which writes the MLP's output
// blocks.
Result<Schedule> finish_composition(const BlockedMlpConfig& config, Composition& composition,
                                    const OutputBlocks& output) {
  for (std::size_t i = 0; i < output.blocks.size(); ++i) {
    const BlockPlacement& block = output.blocks[i];
    composition.allocations.push_back(Allocation{block.tensor, block.tile, block.address, output.sizes[i], 0, forever,
                                                 AllocationKind{AllocationKind::Home{}}});
  }
  VORN_TRY_VOID(append_activation_transition(composition.phases, composition.allocations, *composition.previous,
                                             output.blocks, static_cast<std::uint16_t>(config.layers - 1U),
                                             config.data_type));
  Schedule schedule;
  schedule.phases = std::move(composition.phases);
  schedule.allocations = std::move(composition.allocations);
  schedule.tile_count = config.tile_count;
  return schedule;
}

}  // namespace

Result<void> check_mlp_config(const BlockedMlpConfig& config) {
  if (config.batch == 0) return field_error("batch", "batch must be at least 1");
  if (config.width == 0) return field_error("width", "width must be at least 1");
  if (config.layers == 0) return field_error("layers", "layers must be at least 1");
  return gemm_detail::check_product(layer_gemm(config, config.data_base), {"batch", "width", "width"});
}

Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  VORN_TRY_VOID(check_mlp_config(config));
  VORN_TRY_VOID(gemm_detail::check_row_block(layer_gemm(config, config.data_base), "batch"));
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  BlockedMlpPlan result;
  result.weights.reserve(config.layers);
  std::vector<BlockPlacement> last_output;
  Composition composition;
  // Each layer is spliced in as soon as it is planned, so that no more than
  // one layer's own lists are alive beside the composed ones. Errors still
  // come in the order of planning every layer, placing the output and then
  // splicing: planning never reads what splicing changed, and a splice error
  // is held until the later layers are planned and the output is placed.
  std::optional<CompileError> splice_error;
  VORN_TRY(const LayerEnds ends, plan_layers(config, element_bytes, [&](std::uint16_t layer, LayerGemmPlan& planned) {
             BlockedGemmPlan& plan = planned.plan;
             if (layer == 0) {
               result.input = plan.left;
               reserve_layers(composition, plan, config.layers);
             }
             result.weights.push_back(std::move(plan.right));  // splicing does not read it
             if (layer + 1U == config.layers) last_output = plan.output;
             if (splice_error) return;
             if (auto spliced = splice_layer(config, layer, planned, composition); !spliced) {
               splice_error = std::move(spliced.error());
             }
           }));
  VORN_TRY(OutputBlocks output, place_output(config, last_output, ends, element_bytes));
  if (splice_error) return std::unexpected(std::move(*splice_error));
  VORN_TRY(result.schedule, finish_composition(config, composition, output));
  result.output = std::move(output.blocks);
  return result;
}

}  // namespace vorn_compiler::mlp
