// The builder of the transformer schedule: phases in order, each exchange's
// staging in the exchange window, and every tile's buffers with their live
// ranges.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "planners/kernel_workers.hpp"
#include "planners/transformer/transformer_detail.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_compiler::transformer::detail {

namespace {

using vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
using vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
using vorn_package::VORN21_INTERLEAVED_MEMORY_BASE;
using vorn_package::VORN21_INTERLEAVED_MEMORY_BYTES;

// Marks an open live range: an allocation keeps this value until release() replaces it, and
// release() asserts it is still there, so each buffer is released at most once.
constexpr std::uint64_t FOREVER = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// First fit. A candidate address starts at floor and walks the held list in ascending order. At
// each gap it is aligned up, and the block is taken when it ends at or before the next held
// buffer's start, or when no held buffer is left. Inserting before `next` keeps held sorted.
// Example: floor 0x100, held {(0x100,0x140),(0x200,0x280)}, size 0x40, alignment 32: 0x100 ends at
// 0x140, past 0x100, so the candidate moves to 0x140; it ends at 0x180, which is at most 0x200, so
// it lands at 0x140.
std::optional<std::uint32_t> TileHeap::place(std::uint32_t size, std::uint32_t alignment) {
  std::uint32_t candidate = floor;
  auto next = held.begin();
  for (;; ++next) {
    const auto address = vorn_support::checked_align_up(candidate, alignment);
    // The candidate only grows, so an alignment or end that overflows, or an end past limit, means
    // no later gap can fit either.
    if (!address) return std::nullopt;
    const auto end = vorn_support::checked_add(*address, size);
    if (!end || *end > limit) return std::nullopt;
    if (next == held.end() || *end <= next->first) {
      held.insert(next, {*address, *end});
      // finish() reports high_water as the tile's peak, so it counts the highest end ever placed,
      // not what is held now.
      high_water = std::max(high_water, *end);
      return *address;
    }
    // Skips past the held buffer that blocks the block; the candidate never moves down.
    candidate = std::max(candidate, next->second);
  }
}

void TileHeap::release(std::uint32_t address) {
  // Buffers are found by their start address alone; erasing keeps the remaining pairs in ascending
  // order.
  const auto found = std::ranges::find(held, address, &std::pair<std::uint32_t, std::uint32_t>::first);
  VORN_ASSERT(found != held.end(), "a released buffer is held");
  held.erase(found);
}

// Each tile gets a data heap spanning the configured data window and a heap over the interleaved
// region. The data heap's high_water starts at data_base, so finish() reports nothing for a tile
// that never placed anything there.
Builder::Builder(const Geometry& geometry) : geometry_(geometry) {
  data_.resize(geometry.config.tile_count);
  interleaved_.resize(geometry.config.tile_count);
  staging_cursor_.resize(geometry.config.tile_count);
  for (std::size_t tile = 0; tile < data_.size(); ++tile) {
    data_[tile].floor = geometry.config.data_base;
    data_[tile].limit = geometry.config.data_limit;
    data_[tile].high_water = geometry.config.data_base;
    interleaved_[tile].floor = VORN21_INTERLEAVED_MEMORY_BASE;
    interleaved_[tile].limit = VORN21_INTERLEAVED_MEMORY_BASE + VORN21_INTERLEAVED_MEMORY_BYTES;
  }
}

// Raises the floor so buffers land above the resident data. Setting high_water to `end` makes the
// resident bytes count toward the tile's reported peak. It must run before the tile holds any
// buffer.
void Builder::set_resident_end(std::uint16_t tile, std::uint32_t end) {
  VORN_ASSERT(data_[tile].held.empty(), "resident data is placed before any buffer");
  data_[tile].floor = end;
  data_[tile].high_water = end;
}

// live_from is the index the next appended phase will take. The returned Buffer's heap stays None,
// so release() only closes its range and gives no bytes back to a heap.
Buffer Builder::fixed(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  allocations_.push_back(Allocation{.tensor = tensor,
                                    .tile = tile,
                                    .address = address,
                                    .size = size,
                                    .live_from = phases_.size(),
                                    .live_until = FOREVER,
                                    .kind = AllocationKind{AllocationKind::Home{}}});
  return Buffer{tensor, tile, address, size, allocations_.size() - 1};
}

// Live from phase 0 with no Buffer returned, so nothing ever ends its range.
void Builder::resident(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  allocations_.push_back(Allocation{.tensor = tensor,
                                    .tile = tile,
                                    .address = address,
                                    .size = size,
                                    .live_from = 0,
                                    .live_until = FOREVER,
                                    .kind = AllocationKind{AllocationKind::Home{}}});
}

std::optional<Buffer> Builder::place(std::uint16_t tile, std::uint32_t size, bool interleaved) {
  return place(fresh_tensor(), tile, size, interleaved);
}

std::optional<Buffer> Builder::place(TensorId tensor, std::uint16_t tile, std::uint32_t size, bool interleaved) {
  TileHeap& heap = interleaved ? interleaved_[tile] : data_[tile];
  // The heap's place() returns nothing when the tile has no gap large enough below its limit; the
  // optional passes that on.
  const auto address = heap.place(size, BUFFER_ALIGNMENT);
  if (!address) return std::nullopt;
  // fixed() records the allocation; the heap tag set after it is what lets release() and discard()
  // return the bytes to the right heap.
  Buffer buffer = fixed(tensor, tile, *address, size);
  buffer.heap = interleaved ? Buffer::Heap::Interleaved : Buffer::Heap::Data;
  return buffer;
}

void Builder::release(const Buffer& buffer) {
  Allocation& allocation = allocations_[buffer.allocation];
  VORN_ASSERT(allocation.live_until == FOREVER, "a buffer is released once");
  // The range is never empty. Example: a buffer placed at phase count 5 and released before any
  // new phase is appended gets the range 5..6, not 5..5.
  allocation.live_until = std::max<std::uint64_t>(phases_.size(), allocation.live_from + 1);
  if (buffer.heap == Buffer::Heap::Data) data_[buffer.tile].release(buffer.address);
  if (buffer.heap == Buffer::Heap::Interleaved) interleaved_[buffer.tile].release(buffer.address);
}

void Builder::discard(const Buffer& buffer) {
  // Popping the list's tail keeps every other Buffer's allocation index valid, which only holds
  // when the discarded buffer is the last one.
  VORN_ASSERT(buffer.allocation + 1 == allocations_.size(), "only the buffer placed last is discarded");
  allocations_.pop_back();
  if (buffer.heap == Buffer::Heap::Data) data_[buffer.tile].release(buffer.address);
  if (buffer.heap == Buffer::Heap::Interleaved) interleaved_[buffer.tile].release(buffer.address);
}

// Each exchange restarts every tile's staging at the window base. Staging allocations live only
// through the compute phase that follows, so the window's bytes are reused.
void Builder::begin_exchange(std::size_t expected) {
  VORN_ASSERT(!in_exchange_ && !in_compute_, "one phase is built at a time");
  in_exchange_ = true;
  transfers_.clear();
  transfers_.reserve(expected);
  std::ranges::fill(staging_cursor_, VORN21_EXCHANGE_WINDOW_BASE);
  staged_ = vorn_support::PairTable(expected);
}

std::uint32_t Builder::staging_room(std::uint16_t tile) const {
  // Measured from the unaligned cursor, so the next send may get up to STAGING_ALIGNMENT - 1 bytes
  // fewer than this.
  return VORN21_EXCHANGE_WINDOW_LIMIT - staging_cursor_[tile];
}

Result<void> Builder::send(TensorId tensor, std::uint16_t source, std::uint16_t destination, std::uint32_t bytes) {
  VORN_ASSERT(in_exchange_, "transfers belong to an exchange");
  if (source == destination) return {};
  // A second send of the same tensor to the same destination in one exchange adds nothing and is
  // not an error.
  if (!staged_.insert(tensor.value, destination, 0).second) return {};
  std::uint32_t& cursor = staging_cursor_[destination];
  // Staged blocks pack upward from the destination's cursor, each at a multiple of 16 bytes.
  const auto address = vorn_support::checked_align_up(cursor, STAGING_ALIGNMENT);
  const auto end = address ? vorn_support::checked_add(*address, bytes) : std::nullopt;
  if (!end || *end > VORN21_EXCHANGE_WINDOW_LIMIT) {
    return memory_error(
        fmt::format("transformer exchange {} overfills the exchange window of tile {}: tensor {} "
                    "({} bytes) at 0x{:x}",
                    phases_.size(), destination, tensor.value, bytes, cursor));
  }
  cursor = *end;
  transfers_.push_back(
      Transfer{.source_tile = source, .destination_tile = destination, .tensor = tensor, .bytes = bytes});
  // The transfer list becomes the phase at this index when end_exchange() appends it. Ending at
  // phase + 2 covers the following compute phase. Example: with 7 phases so far, staging lives
  // over phases 7..9.
  const std::uint64_t phase = phases_.size();
  allocations_.push_back(Allocation{.tensor = tensor,
                                    .tile = destination,
                                    .address = *address,
                                    .size = bytes,
                                    .live_from = phase,
                                    .live_until = phase + 2,
                                    .kind = AllocationKind{AllocationKind::ExchangeStaging{phase}}});
  return {};
}

void Builder::end_exchange() {
  VORN_ASSERT(in_exchange_, "an exchange was begun");
  in_exchange_ = false;
  // An exchange that moves nothing is left out: the compute phase after it
  // reads only what its tiles hold.
  if (transfers_.empty()) return;
  phases_.push_back(Phase{Phase::Exchange{std::move(transfers_)}});
  // Assigning an empty vector gives the moved-from member a defined state before the next
  // begin_exchange().
  transfers_ = {};
}

void Builder::begin_compute(std::size_t expected) {
  VORN_ASSERT(!in_exchange_ && !in_compute_, "one phase is built at a time");
  in_compute_ = true;
  commands_.clear();
  commands_.reserve(expected);
}

void Builder::command(KernelCommand command) {
  VORN_ASSERT(in_compute_, "commands belong to a compute phase");
  commands_.push_back(std::move(command));
}

void Builder::end_compute() {
  VORN_ASSERT(in_compute_, "a compute phase was begun");
  in_compute_ = false;
  // A compute phase with no commands is not appended, so it takes no phase index.
  if (commands_.empty()) return;
  // The op id is the phase's own index in the list.
  const OpId op{phases_.size()};
  phases_.push_back(Phase{Phase::Compute{op, std::move(commands_)}});
  commands_ = {};
}

void Builder::stage(StageKind kind, std::uint16_t layer, std::uint64_t first_phase) {
  // Records phases first_phase .. end as one stage; nothing is recorded when no phase was appended
  // since first_phase.
  if (phases_.size() == first_phase) return;
  stages_.push_back(TransformerStage{
      .kind = kind, .layer = layer, .first_phase = first_phase, .phase_count = phases_.size() - first_phase});
}

void Builder::reserve_repeats(const Mark& since, std::size_t repeats) {
  // Reserves now + (now - then) × repeats. Example: 100 phases at the mark, 140 now, 3 repeats →
  // 260. If the product overflows it counts as 0, and if the sum overflows only the current size
  // is reserved.
  const auto room = [&](std::size_t now, std::size_t then) {
    return vorn_support::checked_add(now, vorn_support::checked_mul(now - then, repeats).value_or(0)).value_or(now);
  };
  phases_.reserve(room(phases_.size(), since.phases));
  allocations_.reserve(room(allocations_.size(), since.allocations));
}

std::uint32_t Builder::free_bytes(std::uint16_t tile) const {
  const TileHeap& heap = data_[tile];
  std::uint32_t used = 0;
  // Counts only held bytes. Alignment padding and scattered gaps count as free, so a buffer of
  // this size may still fail to place.
  for (const auto& [address, end] : heap.held) used += end - address;
  return heap.limit - heap.floor - used;
}

Schedule Builder::finish(std::vector<TransformerStage>& stages) {
  Schedule schedule;
  schedule.tile_count = geometry_.config.tile_count;
  for (std::uint16_t tile = 0; tile < data_.size(); ++tile) {
    // The peak is measured from data_base, so resident data set by set_resident_end() is included
    // in it.
    if (data_[tile].high_water > geometry_.config.data_base) {
      schedule.peak_sram.emplace(tile, data_[tile].high_water - geometry_.config.data_base);
    }
  }
  // The builder's lists are moved out; the builder holds no schedule afterwards.
  schedule.phases = std::move(phases_);
  schedule.allocations = std::move(allocations_);
  stages = std::move(stages_);
  return schedule;
}

KernelCommand kernel(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs, std::string operation,
                     std::vector<std::uint64_t> shape, std::string role, std::string label, std::uint16_t layer,
                     std::vector<std::uint32_t> arguments, std::uint32_t alignment) {
  // Every command gets KERNEL_WORKERS workers; the layer is written as its decimal text in the
  // metadata.
  return KernelCommand{
      .tile = tile,
      .output = output,
      .inputs = std::move(inputs),
      .arguments = std::move(arguments),
      .specialization = SpecializationKey{.operation = std::move(operation),
                                          .shape = std::move(shape),
                                          .worker_count = KERNEL_WORKERS,
                                          .role = std::move(role),
                                          .alignment = alignment},
      .metadata = TextMap{{"label", label}, {"layer", fmt::format("{}", layer)}},
  };
}

}  // namespace vorn_compiler::transformer::detail
