// Block sizes, task and key/value placement, and the per-tile memory layout of
// the flash-attention planner.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "planners/attention/attention_detail.hpp"
#include "planners/tile_data.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler::attention::detail {

namespace {

using vorn_support::checked_add;
using vorn_support::checked_align_up;
using vorn_support::checked_cast;
using vorn_support::checked_div_ceil;
using vorn_support::checked_mul;

std::unexpected<CompileError> allocation_overflow() { return memory_error("attention allocation overflow"); }

// a × b of byte counts, or the allocation overflow error.
Result<std::uint32_t> bytes_product(std::uint32_t a, std::uint32_t b) {
  const auto product = checked_mul<std::uint32_t>(a, b);
  if (!product) return allocation_overflow();
  return *product;
}

Result<std::uint32_t> bytes_sum(std::uint32_t a, std::uint32_t b) {
  const auto sum = checked_add<std::uint32_t>(a, b);
  if (!sum) return allocation_overflow();
  return *sum;
}

// The automatic query block height: the smallest height from min(6, length)
// upward whose blocks give every (batch, head) its own tiles.
std::optional<std::uint16_t> automatic_query_rows(std::uint16_t sequence_length, std::uint64_t head_count,
                                                  std::uint16_t tile_count) {
  const std::uint16_t first = std::min<std::uint16_t>(6, sequence_length);
  for (std::uint32_t rows = first; rows <= sequence_length; ++rows) {
    const std::uint64_t blocks = *checked_div_ceil<std::uint32_t>(sequence_length, rows);
    // head_count < 2^32 and blocks < 2^16: the product fits.
    if (head_count * blocks <= tile_count) return static_cast<std::uint16_t>(rows);
  }
  return std::nullopt;
}

// The tallest key block whose padded storage fits one exchange transfer,
// scanning upward from one row; 0 when not even one row fits.
std::uint16_t maximum_key_rows(std::uint16_t sequence_length, std::uint16_t padded_head_dimension) {
  std::uint16_t rows = 0;
  for (std::uint32_t height = 1; height <= sequence_length; ++height) {
    if (key_value_block_bytes(static_cast<std::uint16_t>(height), padded_head_dimension) >
        vorn_exchange::MAX_TRANSFER_BYTES)
      break;
    rows = static_cast<std::uint16_t>(height);
  }
  return rows;
}

// Byte sizes of one task's buffers.
struct TaskBytes {
  std::uint32_t query = 0;
  std::uint32_t accumulator = 0;
  // The score block holds what the query-key product writes (query rows x
  // key block columns) and, later in each pass, what the probability-value
  // product writes (query rows x padded head dimension): the larger of the
  // two.
  std::uint32_t scores = 0;
  std::uint32_t weights = 0;
  std::uint32_t output = 0;
};

Result<TaskBytes> task_bytes(const BlockSizes& sizes, std::uint16_t query_rows) {
  TaskBytes bytes;
  VORN_TRY(const std::uint32_t elements, bytes_product(sizes.head_dimension, query_rows));
  VORN_TRY(const std::uint32_t query_elements, bytes_product(sizes.padded_head_dimension, query_rows));
  VORN_TRY(bytes.query, bytes_product(query_elements, 2));
  VORN_TRY(const std::uint32_t accumulator_values, bytes_product(elements, 4));
  VORN_TRY(const std::uint32_t row_state, bytes_product(query_rows, 8));
  VORN_TRY(bytes.accumulator, bytes_sum(accumulator_values, row_state));
  VORN_TRY(const std::uint32_t score_elements, bytes_product(sizes.key_block_columns, query_rows));
  VORN_TRY(const std::uint32_t score_bytes, bytes_product(score_elements, 2));
  // The probabilities lie in the weights buffer at the scores' layout, with
  // each row's state after them.
  VORN_TRY(bytes.weights, bytes_sum(score_bytes, row_state));
  // The probability-value product writes query rows x padded head dimension
  // FP16 values, as many bytes as the query block holds.
  const std::uint32_t product_bytes = bytes.query;
  bytes.scores = std::max(score_bytes, product_bytes);
  VORN_TRY(bytes.output, bytes_product(elements, 2));
  return bytes;
}

}  // namespace

Result<BlockSizes> choose_block_sizes(const FlashAttentionConfig& config) {
  VORN_TRY_VOID(validate(config));
  BlockSizes sizes;
  sizes.head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  if (sizes.head_dimension % 2 != 0) return graph_error("FP16 attention finalization requires an even head dimension");

  const std::uint64_t head_count = std::uint64_t{config.batch_size} * config.attention_heads;
  std::uint16_t query_rows = config.query_block_rows;
  if (query_rows == 0) {
    const auto chosen = automatic_query_rows(config.sequence_length, head_count, config.tile_count);
    if (!chosen)
      return graph_error(fmt::format("attention needs at least {} tiles, one for each batch/head", head_count));
    query_rows = *chosen;
  }
  sizes.query_block_rows = std::min(query_rows, config.sequence_length);
  sizes.query_blocks = *checked_div_ceil<std::uint16_t>(config.sequence_length, sizes.query_block_rows);
  const std::uint64_t task_count = std::uint64_t{sizes.query_blocks} * head_count;
  if (config.tile_count < task_count) {
    return graph_error(
        fmt::format("attention needs {} query tasks but only {} tiles are available; increase query_block_rows",
                    task_count, config.tile_count));
  }

  // A head dimension whose padded width does not even fit 16 bits cannot fit
  // one key row into a transfer either.
  const auto padded = checked_align_up<std::uint32_t>(sizes.head_dimension, ROW_PADDING);
  const auto padded16 = padded ? checked_cast<std::uint16_t>(*padded) : std::nullopt;
  sizes.maximum_key_rows = padded16 ? maximum_key_rows(config.sequence_length, *padded16) : 0;
  if (sizes.maximum_key_rows == 0) return graph_error("one attention key row exceeds the exchange limit");
  sizes.padded_head_dimension = *padded16;

  const std::uint16_t key_rows = config.key_block_rows != 0
                                     ? config.key_block_rows
                                     : select_key_block_rows(config.sequence_length, sizes.maximum_key_rows);
  sizes.key_block_rows = std::min(key_rows, config.sequence_length);
  if (sizes.key_block_rows == 0 || sizes.key_block_rows > sizes.maximum_key_rows) {
    return graph_error(fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                                   sizes.maximum_key_rows, sizes.head_dimension));
  }
  sizes.key_blocks = *checked_div_ceil<std::uint16_t>(config.sequence_length, sizes.key_block_rows);
  // key_block_rows <= maximum_key_rows, which is far below 2^16 - 16.
  sizes.key_block_columns = *checked_align_up<std::uint16_t>(sizes.key_block_rows, ROW_PADDING);
  sizes.final_phase = std::uint64_t{sizes.key_blocks} * PHASES_PER_KEY_BLOCK + 1;
  return sizes;
}

namespace {

// Query tasks one per tile, in the order batch, head, query block, with their
// buffers packed from the data base of their tile. Fills the tasks, the data
// ends and the score sizes of `out`, the byte sizes of each task, and the task
// tiles of each (batch, head), in the order batch, then head.
Result<void> place_tasks(const FlashAttentionConfig& config, const BlockSizes& sizes, std::uint64_t& next_tensor,
                         Placement& out, std::vector<TaskBytes>& all_bytes,
                         std::vector<std::vector<std::uint16_t>>& head_tiles) {
  using vorn_package::VORN21_INTERLEAVED_MEMORY_BASE;
  using vorn_package::VORN21_INTERLEAVED_MEMORY_BYTES;
  std::vector<std::uint32_t>& cursors = out.data_ends;
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      std::vector<std::uint16_t>& tiles = head_tiles.emplace_back();
      for (std::uint32_t block = 0; block < sizes.query_blocks; ++block) {
        AttentionTaskPlacement task;
        task.batch = batch;
        task.head = head;
        // block × query_block_rows < sequence_length, so it fits 16 bits.
        task.query_row_start = static_cast<std::uint16_t>(block * sizes.query_block_rows);
        task.query_rows = std::min<std::uint16_t>(
            sizes.query_block_rows, static_cast<std::uint16_t>(config.sequence_length - task.query_row_start));
        const auto tile = checked_cast<std::uint16_t>(out.tasks.size());
        if (!tile) return graph_error("attention tile index overflow");
        task.tile = *tile;

        VORN_TRY(const TaskBytes bytes, task_bytes(sizes, task.query_rows));
        std::uint32_t& cursor = cursors.emplace_back(config.data_base);
        VORN_TRY(task.query_address, allocate(cursor, bytes.query, BUFFER_ALIGNMENT));
        VORN_TRY(task.accumulator_address, allocate(cursor, bytes.accumulator, BUFFER_ALIGNMENT));
        // Every task keeps its score block at the start of the interleaved region.
        task.scores_address = VORN21_INTERLEAVED_MEMORY_BASE;
        if (bytes.scores > VORN21_INTERLEAVED_MEMORY_BYTES) {
          return memory_error(fmt::format("attention score block for tile {} exceeds interleaved SRAM", task.tile));
        }
        VORN_TRY(task.weights_address, allocate(cursor, bytes.weights, BUFFER_ALIGNMENT));
        VORN_TRY(task.output_address, allocate(cursor, bytes.output, BUFFER_ALIGNMENT));
        task.query = fresh_tensor(next_tensor);
        task.accumulator = fresh_tensor(next_tensor);
        task.scores = fresh_tensor(next_tensor);
        task.weights = fresh_tensor(next_tensor);
        task.output = fresh_tensor(next_tensor);

        tiles.push_back(task.tile);
        out.tasks.push_back(task);
        all_bytes.push_back(bytes);
        out.scores_bytes.push_back(bytes.scores);
      }
    }
  }
  return {};
}

// Key/value blocks go round robin over the task tiles of their head, after
// the tasks' buffers.
Result<void> place_key_values(const FlashAttentionConfig& config, const BlockSizes& sizes,
                              const std::vector<std::vector<std::uint16_t>>& head_tiles, std::uint64_t& next_tensor,
                              Placement& out) {
  const std::uint32_t matrix_size = matrix_storage_bytes(sizes.key_block_columns, sizes.padded_head_dimension);
  std::size_t head_ordinal = 0;
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head, ++head_ordinal) {
      const std::vector<std::uint16_t>& tiles = head_tiles[head_ordinal];
      VORN_ASSERT(!tiles.empty(), "every head has at least one query task");
      for (std::uint32_t block = 0; block < sizes.key_blocks; ++block) {
        AttentionKeyValuePlacement kv;
        kv.batch = batch;
        kv.head = head;
        kv.key_row_start = static_cast<std::uint16_t>(block * sizes.key_block_rows);
        kv.key_rows = std::min<std::uint16_t>(sizes.key_block_rows,
                                              static_cast<std::uint16_t>(config.sequence_length - kv.key_row_start));
        kv.tile = tiles[block % tiles.size()];
        kv.matrix_size = matrix_size;
        std::uint32_t& cursor = out.data_ends[kv.tile];
        VORN_TRY(kv.key_address, allocate(cursor, matrix_size, BUFFER_ALIGNMENT));
        VORN_TRY(kv.value_address, allocate(cursor, matrix_size, BUFFER_ALIGNMENT));
        kv.key_tensor = fresh_tensor(next_tensor);
        kv.value_tensor = fresh_tensor(next_tensor);
        out.key_values.push_back(kv);
      }
    }
  }
  return {};
}

// The home allocations of every task and key/value block, and the SRAM
// peak of every tile (the interleaved score blocks not counted).
void record_allocations(const FlashAttentionConfig& config, const BlockSizes& sizes,
                        const std::vector<TaskBytes>& all_bytes, Placement& out) {
  const std::uint64_t final_phase = sizes.final_phase;
  out.allocations.reserve(out.tasks.size() * 5 + out.key_values.size() * 2);
  for (std::size_t i = 0; i < out.tasks.size(); ++i) {
    const AttentionTaskPlacement& task = out.tasks[i];
    const TaskBytes& bytes = all_bytes[i];
    out.allocations.push_back(home(task.query, task.tile, task.query_address, bytes.query, 0, final_phase));
    out.allocations.push_back(
        home(task.accumulator, task.tile, task.accumulator_address, bytes.accumulator, 0, final_phase));
    out.allocations.push_back(home(task.scores, task.tile, task.scores_address, bytes.scores, 0, final_phase));
    out.allocations.push_back(home(task.weights, task.tile, task.weights_address, bytes.weights, 0, final_phase));
    out.allocations.push_back(
        home(task.output, task.tile, task.output_address, bytes.output, final_phase - 1, final_phase));
  }
  for (const AttentionKeyValuePlacement& kv : out.key_values) {
    out.allocations.push_back(home(kv.key_tensor, kv.tile, kv.key_address, kv.matrix_size, 0, final_phase));
    out.allocations.push_back(home(kv.value_tensor, kv.tile, kv.value_address, kv.matrix_size, 0, final_phase));
  }
  for (std::size_t tile = 0; tile < out.data_ends.size(); ++tile) {
    if (out.data_ends[tile] > config.data_base) {
      out.peak_sram.emplace(static_cast<std::uint16_t>(tile), out.data_ends[tile] - config.data_base);
    }
  }
}

}  // namespace

Result<Placement> place(const FlashAttentionConfig& config, const BlockSizes& sizes) {
  Placement out;
  std::uint64_t next_tensor = 0;
  std::vector<TaskBytes> all_bytes;
  std::vector<std::vector<std::uint16_t>> head_tiles;
  VORN_TRY_VOID(place_tasks(config, sizes, next_tensor, out, all_bytes, head_tiles));
  VORN_TRY_VOID(place_key_values(config, sizes, head_tiles, next_tensor, out));
  VORN_TRY_VOID(check_tile_data(out.data_ends, config.data_base, config.data_limit, "attention data"));
  record_allocations(config, sizes, all_bytes, out);
  return out;
}

}  // namespace vorn_compiler::attention::detail
