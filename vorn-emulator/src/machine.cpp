/*
 * Holds one lazily created memory per tile, accepts host writes and checked reads, and runs
 * lowered per-tile programs phase by phase. Machine::run keeps a cursor into each tile's step list
 * and always takes the earliest pending phase. In an exchange phase every tile must supply an
 * exchange row for the same epoch. run_exchange decodes those rows into sends and receives,
 * matches them into Segments, orders them with segment_order, and copies data together with its
 * written marks. In a compute phase each tile runs its kernels, writable only inside the live
 * allocations of the kernel's output tensor. Counters record tiles touched, kernels run, words
 * moved and epochs.
 */
#include "vorn_emulator/machine.hpp"

#include <algorithm>
#include <cstring>
#include <queue>

#include "traffic.hpp"
#include "vorn_emulator/kernels.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_support/try.hpp"

namespace vorn_emulator {

namespace {

using vorn_compiler::LoweredTileProgram;
using vorn_compiler::LoweredTileStep;

// The kernel name stays empty unless a caller supplies one, as run_compute does with the operation
// name.
[[nodiscard]] std::unexpected<EmulatorError> fault(std::uint64_t phase, std::optional<std::uint16_t> tile,
                                                   std::string detail, std::string kernel = {}) {
  return std::unexpected(EmulatorError{phase, tile, std::move(kernel), std::move(detail)});
}

// A step that is neither an exchange nor a compute is taken to be idle compute and dereferenced as
// such.
[[nodiscard]] std::uint64_t step_phase(const LoweredTileStep& step) {
  if (const auto* exchange = step.exchange()) return exchange->phase;
  if (const auto* compute = step.compute()) return compute->command->phase;
  return step.idle_compute()->phase;
}

// Words of one receive block that one send carries: they leave the sender at
// cycles depart .. depart + words - 1 and arrive `arrive - depart` cycles
// later (the time to the receiver's multiplexer, which may be negative).
struct Segment {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  std::uint32_t source_address = 0;
  std::uint32_t destination_address = 0;
  std::uint32_t words = 0;
  // depart is on the sender's clock and arrive on the receiver's: with a receive at cycle 10 and a
  // mux time of 3, the word departing at 7 arrives at 10.
  std::int64_t depart = 0;
  std::int64_t arrive = 0;
};

// Direction 3 reaches every tile, 1 only destinations at displacement 1 or more, and 2 only those
// at 0 or less; any other value reaches none.
[[nodiscard]] bool reaches(std::uint32_t direction, std::uint32_t source_physical, std::uint32_t destination_physical) {
  if (direction == 3) return true;
  const std::int32_t displacement = vorn_exchange::route_displacement(source_physical, destination_physical);
  if (direction == 1) return displacement >= 1;
  if (direction == 2) return displacement < 1;
  return false;
}

// One byte range a segment reads (on its source tile) or writes (on its
// destination tile), with the cycle of its first word.
struct Access {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::size_t segment = 0;
  bool write = false;
  // For reads this is the segment's depart cycle; for writes it is the arrive cycle.
  std::int64_t first_cycle = 0;

  // Cycle at which the word at byte `address` is read or written.
  [[nodiscard]] std::int64_t cycle_at(std::uint32_t address) const noexcept {
    // One word per cycle: with begin 0x100 and first_cycle 5, address 0x108 maps to cycle 7. The
    // address must not lie below begin.
    return first_cycle + (address - begin) / 4;
  }
};

// The order in which the segments of an epoch must be applied so that every
// word a relay sends is the one its tile holds when the word leaves, and a
// later arrival overwrites an earlier one. Without overlapping accesses any
// order is right and the list order is kept.
[[nodiscard]] Result<std::vector<std::size_t>> segment_order(std::uint64_t phase, std::span<const Segment> segments,
                                                             std::uint16_t tile_count) {
  // Each segment adds a read range on its source tile and a write range on its destination tile;
  // end is exclusive.
  std::vector<std::vector<Access>> by_tile(tile_count);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    by_tile[s.source_tile].push_back({s.source_address, s.source_address + 4 * s.words, i, false, s.depart});
    by_tile[s.destination_tile].push_back(
        {s.destination_address, s.destination_address + 4 * s.words, i, true, s.arrive});
  }
  // after holds the edges "must be applied before" and blockers counts each segment's incoming
  // edges, ready for a topological sort.
  std::vector<std::vector<std::size_t>> after(segments.size());
  std::vector<std::size_t> blockers(segments.size(), 0);
  bool ordered = false;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    auto& accesses = by_tile[tile];
    // Sorting by begin lets the inner loop stop at the first access starting past a.end, and
    // guarantees b.begin >= a.begin, so the overlap starts at b.begin.
    std::ranges::sort(accesses, {}, &Access::begin);
    for (std::size_t i = 0; i < accesses.size(); ++i) {
      for (std::size_t j = i + 1; j < accesses.size() && accesses[j].begin < accesses[i].end; ++j) {
        const Access& a = accesses[i];
        const Access& b = accesses[j];
        // Two reads never conflict, and a segment is not ordered against itself.
        if ((!a.write && !b.write) || a.segment == b.segment) continue;
        const std::uint32_t low = b.begin;
        // high is the start of the last shared word: for a = [0x100, 0x110) and b = [0x108,
        // 0x120), the overlap is 0x108 and 0x10c.
        const std::uint32_t high = std::min(a.end, b.end) - 4;
        // Which access comes first at each end of the overlap; both ends
        // must agree, and two writes may not land in the same cycle.
        const auto a_first = [&](std::uint32_t address) {
          const std::int64_t ta = a.cycle_at(address);
          const std::int64_t tb = b.cycle_at(address);
          if (a.write && b.write && ta == tb) return 2;
          // A word counts as arrived for reads in later cycles only.
          if (a.write != b.write) return (a.write ? ta < tb : ta <= tb) ? 1 : 0;
          return ta < tb ? 1 : 0;
        };
        // a_first returns 1 if a goes first, 0 if b does, and 2 for two writes landing in the same
        // cycle.
        const int at_low = a_first(low);
        const int at_high = a_first(high);
        if (at_low == 2 || at_high == 2 || at_low != at_high) {
          return fault(phase, tile,
                       fmt::format("exchange words at 0x{:x}..0x{:x} are {} while {} (cycles {} and {})", low, high + 4,
                                   a.write && b.write ? "written by two receives" : "sent",
                                   a.write && b.write ? "at the same time" : "a receive overwrites them", a.first_cycle,
                                   b.first_cycle));
        }
        // Records the single edge that both ends agreed on, from the earlier segment to the later
        // one.
        const std::size_t first = at_low == 1 ? a.segment : b.segment;
        const std::size_t second = at_low == 1 ? b.segment : a.segment;
        after[first].push_back(second);
        ++blockers[second];
        ordered = true;
      }
    }
  }
  std::vector<std::size_t> order;
  order.reserve(segments.size());
  // Without any edge the identity order is returned, keeping the list order exactly.
  if (!ordered) {
    for (std::size_t i = 0; i < segments.size(); ++i) order.push_back(i);
    return order;
  }
  // A min-heap makes Kahn's algorithm take the lowest ready index first, so the result is
  // deterministic and stays close to list order.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (blockers[i] == 0) ready.push(i);
  }
  while (!ready.empty()) {
    const std::size_t next = ready.top();
    ready.pop();
    order.push_back(next);
    for (const std::size_t later : after[next]) {
      if (--blockers[later] == 0) ready.push(later);
    }
  }
  // Segments left blocked lie on a dependency cycle, so no order can satisfy them.
  if (order.size() != segments.size()) {
    return fault(phase, std::nullopt, "exchange words depend on each other in a cycle");
  }
  return order;
}

// The allocations of a schedule by tile and tensor, for the kernels' write
// check.
class AllocationRanges {
 public:
  // Only a span is stored, so the allocation list must outlive this object. order_ starts as
  // 0..n-1 and is sorted by (tile, tensor) so that live can binary-search it.
  explicit AllocationRanges(std::span<const vorn_compiler::Allocation> allocations) : allocations_(allocations) {
    order_.resize(allocations.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::ranges::sort(order_, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  }

  // The byte ranges of the allocations of `tensor` on `tile` live in `phase`.
  void live(std::uint16_t tile, vorn_compiler::TensorId tensor, std::uint64_t phase,
            std::vector<ByteRange>& out) const {
    out.clear();
    const auto wanted = std::pair(tile, tensor.value);
    // lower_bound with a key projection finds the first index for (tile, tensor); the loop then
    // scans the run of equal keys.
    auto it = std::ranges::lower_bound(order_, wanted, {}, [&](std::size_t i) { return key(i); });
    for (; it != order_.end() && key(*it) == wanted; ++it) {
      const vorn_compiler::Allocation& a = allocations_[*it];
      // Liveness is the half-open range [live_from, live_until), and the range end is computed in
      // 64 bits so address + size cannot wrap.
      if (a.live_from <= phase && phase < a.live_until) out.push_back({a.address, std::uint64_t{a.address} + a.size});
    }
  }

 private:
  [[nodiscard]] std::pair<std::uint16_t, std::uint64_t> key(std::size_t i) const {
    return {allocations_[i].tile, allocations_[i].tensor.value};
  }

  std::span<const vorn_compiler::Allocation> allocations_;
  std::vector<std::size_t> order_;  // by (tile, tensor), list order within
};

}  // namespace

// Every tile slot starts empty and is allocated on first use by memory().
Machine::Machine(vorn_exchange::Topology topology, std::uint16_t tile_count,
                 std::vector<std::int32_t> logical_of_physical)
    : topology_(std::move(topology)), logical_of_physical_(std::move(logical_of_physical)), tiles_(tile_count) {}

// Rejects plans with more tiles than the topology has, then builds a physical-to-logical map
// covering every physical id. Entries stay -1 for physical tiles outside the plan's first
// tile_count logical tiles.
Result<Machine> Machine::create(vorn_exchange::Topology topology, std::uint16_t tile_count) {
  if (tile_count > topology.tile_count()) {
    return emulator_error(
        fmt::format("a board of {} tiles cannot run a plan for {} tiles", topology.tile_count(), tile_count));
  }
  std::vector<std::int32_t> logical_of_physical(std::size_t{vorn_exchange::MAX_PHYSICAL_ID} + 1, -1);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    logical_of_physical[topology.logical_to_physical()[tile]] = tile;
  }
  return Machine(std::move(topology), tile_count, std::move(logical_of_physical));
}

// Allocates a tile's memory on first use and counts it once in tiles_touched. at() throws for a
// tile index beyond the board.
TileMemory& Machine::memory(std::uint16_t tile) {
  auto& slot = tiles_.at(tile);
  if (!slot) {
    slot = std::make_unique<TileMemory>();
    ++counts_.tiles_touched;
  }
  return *slot;
}

// Both checks run before memory(tile), so a rejected write allocates nothing. mark_written records
// the bytes that read and exchanges treat as defined.
Result<void> Machine::write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (tile >= tiles_.size()) return emulator_error(fmt::format("tile {} is not on the board", tile));
  if (!TileMemory::contains(address, bytes.size())) {
    return emulator_error(fmt::format("tile {}: 0x{:x}..0x{:x} lies outside the SRAM", tile, address,
                                      std::uint64_t{address} + bytes.size()));
  }
  TileMemory& target = memory(tile);
  std::memcpy(target.bytes(address), bytes.data(), bytes.size());
  target.mark_written(address, static_cast<std::uint32_t>(bytes.size()));
  return {};
}

// Never allocates. A tile nothing has touched fails outright; otherwise the first unwritten byte
// in the range is reported.
Result<std::vector<std::uint8_t>> Machine::read(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const {
  if (tile >= tiles_.size()) return emulator_error(fmt::format("tile {} is not on the board", tile));
  if (!TileMemory::contains(address, size)) {
    return emulator_error(
        fmt::format("tile {}: 0x{:x}..0x{:x} lies outside the SRAM", tile, address, std::uint64_t{address} + size));
  }
  const TileMemory* source = tiles_[tile].get();
  if (source == nullptr) {
    return emulator_error(
        fmt::format("tile {}: nothing wrote 0x{:x}..0x{:x}", tile, address, std::uint64_t{address} + size));
  }
  if (auto hole = source->first_unwritten(address, size)) {
    return emulator_error(fmt::format("tile {}: nothing wrote 0x{:x} (in 0x{:x}..0x{:x})", tile, *hole, address,
                                      std::uint64_t{address} + size));
  }
  return std::vector<std::uint8_t>(source->bytes(address), source->bytes(address) + size);
}

// Program i must be for tile i, and there must be exactly one program per tile.
Result<void> Machine::run(std::span<const LoweredTileProgram> programs,
                          std::span<const vorn_compiler::Allocation> allocations) {
  if (programs.size() != tiles_.size()) {
    return emulator_error(fmt::format("{} programs for a board of {} tiles", programs.size(), tiles_.size()));
  }
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    if (programs[tile].tile != tile) {
      return emulator_error(fmt::format("program {} is for tile {}", tile, programs[tile].tile));
    }
  }
  const AllocationRanges allocated(allocations);
  std::vector<ByteRange> writable;
  // cursor[t] indexes tile t's next step. rows is reused across epochs to hand each tile's
  // exchange row to run_exchange.
  std::vector<std::size_t> cursor(programs.size(), 0);
  std::vector<const std::vector<std::uint32_t>*> rows(programs.size());
  for (;;) {
    // The next phase is the earliest one any tile has a step for.
    std::optional<std::uint64_t> phase;
    const LoweredTileStep* leader = nullptr;
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      if (cursor[tile] == programs[tile].steps.size()) continue;
      const LoweredTileStep& step = programs[tile].steps[cursor[tile]];
      // The strict < makes the leader the first tile holding the minimum phase, and the leader's
      // step kind decides how the phase runs.
      if (!phase || step_phase(step) < *phase) {
        phase = step_phase(step);
        leader = &step;
      }
    }
    // Every cursor is at its end, so all programs have finished.
    if (!phase) return {};
    if (const auto* exchange = leader->exchange()) {
      // Every tile runs its program of this epoch (the idle row when it takes
      // no part).
      for (std::size_t tile = 0; tile < programs.size(); ++tile) {
        const auto& steps = programs[tile].steps;
        const LoweredTileStep::Exchange* own = cursor[tile] < steps.size() ? steps[cursor[tile]].exchange() : nullptr;
        // Each tile must sit at an exchange step with both this phase and this epoch; a tile that
        // has finished or is at a compute step fails here.
        if (own == nullptr || own->phase != *phase || own->epoch != exchange->epoch) {
          return fault(*phase, static_cast<std::uint16_t>(tile),
                       fmt::format("the tile has no exchange step for epoch {}", exchange->epoch));
        }
        rows[tile] = &own->row;
        // An exchange phase consumes exactly one step per tile.
        ++cursor[tile];
      }
      VORN_TRY_VOID(run_exchange(*phase, exchange->epoch, rows));
      continue;
    }
    // A compute phase consumes every consecutive step of this phase on each tile. Idle compute
    // steps are skipped without doing anything.
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      const auto& steps = programs[tile].steps;
      for (; cursor[tile] < steps.size() && step_phase(steps[cursor[tile]]) == *phase; ++cursor[tile]) {
        const LoweredTileStep& step = steps[cursor[tile]];
        if (step.exchange() != nullptr) {
          return fault(*phase, static_cast<std::uint16_t>(tile), "an exchange step in a compute phase");
        }
        if (const auto* compute = step.compute()) {
          const auto tile_id = static_cast<std::uint16_t>(tile);
          // The writable set is the output tensor's allocations on this tile that are live in the
          // command's phase, which equals *phase here.
          allocated.live(tile_id, compute->command->output, compute->command->phase, writable);
          VORN_TRY_VOID(run_compute(tile_id, *compute->command, writable));
        }
      }
    }
  }
}

// memory(tile) may allocate the tile. A kernel's error text becomes the fault detail, tagged with
// the operation name.
Result<void> Machine::run_compute(std::uint16_t tile, const vorn_compiler::LoweredComputeCommand& command,
                                  std::span<const ByteRange> writable) {
  if (auto done = run_kernel(memory(tile), command, writable); !done) {
    return fault(command.phase, tile, std::move(done).error(), command.specialization.operation);
  }
  ++counts_.kernels_run;
  return {};
}

Result<void> Machine::run_exchange(std::uint64_t phase, std::uint64_t epoch,
                                   std::span<const std::vector<std::uint32_t>* const> rows) {
  const auto tile_count = static_cast<std::uint16_t>(tiles_.size());
  const auto physical = [&](std::uint16_t tile) { return topology_.logical_to_physical()[tile]; };
  std::vector<detail::TileTraffic> traffic(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    // Each row is decoded using its own tile's physical id.
    auto decoded = detail::read_traffic(*rows[tile], physical(tile));
    if (!decoded) return fault(phase, tile, fmt::format("epoch {}: {}", epoch, decoded.error()));
    traffic[tile] = std::move(*decoded);
  }

  // Every receive block takes the words its selected sender puts on the
  // fabric during the block's cycles; words nobody takes are lost.
  std::vector<Segment> segments;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    for (const detail::ReceiveBlock& receive : traffic[tile].receives) {
      // Physical ids beyond the map, and those mapped to -1, belong to no tile of the plan.
      const std::int32_t sender =
          receive.sender_physical < logical_of_physical_.size() ? logical_of_physical_[receive.sender_physical] : -1;
      if (sender < 0) {
        return fault(phase, tile,
                     fmt::format("a receive at cycle {} selects physical tile {}, which is no tile of the plan",
                                 receive.first_cycle, receive.sender_physical));
      }
      const auto source = static_cast<std::uint16_t>(sender);
      const std::int64_t mux = vorn_exchange::time_to_mux(receive.sender_physical, physical(tile));
      // first..last is the span of sender cycles the block listens to: a receive at 20 of 6 words
      // with mux 4 listens to cycles 16 to 21.
      const std::int64_t first = std::int64_t{receive.first_cycle} - mux;
      const std::int64_t last = first + receive.words;  // exclusive
      std::int64_t next = first;
      // The window must be covered without gaps. With sends of 4 words at 14 and 10 words at 18, a
      // window of 16..21 yields two segments: 2 words from base+8, then 4 words from the second
      // base landing at window+8.
      for (const detail::SendRun& send : traffic[source].sends) {
        const std::int64_t begin = std::max<std::int64_t>(next, send.first_cycle);
        const std::int64_t end = std::min<std::int64_t>(last, std::int64_t{send.first_cycle} + send.words);
        if (begin >= end) continue;
        // A send that overlaps the window but starts after next leaves a gap, so the scan stops
        // and the check below fails.
        if (begin != next) break;
        if (!reaches(send.direction, receive.sender_physical, physical(tile))) {
          return fault(phase, tile,
                       fmt::format("a receive at cycle {} listens to tile {}, whose send at cycle {} (direction {}) "
                                   "does not reach this tile",
                                   receive.first_cycle, source, send.first_cycle, send.direction));
        }
        const auto words = static_cast<std::uint32_t>(end - begin);
        // Addresses are kept in 64 bits so that contains() rejects overflow before they are
        // narrowed at the push below.
        const std::uint64_t source_address =
            send.base_address + 4 * static_cast<std::uint64_t>(begin - send.first_cycle);
        const std::uint64_t destination_address =
            receive.window_address + 4 * static_cast<std::uint64_t>(begin - first);
        if (!TileMemory::contains(source_address, 4ull * words)) {
          return fault(phase, source,
                       fmt::format("a send at cycle {} reads 0x{:x}..0x{:x}, outside the SRAM", send.first_cycle,
                                   source_address, source_address + 4ull * words));
        }
        if (!TileMemory::contains(destination_address, 4ull * words)) {
          return fault(phase, tile,
                       fmt::format("a receive at cycle {} writes 0x{:x}..0x{:x}, outside the SRAM", receive.first_cycle,
                                   destination_address, destination_address + 4ull * words));
        }
        segments.push_back({source, tile, static_cast<std::uint32_t>(source_address),
                            static_cast<std::uint32_t>(destination_address), words, begin, begin + mux});
        next = end;
        if (next == last) break;
      }
      if (next != last) {
        return fault(phase, tile,
                     fmt::format("a receive at cycle {} expects {} words from tile {} (leaving at cycles {}..{}), "
                                 "but none leaves at cycle {}",
                                 receive.first_cycle, receive.words, source, first, last - 1, next));
      }
    }
  }

  // Segments are applied one at a time in dependency order, so a relay forwards words that an
  // earlier segment in this epoch has already delivered.
  VORN_TRY(const std::vector<std::size_t> order, segment_order(phase, segments, tile_count));
  for (const std::size_t index : order) {
    const Segment& s = segments[index];
    TileMemory& from = memory(s.source_tile);
    TileMemory& to = memory(s.destination_tile);
    const std::size_t bytes = 4ull * s.words;
    // memmove, because source and destination may be the same tile with overlapping ranges. The
    // written marks travel with the data over the same byte count.
    std::memmove(to.bytes(s.destination_address), from.bytes(s.source_address), bytes);
    std::memmove(to.written(s.destination_address), from.written(s.source_address), bytes);
    counts_.words_moved += s.words;
  }
  ++counts_.exchange_epochs;
  return {};
}

}  // namespace vorn_emulator
