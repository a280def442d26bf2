/*
 * Decides where each tensor lives in tile memory and for which phases, and indexes the result by
 * tensor and tile. plan_memory derives each tensor's live phase range with live_ranges and places
 * a home allocation on every tile of its layout in the data arenas. It then gives exchange
 * transfers staging buffers in the exchange window, each live for its own phase only.
 * AllocationIndex lets later passes find a tensor's live staging copy, or else its home, on a
 * tile.
 */
#include "vorn_compiler/compile/memory_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vorn_compiler/compile/allocator.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler {

// Rounds the per-tile share up: 1000 bytes on 3 tiles gives 333, plus 1 for the remainder, so 334.
// An empty tile list counts as one tile, and an overflowing product saturates to the 64-bit
// maximum, which share_bytes then rejects.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) noexcept {
  const std::uint64_t bytes = vorn_support::checked_mul(tensor.elements(), dtype_size(tensor.dtype))
                                  .value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t tiles = std::max<std::uint64_t>(layout.tiles.size(), 1);
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

namespace {

// Half-open phase interval [produced, consumed). A tensor that no compute phase writes keeps
// produced at 0, so it is live from the first phase.
struct LiveRange {
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  bool written = false;  // some compute phase produces the tensor
};

// A per-tile share that does not fit a 32-bit byte count.
[[nodiscard]] Result<std::uint32_t> share_bytes(std::uint64_t bytes) {
  const auto narrow = vorn_support::checked_cast<std::uint32_t>(bytes);
  if (!narrow) return memory_error("address overflow");
  return *narrow;
}

// Each read, whether a compute input or an exchange transfer, extends consumed to one past the
// reading phase: a tensor written at phase 1 and read at phases 2 and 4 gets [1, 5). Ids are
// checked before indexing, and a bad one ends the walk with a graph error.
[[nodiscard]] Result<std::vector<LiveRange>> live_ranges(const Graph& graph, std::span<const Phase> phases) {
  const std::size_t tensor_count = graph.tensors.size();
  std::vector<LiveRange> ranges(tensor_count);
  const auto read = [&](TensorId tensor, std::uint64_t p) {
    ranges[tensor.value].consumed = std::max(ranges[tensor.value].consumed, p + 1);
  };
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const Phase& phase = phases[p];
    if (const auto* compute = phase.compute()) {
      if (compute->op.value >= graph.ops.size()) {
        return graph_error(fmt::format("phase {} computes an unknown operation", p));
      }
      const Op& op = graph.ops[compute->op.value];
      bool known = op.output.value < tensor_count;
      for (const TensorId input : op.inputs) known = known && input.value < tensor_count;
      if (!known) return graph_error(fmt::format("invalid op {}", op.name));
      ranges[op.output.value].produced = p;
      ranges[op.output.value].written = true;
      for (const TensorId input : op.inputs) read(input, p);
    } else {
      for (const Transfer& transfer : phase.exchange()->transfers) {
        if (transfer.tensor.value >= tensor_count) {
          return graph_error(fmt::format("phase {} transfers an unknown tensor {}", p, transfer.tensor.value));
        }
        read(transfer.tensor, p);
      }
    }
  }
  // A written tensor stays live at least through the phase that writes it, so
  // that a tensor nothing reads never shares bytes with data live meanwhile.
  for (LiveRange& range : ranges) {
    if (range.written) range.consumed = std::max(range.consumed, range.produced + 1);
  }
  for (const TensorId output : graph.outputs) {
    if (output.value >= tensor_count) return graph_error(fmt::format("invalid output tensor {}", output.value));
    // Graph outputs stay reserved through the last phase, so no later allocation on their tiles
    // reuses their bytes.
    ranges[output.value].consumed = phases.size();
  }
  return ranges;
}

}  // namespace

// Homes go first, in tensor order, then staging buffers, in phase order. allocate_region tests
// each request against every allocation already on that tile in by_tile, so this order shapes the
// addresses chosen.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options) {
  if (layouts.size() < graph.tensors.size()) {
    return graph_error(fmt::format("missing layout for tensor {}", layouts.size()));
  }
  VORN_TRY(const std::vector<LiveRange> ranges, live_ranges(graph, phases));

  std::vector<Allocation> allocations;
  TileAllocations by_tile;

  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    const Tensor& tensor = graph.tensors[i];
    const Layout& layout = layouts[i];
    const LiveRange& range = ranges[i];
    VORN_TRY(const std::uint32_t share, share_bytes(local_bytes(tensor, layout)));
    // The share rounds up to the layout alignment, for example 334 to 336 with alignment 16; an
    // alignment of 0 fails as invalid.
    VORN_TRY(const std::uint32_t size, align_u32(share, layout.alignment));
    for (const std::uint16_t tile : layout.tiles) {
      VORN_TRY_VOID(allocate_region(allocations, by_tile, tensor.id, tile, size, range.produced, range.consumed,
                                    layout.alignment, AllocationKind{AllocationKind::Home{}}, options.data_arenas,
                                    tensor.name));
    }
  }

  const MemoryArena window{options.exchange_base, options.exchange_limit};
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers) {
      // One staging buffer per tensor and destination tile in a phase.
      const auto on_tile = by_tile.find(transfer.destination_tile);
      const bool staged = on_tile != by_tile.end() &&
                          std::any_of(on_tile->second.begin(), on_tile->second.end(), [&](const Allocation& a) {
                            const auto* staging = a.kind.staging();
                            return a.tensor == transfer.tensor && staging != nullptr && staging->phase == p;
                          });
      if (staged) continue;
      // Staging is live only for [p, p+1), so buffers of different exchange phases may reuse one
      // address.
      VORN_TRY(const std::uint32_t size, align_u32(transfer.bytes, 16));
      VORN_TRY_VOID(allocate_region(allocations, by_tile, transfer.tensor, transfer.destination_tile, size, p, p + 1,
                                    16, AllocationKind{AllocationKind::ExchangeStaging{p}},
                                    std::span<const MemoryArena>(&window, 1),
                                    fmt::format("tensor {} exchange staging", transfer.tensor.value)));
    }
  }
  return allocations;
}

// The index holds pointers into the given vector, which must stay alive and unresized while the
// index is in use. Within a (tensor, tile) bucket, allocations keep their vector order.
AllocationIndex::AllocationIndex(const std::vector<Allocation>& allocations) {
  for (const Allocation& allocation : allocations) {
    by_location_[Location{allocation.tensor, allocation.tile}].push_back(&allocation);
  }
}

std::size_t AllocationIndex::LocationHash::operator()(const Location& location) const noexcept {
  return std::hash<std::uint64_t>{}(location.tensor.value * 0x9E3779B97F4A7C15ULL ^ location.tile);
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const auto found = by_location_.find(Location{tensor, tile});
  if (found == by_location_.end()) return {};
  return found->second;
}

// The first home in vector order wins. A tile that holds only staging for the tensor, or nothing
// at all, yields a memory error.
Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_home()) return allocation->address;
  }
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

// A staging buffer from exchange phase p, live [p, p+1), matches only compute phase p + 1. For p =
// 2, both 2 < 3 and 3 >= 3 hold. Phase 2 fails 2 < 2 and phase 4 fails 3 >= 4, so both fall back
// to the home address.
Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::uint64_t compute_phase) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.staging() != nullptr && allocation->live_from < compute_phase &&
        allocation->live_until >= compute_phase) {
      return allocation->address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace vorn_compiler
