// The flash-attention planner's entry point, its supporting operations and the
// debug forms of its records.
#include "vorn_compiler/planners/attention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "planners/attention/attention_detail.hpp"
#include "planners/tile_data.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler::attention {

namespace {

// Whether [a_begin, a_end) and [b_begin, b_end) share a byte.
constexpr bool ranges_overlap(std::uint64_t a_begin, std::uint64_t a_end, std::uint64_t b_begin,
                              std::uint64_t b_end) noexcept {
  // The ranges are half-open, so ranges that only touch, such as [0,4) and [4,8), do not count as
  // overlapping.
  return a_begin < b_end && b_begin < a_end;
}

// A data window placed over the score block or the staging buffers would have
// the kernels and the exchange overwrite live data: refuse such a plan.
Result<void> check_reserved_regions(const FlashAttentionConfig& config, const detail::Placement& placement,
                                    const std::vector<Allocation>& staging) {
  // For each tile, this records the highest address+size among that tile's staging allocations,
  // summed in 64 bits so the sum cannot wrap. A tile with no staging keeps 0. Every staging tile
  // index must be below data_ends.size().
  std::vector<std::uint64_t> staging_ends(placement.data_ends.size(), 0);
  for (const Allocation& region : staging) {
    std::uint64_t& end = staging_ends[region.tile];
    end = std::max<std::uint64_t>(end, std::uint64_t{region.address} + region.size);
  }
  for (std::size_t tile = 0; tile < placement.data_ends.size(); ++tile) {
    const std::uint32_t data_end = placement.data_ends[tile];
    // A tile whose data end does not pass data_base holds no data that could collide with
    // anything.
    if (data_end <= config.data_base) continue;
    const std::uint64_t scores_begin = vorn_package::VORN21_INTERLEAVED_MEMORY_BASE;
    // Every tile's score block starts at the interleaved base and spans that tile's own
    // scores_bytes, so the test is done per tile.
    if (ranges_overlap(config.data_base, data_end, scores_begin, scores_begin + placement.scores_bytes[tile])) {
      return memory_error(
          fmt::format("attention data of tile {} at 0x{:x}..0x{:x} overlaps its interleaved score block", tile,
                      config.data_base, data_end));
    }
    const std::uint64_t staging_begin = vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
    // Staging is treated as one span from the window base up to the highest end, which covers any
    // gaps between buffers. A tile whose staging ends at or below the window base is skipped.
    if (staging_ends[tile] > staging_begin &&
        ranges_overlap(config.data_base, data_end, staging_begin, staging_ends[tile])) {
      return memory_error(
          fmt::format("attention data of tile {} at 0x{:x}..0x{:x} overlaps its exchange staging buffers", tile,
                      config.data_base, data_end));
    }
  }
  return {};
}

}  // namespace

Result<void> validate(const FlashAttentionConfig& config) {
  // The four sizes are checked in this order, and the first zero one is reported under its own
  // field name. Checking attention_heads here also keeps the modulo below from dividing by zero.
  for (const auto& [name, value] :
       {std::pair{"batch_size", config.batch_size}, std::pair{"sequence_length", config.sequence_length},
        std::pair{"hidden_size", config.hidden_size}, std::pair{"attention_heads", config.attention_heads}}) {
    if (value == 0) return field_error(name, fmt::format("{} must be at least 1", name));
  }
  if (config.hidden_size % config.attention_heads != 0) {
    return field_error("hidden_size", fmt::format("hidden_size {} is not a multiple of attention_heads {}",
                                                  config.hidden_size, config.attention_heads));
  }
  // A valid tile_count lies in the range 1 to VORN21_TILE_COUNT inclusive.
  if (config.tile_count == 0) return field_error("tile_count", "tile_count must be at least 1");
  if (config.tile_count > vorn_package::VORN21_TILE_COUNT) {
    return field_error("tile_count", fmt::format("tile_count {} exceeds the board's {} tiles", config.tile_count,
                                                 vorn_package::VORN21_TILE_COUNT));
  }
  if (config.data_base % detail::BUFFER_ALIGNMENT != 0) {
    return field_error("data_base", fmt::format("data_base {:#x} is not a multiple of {}", config.data_base,
                                                detail::BUFFER_ALIGNMENT));
  }
  // Equal values are refused as well, because the data window [data_base, data_limit) must not be
  // empty.
  if (config.data_base >= config.data_limit) {
    return field_error("data_base", fmt::format("data_base {:#x} must lie below data_limit {:#x}", config.data_base,
                                                config.data_limit));
  }
  if (config.data_limit > vorn_package::VORN21_SRAM_LIMIT) {
    return field_error("data_limit", fmt::format("data_limit {:#x} passes the end of tile SRAM at {:#x}",
                                                 config.data_limit, vorn_package::VORN21_SRAM_LIMIT));
  }
  return {};
}

std::uint32_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension) noexcept {
  // Each element takes two bytes. The product is formed in 64 bits, so even 65535 × 65535 × 2 =
  // 8,589,672,450 cannot wrap, and any result above 2^32-1 is clamped to that maximum.
  const std::uint64_t bytes = std::uint64_t{storage_rows} * padded_dimension * 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension) noexcept {
  // Rows above 65520 round up past 16 bits; their storage is computed in 64
  // bits all the same.
  const std::uint64_t padded_rows =
      (std::uint64_t{rows} + detail::ROW_PADDING - 1) / detail::ROW_PADDING * detail::ROW_PADDING;
  const std::uint64_t bytes = padded_rows * padded_dimension * 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
  VORN_ASSERT(maximum_rows != 0, "maximum key rows is non-zero");
  // Candidates compare member by member in declaration order: lowest padded_cost first, then
  // lowest total, then lowest shortfall. The last key breaks ties in favour of the taller block.
  struct Key {
    std::uint64_t padded_cost;
    std::uint64_t total;
    std::uint16_t shortfall;
    auto operator<=>(const Key&) const = default;
  };
  std::uint16_t best_rows = 0;
  Key best{};
  // The counter is 32-bit, so when maximum_rows is 65535 the loop ends instead of wrapping back to
  // zero.
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const std::uint64_t blocks = (std::uint64_t{sequence_length} + rows - 1) / rows;
    const std::uint64_t padded =
        (std::uint64_t{rows} + detail::ROW_PADDING - 1) / detail::ROW_PADDING * detail::ROW_PADDING;
    const std::uint64_t total = padded * blocks;
    // padded_cost adds one ROW_PADDING per block to the padded total, so more blocks cost more
    // even at equal padding. Write P for ROW_PADDING and take sequence_length 2P. Then rows = P
    // gives 2 blocks, a total of 2P and a cost of 4P, while rows = 2P gives 1 block, a total of 2P
    // and a cost of 3P, so the single block wins.
    const Key key{total + detail::ROW_PADDING * blocks, total, static_cast<std::uint16_t>(maximum_rows - rows)};
    // best_rows == 0 marks the first candidate, which is always accepted because rows starts at 1.
    if (best_rows == 0 || key < best) {
      best = key;
      best_rows = static_cast<std::uint16_t>(rows);
    }
  }
  return best_rows;
}

Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
  // A zero alignment is refused before bump sees it. An empty result from bump, which receives
  // cursor by reference, becomes the overflow error.
  if (alignment == 0) return memory_error("attention allocation alignment must not be zero");
  const auto address = bump(cursor, size, alignment);
  if (!address) return memory_error("attention allocation overflow");
  return *address;
}

TensorId fresh_tensor(std::uint64_t& next) noexcept {
  // Returns the counter's value from before the increment, so successive calls yield consecutive
  // ids.
  const TensorId id{next};
  ++next;
  return id;
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::uint64_t live_from,
                std::uint64_t live_until) {
  // Kind Home marks a tensor's resident buffer, as opposed to the per-phase exchange staging that
  // formats as ExchangeStaging.
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind{AllocationKind::Home{}}};
}

Result<FlashAttentionPlan> plan_flash_attention(FlashAttentionConfig config) {
  // The steps must run in this order. Block sizes feed placement, and placement's data ends and
  // score sizes feed both the passes and the overlap check. The overlap check also needs the
  // staging allocations that the passes produce. Any failure returns its error and no plan.
  VORN_TRY(const detail::BlockSizes sizes, detail::choose_block_sizes(config));
  VORN_TRY(detail::Placement placement, detail::place(config, sizes));
  detail::Passes passes = detail::build_passes(config, sizes, placement);
  VORN_TRY_VOID(check_reserved_regions(config, placement, passes.staging));

  FlashAttentionPlan plan;
  plan.schedule.phases = std::move(passes.phases);
  plan.schedule.allocations = std::move(placement.allocations);
  // In the allocation list, the home allocations from placement come first and the staging
  // allocations from the passes follow them.
  plan.schedule.allocations.insert(plan.schedule.allocations.end(), passes.staging.begin(), passes.staging.end());
  plan.schedule.tile_count = config.tile_count;
  // The rest of the plan's block sizes are taken from the same BlockSizes value that built the
  // placement and passes, which keeps them consistent. schedule.layouts is not set here.
  plan.schedule.peak_sram = std::move(placement.peak_sram);
  plan.tasks = std::move(placement.tasks);
  plan.key_values = std::move(placement.key_values);
  plan.head_dimension = sizes.head_dimension;
  plan.padded_head_dimension = sizes.padded_head_dimension;
  plan.query_block_rows = sizes.query_block_rows;
  plan.key_block_rows = sizes.key_block_rows;
  plan.key_block_columns = sizes.key_block_columns;
  return plan;
}

}  // namespace vorn_compiler::attention
