/*
 * Plans a blocked matrix product spread over tiles. validate derives the block grid, the row
 * shards and the byte sizes, and rejects configurations that overflow or do not fit memory.
 * place_blocks then gives every left, right and output block a home on a tile, and schedule_waves
 * computes the output blocks in waves of at most one block per tile. In each wave, every inner
 * block gets an exchange that stages the needed left and right blocks in the exchange window,
 * followed by a matrix phase that accumulates into interleaved memory. Each accumulator is then
 * moved to its home in transfer-sized chunks and stored by copy commands. Phase ids equal
 * positions in the schedule's phase list, and tensor ids run in consecutive ranges.
 */
#include "vorn_compiler/planners/gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "planners/gemm/gemm_preconditions.hpp"
#include "planners/gemm/tagged_gemm.hpp"
#include "planners/kernel_workers.hpp"
#include "planners/tile_data.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_ir/kernels.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler {

namespace {

using vorn_support::checked_add;
using vorn_support::checked_cast;
using vorn_support::checked_mul;

using vorn_exchange::MAX_TRANSFER_BYTES;
// Received blocks are staged from the start of the exchange window.
constexpr std::uint32_t left_exchange_address = vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
// Received blocks must lie inside the exchange window.
constexpr std::uint32_t exchange_window_limit = vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
// Accumulators live in interleaved memory.
constexpr std::uint32_t output_address = vorn_package::VORN21_INTERLEAVED_MEMORY_BASE;
constexpr std::uint32_t output_limit =
    vorn_package::VORN21_INTERLEAVED_MEMORY_BASE + vorn_package::VORN21_INTERLEAVED_MEMORY_BYTES;
// End phase of allocations that last for the rest of the schedule, such as every home block.
constexpr std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();

// The validated block geometry of one product.
struct GemmGeometry {
  std::uint16_t column_grid = 0;
  std::uint16_t inner_grid = 0;
  // Row shards: rows divided by row_block_dimension and rounded up, so a partial last block still
  // gets a shard.
  std::uint16_t row_grid = 0;
  // Rows are split as evenly as possible: the first larger_row_shards shards get base_rows + 1
  // rows and the rest get base_rows.
  std::uint16_t base_rows = 0;
  std::uint16_t larger_row_shards = 0;
  std::uint16_t maximum_rows = 0;
  // One output block per (row shard, column block) pair.
  std::uint64_t output_block_count = 0;
  std::uint32_t element_bytes = 0;
  // Bytes of one right block (inner_block_dimension x block_dimension elements); validate requires
  // it to fit one exchange transfer.
  std::uint32_t block_bytes = 0;
  // Sizes of the tallest left block and of the tallest accumulator, both using maximum_rows.
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  // Right blocks are staged directly after the largest left block in the exchange window.
  std::uint32_t right_exchange_address = 0;
  // Counts of left and right blocks, which are also the sizes of their tensor id ranges.
  std::uint64_t left_count = 0;
  std::uint64_t right_count = 0;
  // Tensor id ranges follow one another: left ids start at 0 and right ids at left_count, output
  // homes at output_tensor_base and accumulators at scratch_tensor_base; two evacuation chunk ids
  // per output block start at evacuation_tensor_base.
  std::uint64_t output_tensor_base = 0;
  std::uint64_t scratch_tensor_base = 0;
  std::uint64_t evacuation_tensor_base = 0;

  // Rows of row shard `r`; never more than `rows`, so it fits 16 bits.
  [[nodiscard]] std::uint16_t shard_rows(std::uint16_t r) const noexcept {
    // For example, 103 rows in 4 shards gives base_rows 25 and larger_row_shards 3, so the shards
    // have 26, 26, 26 and 25 rows.
    return r < larger_row_shards ? static_cast<std::uint16_t>(base_rows + 1U) : base_rows;
  }
  // First row of row shard `r`; below `rows`, so it fits 16 bits.
  [[nodiscard]] std::uint16_t shard_start(std::uint16_t r) const noexcept {
    // Each earlier shard contributes base_rows, plus one more for each earlier larger shard; with
    // the numbers above the starts are 0, 26, 52 and 78, and the last shard ends at row 103.
    const std::uint32_t start = std::uint32_t{r} * base_rows + std::min(r, larger_row_shards);
    return static_cast<std::uint16_t>(start);
  }
};

// rows x width x element bytes of a block whose largest size was validated
// without overflow, so the product cannot wrap.
[[nodiscard]] std::uint32_t block_size(std::uint32_t rows, std::uint32_t width, std::uint32_t element_bytes) noexcept {
  return rows * width * element_bytes;
}

[[nodiscard]] std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

// Derives the geometry or returns the first error. The later steps multiply its sizes without
// checks, so every bound they rely on is established here.
Result<GemmGeometry> validate(const BlockedGemmConfig& config) {
  // Each condition on the fields on its own, before anything divides by them.
  VORN_TRY_VOID(gemm_detail::check_product(config, {"rows", "inner_dimension", "columns"}));
  VORN_TRY_VOID(gemm_detail::check_row_block(config, "rows"));

  GemmGeometry g;
  g.column_grid = static_cast<std::uint16_t>(config.columns / config.block_dimension);
  g.inner_grid = static_cast<std::uint16_t>(config.inner_dimension / config.inner_block_dimension);
  // Ceiling division: 103 rows with row_block_dimension 32 give 3 + 1 = 4 shards.
  g.row_grid = static_cast<std::uint16_t>(config.rows / config.row_block_dimension +
                                          (config.rows % config.row_block_dimension != 0 ? 1 : 0));
  // With 4 shards, 103 / 4 = 25 and 103 % 4 = 3, matching the shard_rows example.
  g.base_rows = static_cast<std::uint16_t>(config.rows / g.row_grid);
  g.larger_row_shards = static_cast<std::uint16_t>(config.rows % g.row_grid);
  VORN_ASSERT(g.base_rows >= gemm_detail::fewest_shard_rows,
              "check_row_block keeps every row shard at 12 rows or more");
  g.maximum_rows = g.larger_row_shards > 0 ? static_cast<std::uint16_t>(g.base_rows + 1U) : g.base_rows;
  g.output_block_count = std::uint64_t{g.column_grid} * g.row_grid;
  g.element_bytes = config.data_type.element_bytes();

  // Checked product inner_block_dimension x block_dimension x element_bytes; any step that wraps
  // becomes a memory error.
  const auto block_bytes =
      checked_mul<std::uint32_t>(config.inner_block_dimension, config.block_dimension).and_then([&](std::uint32_t v) {
        return checked_mul(v, g.element_bytes);
      });
  if (!block_bytes) return memory_error("GEMM block size overflow");
  g.block_bytes = *block_bytes;
  // A right block is always sent whole in one transfer, so its size is limited here.
  if (g.block_bytes > MAX_TRANSFER_BYTES) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.block_bytes));
  }

  const auto max_left_bytes =
      checked_mul<std::uint32_t>(g.maximum_rows, config.inner_block_dimension).and_then([&](std::uint32_t v) {
        return checked_mul(v, g.element_bytes);
      });
  if (!max_left_bytes) return memory_error("GEMM left block size overflow");
  g.max_left_bytes = *max_left_bytes;
  const auto max_output_bytes =
      checked_mul<std::uint32_t>(g.maximum_rows, config.block_dimension).and_then([&](std::uint32_t v) {
        return checked_mul(v, g.element_bytes);
      });
  if (!max_output_bytes) return memory_error("GEMM output block size overflow");
  g.max_output_bytes = *max_output_bytes;

  // The checked end of one tallest left block plus one right block past data_base; it is used only
  // for the fit test below.
  const auto tile_data_end = checked_add(config.data_base, g.max_left_bytes).and_then([&](std::uint32_t v) {
    return checked_add(v, g.block_bytes);
  });
  if (!tile_data_end) return memory_error("GEMM per-tile data address overflow");
  const auto output_end = checked_add(output_address, g.max_output_bytes);
  if (!output_end) return memory_error("GEMM output address overflow");

  // The fit requires three things: the tile data start must be aligned, that estimate must end
  // within data_limit and the largest accumulator within interleaved memory, and the two ranges
  // must not overlap, with data lying wholly above or wholly below the accumulator.
  const bool fits = config.data_base % gemm_detail::matrix_alignment == 0 && *tile_data_end <= config.data_limit &&
                    *output_end <= output_limit &&
                    (config.data_base >= *output_end || *tile_data_end <= output_address);
  if (!fits) return memory_error("GEMM operands do not fit their required VORN21 memory elements");

  // The accumulator bound keeps the largest left block far below 2^32.
  const auto right_exchange_address = checked_add(left_exchange_address, g.max_left_bytes);
  if (!right_exchange_address) return memory_error("GEMM left block size overflow");
  g.right_exchange_address = *right_exchange_address;

  // Products and sums of 16-bit counts: far below 2^64.
  g.left_count = std::uint64_t{g.row_grid} * g.inner_grid;
  g.right_count = std::uint64_t{g.inner_grid} * g.column_grid;
  // The output homes come right after the right blocks, then one accumulator id and two evacuation
  // ids per output block.
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
  g.evacuation_tensor_base = g.scratch_tensor_base + g.output_block_count;
  return g;
}

// Places every left, right and output block on its tile, packed from
// `data_base` in placement order, and checks that each tile's data fits.
Result<void> place_blocks(const BlockedGemmConfig& config, const GemmGeometry& g, BlockedGemmPlan& plan) {
  const std::uint64_t tiles = config.tile_count;
  std::vector<std::uint32_t> data_cursors(config.tile_count, config.data_base);
  std::vector<Allocation>& allocations = plan.schedule.allocations;

  // Puts a block on tile tile_index modulo tile_count, at that tile's cursor, and advances the
  // cursor by size. It records a Home allocation that is live from phase 0 for the whole schedule.
  const auto place = [&](std::uint64_t tensor, std::uint64_t tile_index, std::uint32_t size,
                         BlockPlacement placement) -> Result<BlockPlacement> {
    const auto tile = checked_cast<std::uint16_t>(tile_index % tiles);
    if (!tile) return graph_error("GEMM tile index overflow");
    const auto address = bump(data_cursors[*tile], size);
    if (!address) return memory_error("GEMM data address overflow");
    placement.tensor = TensorId{tensor};
    placement.tile = *tile;
    placement.address = *address;
    allocations.push_back(Allocation{placement.tensor, placement.tile, placement.address, size, 0, forever,
                                     AllocationKind{AllocationKind::Home{}}});
    return placement;
  };

  plan.left.reserve(g.left_count);
  plan.right.reserve(g.right_count);
  plan.output.reserve(g.output_block_count);
  allocations.reserve(g.left_count + g.right_count + g.output_block_count);

  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    for (std::uint16_t k = 0; k < g.inner_grid; ++k) {
      // Left blocks are numbered row-major over (row shard, inner block). With 3 inner blocks,
      // block (2, 1) gets id 7 and is placed on tile 7 modulo tile_count.
      const std::uint64_t index = std::uint64_t{r} * g.inner_grid + k;
      const std::uint16_t rows = g.shard_rows(r);
      BlockPlacement block{};
      block.block_row = r;
      block.block_column = k;
      block.row_start = g.shard_start(r);
      block.rows = rows;
      block.column_start = static_cast<std::uint16_t>(k * config.inner_block_dimension);  // below inner_dimension
      block.columns = config.inner_block_dimension;
      VORN_TRY(BlockPlacement placed,
               place(index, index, block_size(rows, config.inner_block_dimension, g.element_bytes), block));
      plan.left.push_back(placed);
    }
  }
  // Right ids continue after the left ones, and so does the round-robin over tiles, because each
  // right block's tile index equals its id.
  for (std::uint16_t k = 0; k < g.inner_grid; ++k) {
    for (std::uint16_t c = 0; c < g.column_grid; ++c) {
      const std::uint64_t index = std::uint64_t{k} * g.column_grid + c;
      BlockPlacement block{};
      block.block_row = k;
      block.block_column = c;
      block.row_start = static_cast<std::uint16_t>(k * config.inner_block_dimension);  // below inner_dimension
      block.rows = config.inner_block_dimension;
      block.column_start = static_cast<std::uint16_t>(c * config.block_dimension);  // below columns
      block.columns = config.block_dimension;
      VORN_TRY(BlockPlacement placed, place(g.left_count + index, g.left_count + index, g.block_bytes, block));
      plan.right.push_back(placed);
    }
  }
  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    for (std::uint16_t c = 0; c < g.column_grid; ++c) {
      const std::uint64_t index = std::uint64_t{r} * g.column_grid + c;
      const std::uint16_t rows = g.shard_rows(r);
      BlockPlacement block{};
      block.block_row = r;
      block.block_column = c;
      block.row_start = g.shard_start(r);
      block.rows = rows;
      block.column_start = static_cast<std::uint16_t>(c * config.block_dimension);  // below columns
      block.columns = config.block_dimension;
      // Output block i has its home on tile (i + 1) modulo tile_count, but a wave computes block
      // first + i on tile i. When there is more than one tile, each home therefore differs from
      // the tile that computes the block, and the evacuation must send it.
      VORN_TRY(BlockPlacement placed, place(g.output_tensor_base + index, index + 1,
                                            block_size(rows, config.block_dimension, g.element_bytes), block));
      plan.output.push_back(placed);
    }
  }

  // The final cursors, one past each tile's last placed block, are checked against data_limit and
  // against the exchange window.
  VORN_TRY_VOID(check_tile_data(data_cursors, config.data_base, config.data_limit, "GEMM resident data"));
  return check_clear_of_exchange_window(data_cursors, config.data_base, "GEMM resident data");
}

// One piece of a finished output block on its way to the block's home.
struct EvacuationChunk {
  // Index into plan.output of the block that the chunk belongs to.
  std::size_t output_index = 0;
  TensorId tensor;
  // First row of the chunk relative to the block's first row.
  std::uint16_t row_offset = 0;
  std::uint16_t rows = 0;
  std::uint32_t bytes = 0;
};

// The parts of a block's matrix commands that every round of a wave shares:
// the command without its per-round fields, and the decimal metadata values.
struct MatrixTemplate {
  // Holds the tile, the accumulator output, the shape, the worker count and the alignment; inputs,
  // operation, role and metadata are set for each round by matrix_command.
  KernelCommand command;
  std::string block_dimension;
  std::string inner_block_dimension;
  std::string output_block_column;
  std::string output_block_row;
  std::string output_bytes;
  std::string row_start;
  std::string rows;
  std::string wave;
};

// start_wave builds this once per block and wave, so each round only adds its round-dependent
// fields and formats one number.
MatrixTemplate matrix_command_template(const BlockedGemmConfig& config, const GemmGeometry& g, std::uint16_t tile,
                                       std::uint64_t wave, std::uint64_t output_index, const BlockPlacement& block) {
  MatrixTemplate shared;
  KernelCommand& command = shared.command;
  command.tile = tile;
  // The output is the block's accumulator tensor, not its home tensor.
  command.output = TensorId{g.scratch_tensor_base + output_index};
  command.specialization.shape = {block.rows, config.inner_block_dimension, config.block_dimension};
  command.specialization.worker_count = KERNEL_WORKERS;
  command.specialization.alignment = gemm_detail::matrix_alignment;
  shared.block_dimension = decimal(config.block_dimension);
  shared.inner_block_dimension = decimal(config.inner_block_dimension);
  shared.output_block_column = decimal(block.block_column);
  shared.output_block_row = decimal(block.block_row);
  shared.output_bytes = decimal(block_size(block.rows, config.block_dimension, g.element_bytes));
  shared.row_start = decimal(block.row_start);
  shared.rows = decimal(block.rows);
  shared.wave = decimal(wave);
  return shared;
}

// The entries of a command's metadata, added in key order so that the map is
// packed without sorting. The layer entry of a tagged plan sorts right after
// the label, the last key before it in every command.
template <std::size_t Capacity>
class MetadataEntries {
 public:
  void add(std::string_view key, std::string_view value) {
    VORN_ASSERT(count_ < Capacity, "a GEMM command has room for every metadata entry");
    entries_[count_++] = {key, value};
  }
  // The layer entry is added only for tagged plans.
  void add_label(std::string_view label, const GemmCommandTag* tag) {
    add("label", label);
    if (tag != nullptr) add("layer", tag->layer);
  }
  [[nodiscard]] TextMap map() const { return TextMap(std::span(entries_.data(), count_)); }

 private:
  std::array<TextMap::value_type, Capacity> entries_{};
  std::size_t count_ = 0;
};

// What every command label of the plan starts with.
[[nodiscard]] std::string_view label_prefix(const GemmCommandTag* tag) noexcept {
  // Untagged plans have an empty prefix.
  return tag != nullptr ? std::string_view(tag->label_prefix) : std::string_view();
}

// The matrix command of round `k` for the block of `shared`.
KernelCommand matrix_command(const MatrixTemplate& shared, const GemmGeometry& g, const BlockPlacement& block,
                             std::uint16_t k, const std::string& operation, const std::string& role,
                             const GemmCommandTag* tag) {
  // For block (2, 3) in round k = 1, with 4 inner blocks and 5 column blocks, the left id is 2*4+1
  // = 9 and the right id is left_count + 1*5+3 = left_count + 8.
  const std::uint64_t left_index = std::uint64_t{block.block_row} * g.inner_grid + k;
  const std::uint64_t right_index = std::uint64_t{k} * g.column_grid + block.block_column;
  KernelCommand command = shared.command;
  command.inputs = {TensorId{left_index}, TensorId{g.left_count + right_index}};
  command.specialization.operation = operation;
  command.specialization.role = role;
  const fmt::format_int inner_block(k);
  fmt::memory_buffer label;
  if (tag != nullptr) label.append(tag->label_prefix);
  fmt::format_to(std::back_inserter(label), "GEMM block ({}, {}) inner block {}", block.block_row, block.block_column,
                 k);
  // Eleven entries are the ten written below plus the layer entry of a tagged plan.
  MetadataEntries<11> entries;
  entries.add("block_dimension", shared.block_dimension);
  entries.add("inner_block", {inner_block.data(), inner_block.size()});
  entries.add("inner_block_dimension", shared.inner_block_dimension);
  entries.add_label({label.data(), label.size()}, tag);
  entries.add("output_block_column", shared.output_block_column);
  entries.add("output_block_row", shared.output_block_row);
  entries.add("output_bytes", shared.output_bytes);
  entries.add("row_start", shared.row_start);
  entries.add("rows", shared.rows);
  entries.add("wave", shared.wave);
  command.metadata = entries.map();
  return command;
}

// Builds the copy command that stores one evacuated chunk on the block's home tile; its single
// shape value is the chunk size in 8-byte units.
Result<KernelCommand> copy_command(std::uint64_t wave, const BlockPlacement& block, const EvacuationChunk& chunk,
                                   const GemmCommandTag* tag) {
  const std::uint32_t units = chunk.bytes / 8;
  const auto shape = checked_cast<std::uint64_t>(units);
  if (!shape) return graph_error("GEMM output copy size overflow");
  const std::uint32_t row_end = std::uint32_t{chunk.row_offset} + chunk.rows;
  KernelCommand command;
  command.tile = block.tile;
  command.output = chunk.tensor;
  // The command reads and writes the chunk's own tensor; append_evacuation gives that tensor a
  // staged allocation and a home allocation on the home tile that are both live in the copy phase.
  command.inputs = {chunk.tensor, chunk.tensor};
  const KernelSpec& copy = kernel({.family = KernelFamily::Copy});
  command.specialization.operation = copy.name;
  command.specialization.shape = {*shape};
  auto arguments = kernel_arguments(copy, command.specialization.shape);
  VORN_ASSERT(arguments.has_value(), "a copy of a 32-bit byte count has 32-bit arguments");
  command.arguments = std::move(*arguments);
  command.specialization.worker_count = KERNEL_WORKERS;
  command.specialization.role = fmt::format("output-wave-{}-rows-{}..{}", wave, chunk.row_offset, row_end);
  command.specialization.alignment = 8;
  const std::string label = fmt::format("{}store GEMM block ({}, {}) rows {}..{}", label_prefix(tag), block.block_row,
                                        block.block_column, chunk.row_offset, row_end);
  const std::string bytes = decimal(chunk.bytes);
  const std::string output_block_column = decimal(block.block_column);
  const std::string output_block_row = decimal(block.block_row);
  // The absolute first row of the chunk within the whole output matrix.
  const std::string row_start = decimal(std::uint32_t{block.row_start} + chunk.row_offset);
  const std::string rows = decimal(chunk.rows);
  const std::string wave_text = decimal(wave);
  // Eight entries are the seven written below plus the layer entry of a tagged plan.
  MetadataEntries<8> entries;
  entries.add("bytes", bytes);
  entries.add_label(label, tag);
  entries.add("output_block_column", output_block_column);
  entries.add("output_block_row", output_block_row);
  entries.add("row_start", row_start);
  entries.add("rows", rows);
  entries.add("wave", wave_text);
  command.metadata = entries.map();
  return command;
}

// The output blocks one wave computes: plan.output[first .. first + size),
// block first + i on tile i.
struct Wave {
  // Wave number, which appears in metadata and roles.
  std::size_t index = 0;
  std::size_t first = 0;
  std::size_t size = 0;
  // Phase id of the wave's first exchange, which is where its accumulators start to live.
  std::uint64_t start_phase = 0;
};

// The shared parts of each block's matrix commands, and the accumulator of
// every block of the wave, live over all its rounds and the evacuation.
Result<void> start_wave(const BlockedGemmConfig& config, const GemmGeometry& g, const Wave& wave, BlockedGemmPlan& plan,
                        std::vector<MatrixTemplate>& templates) {
  // templates[i] belongs to wave tile i, the index that append_round later uses.
  templates.clear();
  for (std::size_t wave_tile = 0; wave_tile < wave.size; ++wave_tile) {
    const auto tile = checked_cast<std::uint16_t>(wave_tile);
    if (!tile) return graph_error("GEMM wave tile overflow");
    const BlockPlacement& block = plan.output[wave.first + wave_tile];
    templates.push_back(matrix_command_template(config, g, *tile, wave.index, wave.first + wave_tile, block));
    // Each wave tile holds one accumulator at output_address. With 3 inner blocks and start_phase
    // 20, the rounds use phases 20 to 25, the evacuation uses 26 and the copy uses 27, so the
    // allocation spans 20 to 27 and ends with the copy phase, the last one that can read it.
    plan.schedule.allocations.push_back(
        Allocation{TensorId{g.scratch_tensor_base + wave.first + wave_tile}, *tile, output_address,
                   block_size(block.rows, config.block_dimension, g.element_bytes), wave.start_phase,
                   wave.start_phase + 2 * std::uint64_t{g.inner_grid} + 1, AllocationKind{AllocationKind::Home{}}});
  }
  return {};
}

// Round k of a wave: the exchange that brings each block's left and right
// inner blocks to its tile, then the matrix commands.
Result<void> append_round(const BlockedGemmConfig& config, const GemmGeometry& g, const Wave& wave, std::uint16_t k,
                          const std::string (&operations)[2][2], const std::vector<MatrixTemplate>& templates,
                          const GemmCommandTag* tag, BlockedGemmPlan& plan) {
  std::vector<Phase>& phases = plan.schedule.phases;
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  // The phase about to be appended; its id is its position in the list.
  const std::uint64_t exchange_phase = phases.size();
  const AllocationKind staging{AllocationKind::ExchangeStaging{exchange_phase}};
  std::vector<Transfer> transfers;
  transfers.reserve(2 * wave.size);
  for (std::size_t wave_tile = 0; wave_tile < wave.size; ++wave_tile) {
    const auto destination_tile = static_cast<std::uint16_t>(wave_tile);  // checked by start_wave
    const BlockPlacement& block = plan.output[wave.first + wave_tile];
    const BlockPlacement& left = plan.left[std::size_t{block.block_row} * g.inner_grid + k];
    // A left block already on the computing tile is read in place, and nothing is sent for it.
    if (left.tile != destination_tile) {
      const std::uint32_t bytes = block_size(left.rows, config.inner_block_dimension, g.element_bytes);
      // Left blocks are checked here because validate limits only the right-block size.
      if (bytes > MAX_TRANSFER_BYTES) {
        return graph_error(fmt::format("GEMM left block ({}, {}) of {} bytes exceeds one exchange transfer of {} bytes",
                                       left.block_row, left.block_column, bytes, MAX_TRANSFER_BYTES));
      }
      transfers.push_back(Transfer{left.tile, destination_tile, left.tensor, bytes});
      // Every destination stages its left block at the window base on its own tile. The staging
      // lasts from the exchange to the matrix phase that reads it.
      allocations.push_back(Allocation{left.tensor, destination_tile, left_exchange_address, bytes, exchange_phase,
                                       exchange_phase + 1, staging});
    }
    const BlockPlacement& right = plan.right[std::size_t{k} * g.column_grid + block.block_column];
    if (right.tile != destination_tile) {
      // The right block is staged after the largest left block, so it must still end inside the
      // window.
      const std::uint64_t staged_end = g.right_exchange_address + std::uint64_t{g.block_bytes};
      if (staged_end > exchange_window_limit) {
        return memory_error(fmt::format(
            "GEMM right block ({}, {}) staged at 0x{:x}..0x{:x} passes the end of the exchange window at 0x{:x}",
            right.block_row, right.block_column, g.right_exchange_address, staged_end, exchange_window_limit));
      }
      transfers.push_back(Transfer{right.tile, destination_tile, right.tensor, g.block_bytes});
      allocations.push_back(Allocation{right.tensor, destination_tile, g.right_exchange_address, g.block_bytes,
                                       exchange_phase, exchange_phase + 1, staging});
    }
  }
  phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});

  const std::uint64_t gemm_phase = phases.size();
  const std::string role = fmt::format("inner-block-{}", k);
  std::vector<KernelCommand> commands;
  commands.reserve(wave.size);
  for (std::size_t wave_tile = 0; wave_tile < wave.size; ++wave_tile) {
    const BlockPlacement& block = plan.output[wave.first + wave_tile];
    // Round 0 uses the non-accumulating kernel to start each sum. Blocks taller than base_rows use
    // the Large variant: in the 103-row example, the 26-row shards use Large and the 25-row shard
    // uses Small.
    const std::string& operation = operations[k == 0 ? 0 : 1][block.rows == g.base_rows ? 0 : 1];
    commands.push_back(matrix_command(templates[wave_tile], g, block, k, operation, role, tag));
  }
  phases.push_back(Phase{Phase::Compute{OpId{gemm_phase}, std::move(commands)}});
  return {};
}

// The end of a wave: every accumulator travels to its block's home in at most
// two transfer-sized chunks, then one copy command per chunk stores it.
Result<void> append_evacuation(const BlockedGemmConfig& config, const GemmGeometry& g, const Wave& wave,
                               std::uint16_t max_transfer_rows, const GemmCommandTag* tag, BlockedGemmPlan& plan,
                               std::vector<EvacuationChunk>& chunks) {
  std::vector<Phase>& phases = plan.schedule.phases;
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  // Ids of the evacuation exchange and, one later, of the copy phase.
  const std::uint64_t evacuation_phase = phases.size();
  const AllocationKind staging{AllocationKind::ExchangeStaging{evacuation_phase}};
  const AllocationKind home{AllocationKind::Home{}};
  std::vector<Transfer> transfers;
  transfers.reserve(2 * wave.size);
  chunks.clear();
  for (std::size_t wave_tile = 0; wave_tile < wave.size; ++wave_tile) {
    const auto source_tile = static_cast<std::uint16_t>(wave_tile);  // checked by start_wave
    const std::size_t output_index = wave.first + wave_tile;
    const BlockPlacement& block = plan.output[output_index];
    std::uint64_t chunk_index = 0;
    // Rows are cut into chunks of up to max_transfer_rows. With a limit of 20, a 26-row block
    // yields rows 0 to 20 and then 20 to 26.
    for (std::uint16_t row_offset = 0; row_offset < block.rows; ++chunk_index) {
      // An accumulator holds at most twice what one transfer carries.
      VORN_ASSERT(chunk_index < 2, "an output block needs at most two evacuation chunks");
      const auto rows = std::min<std::uint16_t>(max_transfer_rows, static_cast<std::uint16_t>(block.rows - row_offset));
      // Rows are stored contiguously at block_dimension elements each, so a row offset maps
      // directly to a byte offset.
      const std::uint32_t byte_offset = block_size(row_offset, config.block_dimension, g.element_bytes);
      const std::uint32_t bytes = block_size(rows, config.block_dimension, g.element_bytes);
      // Two ids are reserved for each output block: block 5's second chunk gets
      // evacuation_tensor_base + 11.
      const TensorId tensor{g.evacuation_tensor_base + 2 * output_index + chunk_index};
      // Offsets stay inside a validated accumulator and a validated block.
      if (block.tile == source_tile) {
        // Already on its home tile (a one-tile plan): nothing is sent, and
        // the copy reads the chunk where it lies in the accumulator.
        allocations.push_back(Allocation{tensor, source_tile, output_address + byte_offset, bytes, evacuation_phase,
                                         evacuation_phase + 1, staging});
      } else {
        // The chunk's slice of the accumulator on the computing tile; it is needed only by this
        // exchange.
        allocations.push_back(Allocation{tensor, source_tile, output_address + byte_offset, bytes, evacuation_phase,
                                         evacuation_phase, home});
        // The chunk arrives in the home tile's exchange window, at the same offset it had in the
        // accumulator, and stays there until the copy phase reads it.
        allocations.push_back(Allocation{tensor, block.tile, left_exchange_address + byte_offset, bytes,
                                         evacuation_phase, evacuation_phase + 1, staging});
        transfers.push_back(Transfer{source_tile, block.tile, tensor, bytes});
      }
      // The chunk's final place inside the block's home from the copy phase onward.
      allocations.push_back(
          Allocation{tensor, block.tile, block.address + byte_offset, bytes, evacuation_phase + 1, forever, home});
      chunks.push_back(EvacuationChunk{output_index, tensor, row_offset, rows, bytes});
      row_offset = static_cast<std::uint16_t>(row_offset + rows);
    }
  }
  phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});

  // The copy phase follows the evacuation exchange directly, with one copy command for each chunk
  // gathered above.
  const std::uint64_t copy_phase = phases.size();
  std::vector<KernelCommand> commands;
  commands.reserve(chunks.size());
  for (const EvacuationChunk& chunk : chunks) {
    VORN_TRY(KernelCommand command, copy_command(wave.index, plan.output[chunk.output_index], chunk, tag));
    commands.push_back(std::move(command));
  }
  phases.push_back(Phase{Phase::Compute{OpId{copy_phase}, std::move(commands)}});
  return {};
}

// Appends the phases of every wave: one exchange and one compute phase per
// inner block, then the evacuation exchange and the copy phase.
Result<void> schedule_waves(const BlockedGemmConfig& config, const GemmGeometry& g, const GemmCommandTag* tag,
                            BlockedGemmPlan& plan, std::vector<GemmWavePhases>& wave_phases) {
  const std::size_t tiles = config.tile_count;
  const std::size_t output_count = plan.output.size();
  // Ceiling division: 10 output blocks on 4 tiles give 3 waves, of sizes 4, 4 and 2, starting at
  // blocks 0, 4 and 8.
  const std::size_t output_waves = output_count / tiles + (output_count % tiles != 0 ? 1 : 0);
  // Two phases per round plus the evacuation exchange and the copy phase.
  const std::size_t phases_per_wave = 2 * std::size_t{g.inner_grid} + 2;
  plan.schedule.phases.reserve(output_waves * phases_per_wave);
  // At most: an accumulator and two staging buffers per round for every
  // block, and three allocations for each of its at most two chunks.
  plan.schedule.allocations.reserve(plan.schedule.allocations.size() +
                                    output_count * (7 + 2 * std::size_t{g.inner_grid}));

  // [accumulate][taller shard]: round 0 starts every sum, later rounds add.
  const auto operation = [&](bool accumulate, BlockHeight rows) {
    return std::string(kernel({.family = KernelFamily::MatrixProduct,
                               .element = config.data_type.kernel_element(),
                               .accumulate = accumulate,
                               .rows = rows})
                           .name);
  };
  const std::string operations[2][2] = {
      {operation(false, BlockHeight::Small), operation(false, BlockHeight::Large)},
      {operation(true, BlockHeight::Small), operation(true, BlockHeight::Large)},
  };

  // The number of full output rows that one transfer can carry. It is at least 1, because validate
  // fits a whole inner_block_dimension x block_dimension block into one transfer.
  const auto max_transfer_rows =
      checked_cast<std::uint16_t>(MAX_TRANSFER_BYTES / (std::uint32_t{config.block_dimension} * g.element_bytes));
  if (!max_transfer_rows) return graph_error("GEMM evacuation row limit overflow");
  VORN_ASSERT(*max_transfer_rows > 0, "a validated column block always fits one transfer row");

  std::vector<EvacuationChunk> chunks;
  std::vector<MatrixTemplate> templates;
  for (std::size_t w = 0; w < output_waves; ++w) {
    // The last wave takes only the blocks that remain, and it starts at the current end of the
    // phase list.
    const Wave wave{w, w * tiles, std::min(tiles, output_count - w * tiles), plan.schedule.phases.size()};
    VORN_TRY_VOID(start_wave(config, g, wave, plan, templates));
    // first_round is the first round's exchange phase, and last_round ends up as the last round's
    // matrix phase.
    GemmWavePhases phases{.first_round = plan.schedule.phases.size()};
    for (std::uint16_t k = 0; k < g.inner_grid; ++k) {
      VORN_TRY_VOID(append_round(config, g, wave, k, operations, templates, tag, plan));
      phases.last_round = plan.schedule.phases.size() - 1;
    }
    phases.evacuation = plan.schedule.phases.size();
    VORN_TRY_VOID(append_evacuation(config, g, wave, *max_transfer_rows, tag, plan, chunks));
    // The copy phase is the last one appended for the wave.
    phases.copy = plan.schedule.phases.size() - 1;
    wave_phases.push_back(phases);
  }
  return {};
}

}  // namespace

// Plans the product, tagging every command with `tag` when there is one.
Result<LayerGemmPlan> plan_layer_gemm(const BlockedGemmConfig& config, const GemmCommandTag* tag) {
  // The steps depend on one another in this order: the geometry comes first, placement fills
  // plan.left, plan.right and plan.output, and the waves read those placements.
  VORN_TRY(const GemmGeometry geometry, validate(config));
  LayerGemmPlan planned;
  BlockedGemmPlan& plan = planned.plan;
  plan.schedule.tile_count = config.tile_count;
  VORN_TRY_VOID(place_blocks(config, geometry, plan));
  VORN_TRY_VOID(schedule_waves(config, geometry, tag, plan, planned.waves));
  return planned;
}

// The untagged form of plan_layer_gemm, which keeps only the plan and drops the per-wave phase
// indices.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  VORN_TRY(LayerGemmPlan planned, plan_layer_gemm(config, nullptr));
  return std::move(planned.plan);
}

}  // namespace vorn_compiler
