// Validation of a transformer configuration, one rule at a time in the order
// a user would fix them, and the geometry the stages derive from it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "planners/transformer/transformer_detail.hpp"
#include "vorn_package/memory_map.hpp"

namespace vorn_compiler::transformer {

namespace {

using vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
using vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
using vorn_package::VORN21_INTERLEAVED_MEMORY_BASE;
using vorn_package::VORN21_INTERLEAVED_MEMORY_BYTES;
using vorn_package::VORN21_SRAM_LIMIT;
using vorn_package::VORN21_TILE_COUNT;

// Bytes in one tile's exchange window; it limits what one exchange can bring to a tile.
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = VORN21_EXCHANGE_WINDOW_LIMIT - VORN21_EXCHANGE_WINDOW_BASE;
constexpr std::uint32_t INTERLEAVED_LIMIT = VORN21_INTERLEAVED_MEMORY_BASE + VORN21_INTERLEAVED_MEMORY_BYTES;

bool overlaps(std::uint32_t base, std::uint32_t limit, std::uint32_t other_base, std::uint32_t other_limit) {
  // Half-open ranges: a window that ends exactly where another starts does not overlap it.
  return base < other_limit && other_base < limit;
}

// Blocks of one attention group's key (or value) rows of one shard of `rows`
// rows, and of its query: every attention exchange brings at least one such
// shard, and the first also the task's query.
std::uint32_t group_shard_bytes(std::uint16_t group_blocks, std::uint32_t rows) {
  // Example: with 64-column blocks, a row is 256 bytes, so one row of a two-block group is 512
  // bytes.
  return group_blocks * rows * detail::BLOCK_ROW_BYTES;
}

}  // namespace

// Returns the first rule that fails as a field error. Later rules divide by values that earlier
// rules check, such as heads and head_size.
Result<void> validate(const TransformerConfig& config) {
  if (config.layers == 0) return field_error("layers", "layers must be at least 1");
  if (config.sequence == 0) return field_error("sequence", "sequence must be at least 1");
  if (config.hidden == 0 || config.hidden % BLOCK_COLUMNS != 0) {
    return field_error("hidden",
                       fmt::format("hidden {} is not a positive multiple of {} (the projections' column block)",
                                   config.hidden, BLOCK_COLUMNS));
  }
  if (config.heads == 0) return field_error("heads", "heads must be at least 1");
  if (config.hidden % config.heads != 0) {
    return field_error("hidden", fmt::format("hidden {} is not a multiple of heads {}", config.hidden, config.heads));
  }
  const std::uint16_t head_size = static_cast<std::uint16_t>(config.hidden / config.heads);
  // Example: hidden 768 and 12 heads give 64, which passes; hidden 384 and 3 heads give 128, a
  // multiple, which passes; hidden 192 and 4 heads give 48, which neither divides 64 nor is a
  // multiple of it, so it is rejected.
  if (BLOCK_COLUMNS % head_size != 0 && head_size % BLOCK_COLUMNS != 0) {
    return field_error("heads", fmt::format("head size {} (hidden {} / heads {}) must divide {} or be a multiple of it",
                                            head_size, config.hidden, config.heads, BLOCK_COLUMNS));
  }
  if (config.feed_forward == 0 || config.feed_forward % BLOCK_COLUMNS != 0) {
    return field_error("feed_forward",
                       fmt::format("feed_forward {} is not a positive multiple of {} (the projections' column block)",
                                   config.feed_forward, BLOCK_COLUMNS));
  }
  if (config.tile_count == 0) return field_error("tile_count", "tile_count must be at least 1");
  if (config.tile_count > VORN21_TILE_COUNT) {
    return field_error("tile_count",
                       fmt::format("tile_count {} exceeds the board's {} tiles", config.tile_count, VORN21_TILE_COUNT));
  }
  if (config.data_base % detail::BUFFER_ALIGNMENT != 0) {
    return field_error("data_base", fmt::format("data_base 0x{:x} is not a multiple of {}", config.data_base,
                                                detail::BUFFER_ALIGNMENT));
  }
  // The data window must be non-empty; the checks below keep it inside SRAM and clear of the
  // exchange window and the interleaved region.
  if (config.data_base >= config.data_limit) {
    return field_error("data_base", fmt::format("data_base 0x{:x} must lie below data_limit 0x{:x}", config.data_base,
                                                config.data_limit));
  }
  if (config.data_limit > VORN21_SRAM_LIMIT) {
    return field_error("data_limit", fmt::format("data_limit 0x{:x} passes the end of tile SRAM at 0x{:x}",
                                                 config.data_limit, VORN21_SRAM_LIMIT));
  }
  if (overlaps(config.data_base, config.data_limit, VORN21_EXCHANGE_WINDOW_BASE, VORN21_EXCHANGE_WINDOW_LIMIT)) {
    return field_error(
        "data_base",
        fmt::format("data window 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x}", config.data_base,
                    config.data_limit, VORN21_EXCHANGE_WINDOW_BASE, VORN21_EXCHANGE_WINDOW_LIMIT));
  }
  if (overlaps(config.data_base, config.data_limit, VORN21_INTERLEAVED_MEMORY_BASE, INTERLEAVED_LIMIT)) {
    return field_error(
        "data_base",
        fmt::format("data window 0x{:x}..0x{:x} overlaps the interleaved region 0x{:x}..0x{:x}", config.data_base,
                    config.data_limit, VORN21_INTERLEAVED_MEMORY_BASE, INTERLEAVED_LIMIT));
  }
  if (!std::isfinite(config.norm_epsilon) || config.norm_epsilon < 0.0f) {
    return field_error("norm_epsilon",
                       fmt::format("norm_epsilon {} must be finite and not negative", config.norm_epsilon));
  }
  // The gain and bias are hidden F32 values each. The product is taken in 32 bits so it cannot
  // wrap in the 16-bit field.
  if (config.norm_affine && std::uint32_t{config.hidden} * 2 * detail::F32_BYTES > EXCHANGE_WINDOW_BYTES) {
    return field_error("hidden",
                       fmt::format("hidden {} is too wide for a norm's gain and bias to reach a row tile in one "
                                   "exchange (at most {})",
                                   config.hidden, EXCHANGE_WINDOW_BYTES / (2 * detail::F32_BYTES)));
  }
  const std::uint16_t group_blocks = std::max<std::uint16_t>(1, head_size / BLOCK_COLUMNS);
  // The first attention exchange brings a task its query and one shard of
  // keys: both must fit the exchange window.
  const std::uint32_t row_block_limit = std::min<std::uint32_t>(
      detail::MAXIMUM_ROW_BLOCK, EXCHANGE_WINDOW_BYTES / (2 * group_shard_bytes(group_blocks, 1)));
  if (row_block_limit == 0) {
    return field_error("heads",
                       fmt::format("head size {} is too wide for one query row and one key row of a head to reach "
                                   "a tile in one exchange",
                                   head_size));
  }
  // A row_block of 0 always passes; geometry() then chooses the height itself.
  if (config.row_block > row_block_limit) {
    return field_error("row_block", fmt::format("row_block {} exceeds {}, the most rows whose blocks fit one exchange",
                                                config.row_block, row_block_limit));
  }
  return {};
}

namespace detail {

Result<Geometry> geometry(const TransformerConfig& config) {
  // Geometry is derived only from a configuration that passes every rule.
  if (auto valid = validate(config); !valid) return std::unexpected(valid.error());

  Geometry g;
  g.config = config;
  g.head_size = static_cast<std::uint16_t>(config.hidden / config.heads);
  g.column_blocks = static_cast<std::uint16_t>(config.hidden / BLOCK_COLUMNS);
  g.feed_forward_blocks = static_cast<std::uint16_t>(config.feed_forward / BLOCK_COLUMNS);
  // Example: head_size 32 gives 1 block of 2 heads; head_size 128 gives 2 blocks of 1 head. The
  // validated head size makes column_blocks divide exactly into groups.
  g.group_blocks = std::max<std::uint16_t>(1, g.head_size / BLOCK_COLUMNS);
  g.group_heads = std::max<std::uint16_t>(1, BLOCK_COLUMNS / g.head_size);
  g.groups = static_cast<std::uint16_t>(g.column_blocks / g.group_blocks);
  // Streamed weights are planned one layer per run; otherwise one run covers every layer.
  g.layers_per_run = config.stream_weights ? 1 : config.layers;

  const std::uint32_t sequence = config.sequence;
  // The same row limit validate() enforces, so a chosen height never exceeds what one exchange can
  // bring.
  const std::uint32_t limit =
      std::min<std::uint32_t>(MAXIMUM_ROW_BLOCK, EXCHANGE_WINDOW_BYTES / (2 * group_shard_bytes(g.group_blocks, 1)));
  // Score rows of one task: every head of its group over the whole sequence.
  const std::uint64_t score_row_bytes = std::uint64_t{g.group_heads} * sequence * F32_BYTES;

  std::uint32_t rows = config.row_block;
  std::uint32_t cap = limit;
  if (rows == 0) {
    // Enough shards that the widest product (q, k and v together, or the
    // first feed-forward product) fills the tiles in one wave, without
    // going below the usual shard height; at most as many rows as keep a
    // task's scores in the interleaved region when that is possible.
    const std::uint64_t widest = std::max<std::uint64_t>(3ULL * g.column_blocks, g.feed_forward_blocks);
    // Rows per shard such that shards × widest tasks reach the tile count. Example: sequence 128,
    // widest 48, 512 tiles → ceil(6144 / 512) = 12.
    const std::uint64_t filling = (sequence * widest + config.tile_count - 1) / config.tile_count;
    rows = static_cast<std::uint32_t>(std::max<std::uint64_t>(filling, PREFERRED_MINIMUM_ROWS));
    // When scores for at least 12 rows fit the interleaved region, the height is capped to keep
    // them there; otherwise the cap is unchanged and scores go to the data window.
    const std::uint64_t interleaved_rows = VORN21_INTERLEAVED_MEMORY_BYTES / score_row_bytes;
    if (interleaved_rows >= PREFERRED_MINIMUM_ROWS)
      cap = std::min<std::uint32_t>(cap, static_cast<std::uint32_t>(interleaved_rows));
    rows = std::min(rows, cap);
  }
  // Applies to a configured row_block too: a shard never has more rows than the sequence.
  rows = std::min(rows, sequence);

  std::uint32_t shards = (sequence + rows - 1) / rows;
  // Balanced shards of a chosen height keep at least the usual 12 rows where
  // the sequence and the height's limits allow it.
  if (config.row_block == 0 && sequence / shards < PREFERRED_MINIMUM_ROWS && sequence >= PREFERRED_MINIMUM_ROWS) {
    const std::uint32_t fewer = sequence / PREFERRED_MINIMUM_ROWS;
    if ((sequence + fewer - 1) / fewer <= cap) shards = fewer;
  }
  g.row_shards = static_cast<std::uint16_t>(shards);
  // Example: sequence 100 in 9 shards gives base 11 and one larger shard; shard 0 has 12 rows and
  // maximum_rows is 12.
  g.base_rows = static_cast<std::uint16_t>(sequence / g.row_shards);
  g.larger_shards = static_cast<std::uint16_t>(sequence % g.row_shards);
  g.maximum_rows = static_cast<std::uint16_t>(g.base_rows + (g.larger_shards > 0 ? 1 : 0));

  const std::uint64_t scores = score_row_bytes * g.maximum_rows;
  const std::uint64_t window = std::uint64_t{config.data_limit} - config.data_base;
  // Scores go to the interleaved region when the largest task's scores fit there; otherwise they
  // must fit the configured data window.
  g.scores_interleaved = scores <= VORN21_INTERLEAVED_MEMORY_BYTES;
  if (!g.scores_interleaved && scores > window) {
    return field_error(
        "sequence",
        fmt::format("sequence {} needs {} bytes of attention scores per task ({} heads of {} rows), "
                    "more than the data window 0x{:x}..0x{:x} holds; give a smaller row_block",
                    config.sequence, scores, g.group_heads, g.maximum_rows, config.data_base, config.data_limit));
  }
  // The value fits 32 bits, since it is at most the interleaved region's size or the data window's
  // size.
  g.scores_bytes = static_cast<std::uint32_t>(scores);
  return g;
}

}  // namespace detail

}  // namespace vorn_compiler::transformer
