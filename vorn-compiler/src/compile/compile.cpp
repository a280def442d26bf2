#include "vorn_compiler/compile/compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vorn_compiler/compile/memory_plan.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/bucket_index.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/log.hpp"
#include "vorn_support/pair_table.hpp"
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

namespace {

constexpr std::size_t no_transfer = std::numeric_limits<std::size_t>::max();

// Shows, transfer by transfer, that no two transfers can share a
// (destination, tensor) pair, for the common shape of a phase: the transfers
// of a tensor stand together, in ascending destination order, and no tensor
// comes back later. Fails for a list of another shape (a long list of short
// runs gives up early), which proves nothing.
class RunProof {
 public:
  explicit RunProof(std::size_t transfer_count) : run_limit_(16 + transfer_count / 8) {}

  // Takes transfer i of the list; false once the proof has failed.
  bool take(std::span<const Transfer> transfers, std::size_t i) {
    const Transfer& transfer = transfers[i];
    if (i > 0 && transfer.tensor == transfers[i - 1].tensor) {
      return transfer.destination_tile > transfers[i - 1].destination_tile;
    }
    return run_tensors_.size() < run_limit_ && run_tensors_.insert(transfer.tensor.value, 0, 0).second;
  }

 private:
  vorn_support::PairTable run_tensors_;
  std::size_t run_limit_;
};

// Position of the first transfer whose (destination, tensor) pair an earlier
// transfer already targeted. Pairs are compared destination by destination,
// in a small table that stays in cache, instead of in one table of every
// pair of a full-chip phase.
std::size_t first_duplicate_target(std::span<const Transfer> transfers) {
  std::size_t tile_limit = 0;
  for (const Transfer& transfer : transfers) {
    tile_limit = std::max<std::size_t>(tile_limit, std::size_t{transfer.destination_tile} + 1);
  }
  const vorn_support::BucketIndex by_destination = vorn_support::bucket_by_key(
      transfers.size(), tile_limit, [&](std::size_t i) -> std::size_t { return transfers[i].destination_tile; });
  // A destination with a few transfers compares them directly; a table
  // would cost more to make than to use.
  constexpr std::size_t compared_directly = 8;
  std::size_t first = no_transfer;
  for (std::size_t t = 0; t < tile_limit; ++t) {
    const auto bucket = by_destination.bucket(t);
    if (bucket.size() < 2) continue;
    if (bucket.size() <= compared_directly) {
      for (std::size_t k = 1; k < bucket.size() && bucket[k] < first; ++k) {
        for (std::size_t j = 0; j < k; ++j) {
          if (transfers[bucket[j]].tensor == transfers[bucket[k]].tensor) {
            first = bucket[k];
            break;
          }
        }
      }
      continue;
    }
    vorn_support::PairTable seen(bucket.size());
    for (std::size_t k = 0; k < bucket.size() && bucket[k] < first; ++k) {
      if (!seen.insert(transfers[bucket[k]].tensor.value, 0, 0).second) first = bucket[k];
    }
  }
  return first;
}

}  // namespace

// The checks stop at the first transfer that is invalid or repeats a target;
// both first positions are found separately and the earlier one decides.
Result<void> validate_transfers(std::span<const Transfer> transfers) {
  // One pass looks for the first invalid transfer and proves the common
  // shape free of repeats, until it has found the one and given up the other.
  std::size_t first_invalid = no_transfer;
  RunProof proof(transfers.size());
  bool proven = true;
  for (std::size_t i = 0; i < transfers.size() && (proven || first_invalid == no_transfer); ++i) {
    if (first_invalid == no_transfer &&
        (transfers[i].source_tile == transfers[i].destination_tile || transfers[i].bytes == 0)) {
      first_invalid = i;
    }
    proven = proven && proof.take(transfers, i);
  }
  const std::size_t first_duplicate = proven ? no_transfer : first_duplicate_target(transfers);
  if (first_invalid != no_transfer && first_invalid <= first_duplicate) return graph_error("invalid exchange transfer");
  if (first_duplicate != no_transfer) return graph_error("multiple sends target one tensor region in an epoch");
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
    command.specialization = SpecializationKey{std::string(operation_name(op.kind)), output.shape, worker_count(output),
                                               i + 1 == out.tiles.size() ? "tail" : "body", out.alignment};
    compute.commands.push_back(std::move(command));
  }
  return Phase{std::move(compute)};
}

}  // namespace

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  VORN_LOG(Info, vorn_compiler, "compiling graph", field("operations", graph.ops.size()),
           field("tensors", graph.tensors.size()), field("tiles", options.tile_count));
  VORN_TRY_VOID(graph.validate());
  VORN_TRY_VOID(check_options(options));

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
