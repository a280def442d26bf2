// The flash-attention planner: splits every (batch, head) pair of a blocked
// attention computation into query blocks, one task per tile, stripes the key
// and value blocks over the tiles of their head, and builds the schedule of
// exchange and kernel phases that streams every key block past every task.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_compiler::attention {

// What to plan. Every field is set by the caller; a block height of 0 asks the
// planner to choose it.
struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;
  // Rows of queries, keys and values per (batch, head).
  std::uint16_t sequence_length = 0;
  // Model width, split evenly over the heads.
  std::uint16_t hidden_size = 0;
  std::uint16_t attention_heads = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  // Tiles available, and the schedule's tile count.
  std::uint16_t tile_count = 0;
  // Each tile's data window [data_base, data_limit); allocations may reach the
  // limit but not pass it.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  bool operator==(const FlashAttentionConfig&) const = default;
};

// One query block of one (batch, head), with the five buffers of its task.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;
  TensorId query;
  TensorId accumulator;
  TensorId scores;
  TensorId weights;
  TensorId output;
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;
  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block (and its value block) of one (batch, head) on its owner tile.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor;
  TensorId value_tensor;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  // Bytes of the key block and, equally, of the value block.
  std::uint32_t matrix_size = 0;
  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;
  std::vector<AttentionKeyValuePlacement> key_values;
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;
  bool operator==(const FlashAttentionPlan&) const = default;
};

// Plans the whole computation: block sizes, placements, memory and phases.
[[nodiscard]] Result<FlashAttentionPlan> plan_flash_attention(FlashAttentionConfig config);

// The configuration's conditions one by one: batch_size, sequence_length,
// hidden_size and attention_heads at least 1, hidden_size a multiple of
// attention_heads, tile_count 1..1472, data_base aligned and below
// data_limit, data_limit inside tile SRAM. The first one broken is a
// CompileError::Graph with its field ("tile_count 2000 exceeds the board's
// 1472 tiles").
[[nodiscard]] Result<void> validate(const FlashAttentionConfig& config);

// Bytes of an FP16 matrix of `storage_rows` × `padded_dimension` elements.
// Saturates at 0xffffffff, which no tile can hold, instead of wrapping.
[[nodiscard]] std::uint32_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension) noexcept;

// Bytes of a key (or value) block of `rows` rows, padded to a multiple of 16.
[[nodiscard]] std::uint32_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension) noexcept;

// The key block height in 1..=maximum_rows that wastes the least padding over
// the whole sequence; among equal costs the tallest. `maximum_rows` must not be 0.
[[nodiscard]] std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

// Bump allocation: aligns `cursor` up, returns that address and moves the
// cursor past `size` bytes. Fails with "attention allocation overflow" when the
// address range would pass 2^32, and for a zero alignment; the cursor is then
// left unchanged.
[[nodiscard]] Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment);

// Returns TensorId(next) and advances the counter.
[[nodiscard]] TensorId fresh_tensor(std::uint64_t& next) noexcept;

// A home allocation with these fields.
[[nodiscard]] Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                              std::uint64_t live_from, std::uint64_t live_until);

// Field lists: the one place each record's fields are named, in order.

constexpr auto describe(std::type_identity<FlashAttentionConfig>) {
  using namespace vorn_support::describing;
  using C = FlashAttentionConfig;
  return record<C>("FlashAttentionConfig", member("batch_size", &C::batch_size),
                   member("sequence_length", &C::sequence_length), member("hidden_size", &C::hidden_size),
                   member("attention_heads", &C::attention_heads), member("query_block_rows", &C::query_block_rows),
                   member("key_block_rows", &C::key_block_rows), member("tile_count", &C::tile_count),
                   member("data_base", &C::data_base), member("data_limit", &C::data_limit));
}

constexpr auto describe(std::type_identity<AttentionTaskPlacement>) {
  using namespace vorn_support::describing;
  using T = AttentionTaskPlacement;
  return record<T>("AttentionTaskPlacement", member("batch", &T::batch), member("head", &T::head),
                   member("query_row_start", &T::query_row_start), member("query_rows", &T::query_rows),
                   member("tile", &T::tile), member("query", &T::query), member("accumulator", &T::accumulator),
                   member("scores", &T::scores), member("weights", &T::weights), member("output", &T::output),
                   member("query_address", &T::query_address), member("accumulator_address", &T::accumulator_address),
                   member("scores_address", &T::scores_address), member("weights_address", &T::weights_address),
                   member("output_address", &T::output_address));
}

constexpr auto describe(std::type_identity<AttentionKeyValuePlacement>) {
  using namespace vorn_support::describing;
  using K = AttentionKeyValuePlacement;
  return record<K>("AttentionKeyValuePlacement", member("batch", &K::batch), member("head", &K::head),
                   member("key_row_start", &K::key_row_start), member("key_rows", &K::key_rows),
                   member("tile", &K::tile), member("key_tensor", &K::key_tensor),
                   member("value_tensor", &K::value_tensor), member("key_address", &K::key_address),
                   member("value_address", &K::value_address), member("matrix_size", &K::matrix_size));
}

constexpr auto describe(std::type_identity<FlashAttentionPlan>) {
  using namespace vorn_support::describing;
  using P = FlashAttentionPlan;
  return record<P>("FlashAttentionPlan", member("schedule", &P::schedule), member("tasks", &P::tasks),
                   member("key_values", &P::key_values), member("head_dimension", &P::head_dimension),
                   member("padded_head_dimension", &P::padded_head_dimension),
                   member("query_block_rows", &P::query_block_rows), member("key_block_rows", &P::key_block_rows),
                   member("key_block_columns", &P::key_block_columns));
}

}  // namespace vorn_compiler::attention
