#include "vorn_compiler/compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "vorn_compiler/memory_plan.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/log.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler {

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::uint64_t bytes = vorn_support::checked_mul(tensor.elements(), dtype_size(tensor.dtype))
                                  .value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t wanted = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  const auto n = static_cast<std::uint16_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(wanted, tile_count), 1));

  Layout layout;
  layout.tensor = tensor.id;
  layout.tiles.reserve(n);
  for (std::uint16_t tile = 0; tile < n; ++tile) layout.tiles.push_back(tile);
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  layout.alignment = 16;
  return layout;
}

std::uint8_t worker_count(const Tensor& tensor) noexcept { return tensor.elements() >= 96 ? 6 : 1; }

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  struct Target {
    std::uint16_t tile;
    TensorId tensor;
    bool operator==(const Target&) const = default;
  };
  struct TargetHash {
    std::size_t operator()(const Target& t) const noexcept {
      return std::hash<std::uint64_t>{}(t.tensor.value * 0x9E3779B97F4A7C15ULL ^ t.tile);
    }
  };
  std::unordered_set<Target, TargetHash> seen;
  seen.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (!seen.insert(Target{transfer.destination_tile, transfer.tensor}).second) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  return {};
}

namespace {

[[nodiscard]] Result<std::vector<Transfer>> operand_transfers(const Graph& graph, const Op& op,
                                                              std::span<const Layout> layouts) {
  const Layout& out = layouts[op.output.value];
  std::vector<Transfer> transfers;
  for (const TensorId input : op.inputs) {
    const Layout& in = layouts[input.value];
    if (in.tiles == out.tiles && in.sharding == out.sharding) continue;
    const auto bytes = vorn_support::checked_cast<std::uint32_t>(local_bytes(graph.tensors[input.value], in));
    if (!bytes) return memory_error("address overflow");
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      const std::uint16_t source = in.tiles[i % in.tiles.size()];
      const std::uint16_t destination = out.tiles[i];
      if (source == destination) continue;
      // The fabric moves whole 32-bit words: refuse here what lowering cannot send.
      if (*bytes % 4 != 0) return graph_error(fmt::format("tensor {} exchange size is not whole words", input.value));
      transfers.push_back(Transfer{source, destination, input, *bytes});
    }
  }
  return transfers;
}

[[nodiscard]] Phase compute_phase(const Graph& graph, const Op& op, const Layout& out) {
  const Tensor& output = graph.tensors[op.output.value];
  Phase::Compute compute{op.id, {}};
  compute.commands.reserve(out.tiles.size());
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    KernelCommand command;
    command.tile = out.tiles[i];
    command.output = op.output;
    command.inputs = op.inputs;
    command.specialization = SpecializationKey{std::string(operation_name(op.kind)), output.shape,
                                               worker_count(output), i + 1 == out.tiles.size() ? "tail" : "body",
                                               out.alignment};
    compute.commands.push_back(std::move(command));
  }
  return Phase{std::move(compute)};
}

}  // namespace

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  VORN_LOG(Info, vorn_compiler, "compiling graph", field("operations", graph.ops.size()),
           field("tensors", graph.tensors.size()), field("tiles", options.tile_count));
  VORN_TRY_VOID(graph.validate());
  if (!options_are_valid(options)) return graph_error("invalid compiler options");

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) schedule.layouts.push_back(choose_layout(tensor, options.tile_count));

  for (const Op& op : graph.ops) {
    VORN_TRY(std::vector<Transfer> transfers, operand_transfers(graph, op, schedule.layouts));
    if (!transfers.empty()) {
      VORN_TRY_VOID(validate_transfers(transfers));
      schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
    }
    schedule.phases.push_back(compute_phase(graph, op, schedule.layouts[op.output.value]));
  }

  VORN_TRY(schedule.allocations, plan_memory(graph, schedule.layouts, schedule.phases, options));

  const std::uint32_t memory_base = std::min(options.data_arenas.front().base, options.exchange_base);
  for (const Allocation& allocation : schedule.allocations) {
    const auto end = vorn_support::checked_add(allocation.address, allocation.size);
    VORN_ASSERT(end && *end >= memory_base, "a planned region lies inside the 32-bit range above the memory base");
    const std::uint32_t used = *end - memory_base;
    auto [entry, inserted] = schedule.peak_sram.try_emplace(allocation.tile, used);
    if (!inserted) entry->second = std::max(entry->second, used);
  }

  std::uint32_t peak_bytes = 0;
  for (const auto& [tile, bytes] : schedule.peak_sram) peak_bytes = std::max(peak_bytes, bytes);
  VORN_LOG(Debug, vorn_compiler, "planned tile SRAM", field("peak_bytes", peak_bytes));
  VORN_LOG(Info, vorn_compiler, "graph compilation completed", field("phases", schedule.phases.size()),
           field("allocations", schedule.allocations.size()), field("peak_bytes", peak_bytes));
  return schedule;
}

}  // namespace vorn_compiler
