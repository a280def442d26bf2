// The transformer planner's pieces: the geometry of a validated
// configuration, and the builder that appends phases, transfers, commands and
// allocations while it keeps every tile's memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_support/pair_table.hpp"

namespace vorn_compiler::transformer::detail {

inline constexpr std::uint32_t F32_BYTES = 4;
// Bytes of one row of a 64-column F32 block.
inline constexpr std::uint32_t BLOCK_ROW_BYTES = BLOCK_COLUMNS * F32_BYTES;
// Bytes of one 64 x 64 F32 weight block: one exchange transfer at most.
inline constexpr std::uint32_t WEIGHT_BLOCK_BYTES = BLOCK_COLUMNS * BLOCK_ROW_BYTES;
// Every buffer starts at a multiple of 32 bytes (the matrix kernels'
// alignment); staged blocks at a multiple of 16.
inline constexpr std::uint32_t BUFFER_ALIGNMENT = 32;
inline constexpr std::uint32_t STAGING_ALIGNMENT = 16;
// Rows of a row shard at most: its left block, a weight block and a bias
// block received in one round stay inside the 32 KiB exchange window.
inline constexpr std::uint16_t MAXIMUM_ROW_BLOCK = 60;
// Smallest row shard the planner chooses by itself (the matrix kernels' row
// shards elsewhere); a configured row block may be smaller.
inline constexpr std::uint16_t PREFERRED_MINIMUM_ROWS = 12;

// Everything the stages derive from a validated configuration.
struct Geometry {
  TransformerConfig config;
  std::uint16_t head_size = 0;      // hidden / heads
  std::uint16_t column_blocks = 0;  // hidden / 64
  std::uint16_t feed_forward_blocks = 0;
  std::uint16_t row_shards = 0;
  std::uint16_t base_rows = 0;      // rows of a small shard
  std::uint16_t larger_shards = 0;  // shards 0 .. larger_shards - 1 have base_rows + 1 rows
  std::uint16_t maximum_rows = 0;
  // Attention groups: consecutive column blocks holding whole heads (one
  // block of 64 / head_size heads, or head_size / 64 blocks of one head).
  std::uint16_t group_blocks = 0;
  std::uint16_t group_heads = 0;
  std::uint16_t groups = 0;
  std::uint32_t scores_bytes = 0;   // of the largest task
  bool scores_interleaved = false;  // in the interleaved region, else the data window
  std::uint16_t layers_per_run = 0;

  [[nodiscard]] std::uint16_t shard_rows(std::uint16_t shard) const noexcept {
    return static_cast<std::uint16_t>(base_rows + (shard < larger_shards ? 1 : 0));
  }
  [[nodiscard]] std::uint16_t shard_start(std::uint16_t shard) const noexcept {
    return static_cast<std::uint16_t>(shard * base_rows + (shard < larger_shards ? shard : larger_shards));
  }
  [[nodiscard]] bool large_shard(std::uint16_t shard) const noexcept {
    return larger_shards > 0 && shard < larger_shards;
  }
};

[[nodiscard]] Result<Geometry> geometry(const TransformerConfig& config);

// One buffer of one tile: its tensor, where it lies, and the allocation that
// records it (whose live range ends when the buffer is released).
struct Buffer {
  enum class Heap : std::uint8_t { None, Data, Interleaved };  // where place() put it; None for views
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t allocation = 0;  // index in the schedule's allocation list
  Heap heap = Heap::None;
};

// A tile's memory above its resident data: the buffers held now, by address.
// Buffers are placed at the lowest address that fits and released in phase
// order, so a released buffer's bytes are free for every later one.
struct TileHeap {
  std::uint32_t floor = 0;
  std::uint32_t limit = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> held;  // (address, end), ascending
  std::uint32_t high_water = 0;                               // highest end ever held

  [[nodiscard]] std::optional<std::uint32_t> place(std::uint32_t size, std::uint32_t alignment);
  void release(std::uint32_t address);
};

// Appends the schedule phase by phase.
class Builder {
 public:
  explicit Builder(const Geometry& geometry);

  // Where a tile's resident data ends: its buffers are placed above.
  void set_resident_end(std::uint16_t tile, std::uint32_t end);

  [[nodiscard]] TensorId fresh_tensor() noexcept { return TensorId{next_tensor_++}; }
  [[nodiscard]] std::uint64_t phase_count() const noexcept { return phases_.size(); }
  [[nodiscard]] std::uint16_t tile_count() const noexcept { return static_cast<std::uint16_t>(data_.size()); }

  // A Home allocation of `tensor` at a fixed place, live from now until
  // release(); for views into reserved or already placed buffers.
  Buffer fixed(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size);
  // A resident Home allocation live for the whole program.
  void resident(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size);
  // A buffer in the tile's data window (or its interleaved region), live
  // from now until release(); nothing when the tile has no room.
  [[nodiscard]] std::optional<Buffer> place(std::uint16_t tile, std::uint32_t size, bool interleaved = false);
  [[nodiscard]] std::optional<Buffer> place(TensorId tensor, std::uint16_t tile, std::uint32_t size,
                                            bool interleaved = false);
  // Ends a buffer's live range after the last phase appended so far and
  // gives its bytes back (views of fixed places only end their range).
  void release(const Buffer& buffer);
  // Takes back the buffer placed last, as if it had never been placed.
  void discard(const Buffer& buffer);

  // The exchange under construction. send() adds a transfer from `source`
  // to `destination` (none when they are the same tile) and its staging
  // buffer, live through the compute phase that follows; a tensor reaches a
  // tile once per exchange.
  // `expected` transfers are about to follow.
  void begin_exchange(std::size_t expected = 0);
  [[nodiscard]] Result<void> send(TensorId tensor, std::uint16_t source, std::uint16_t destination,
                                  std::uint32_t bytes);
  // Staging bytes still free on `tile` in the exchange under construction.
  [[nodiscard]] std::uint32_t staging_room(std::uint16_t tile) const;
  void end_exchange();

  // `expected` commands are about to follow.
  void begin_compute(std::size_t expected = 0);
  void command(KernelCommand command);
  void end_compute();

  void stage(StageKind kind, std::uint16_t layer, std::uint64_t first_phase);

  // How much has been appended so far.
  struct Mark {
    std::size_t phases = 0;
    std::size_t allocations = 0;
  };
  [[nodiscard]] Mark mark() const noexcept { return {phases_.size(), allocations_.size()}; }
  // Makes room for `repeats` more runs of what was appended since `since`:
  // every layer of a stack appends as many phases and buffers as the first,
  // so the lists grow once instead of doubling their way up (at model size
  // the buffer list alone is about a hundred megabytes).
  void reserve_repeats(const Mark& since, std::size_t repeats);

  // The finished schedule and stage list.
  [[nodiscard]] Schedule finish(std::vector<TransformerStage>& stages);

  [[nodiscard]] std::uint32_t free_bytes(std::uint16_t tile) const;

 private:
  const Geometry& geometry_;
  std::uint64_t next_tensor_ = 0;
  std::vector<Phase> phases_;
  std::vector<Allocation> allocations_;
  std::vector<TileHeap> data_;
  std::vector<TileHeap> interleaved_;
  std::vector<TransformerStage> stages_;
  // The exchange under construction: transfers, each destination's staging
  // cursor, and the (destination, tensor) pairs already sent.
  bool in_exchange_ = false;
  std::vector<Transfer> transfers_;
  std::vector<std::uint32_t> staging_cursor_;
  vorn_support::PairTable staged_;
  bool in_compute_ = false;
  std::vector<KernelCommand> commands_;
};

// Kernel commands of the stages; every one runs on the tile's six workers.
[[nodiscard]] KernelCommand kernel(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                                   std::string operation, std::vector<std::uint64_t> shape, std::string role,
                                   std::string label, std::uint16_t layer, std::vector<std::uint32_t> arguments = {},
                                   std::uint32_t alignment = 8);

}  // namespace vorn_compiler::transformer::detail
