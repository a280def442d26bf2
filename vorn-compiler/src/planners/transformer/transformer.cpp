// plan_transformer: resident placement of the row shards' buffers and the
// weights, then every layer's stages in order.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <numeric>
#include <optional>

#include "planners/transformer/transformer_detail.hpp"
#include "vorn_ir/kernels.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler::transformer {

// Maps each stage kind to the label used for it; the switch has no default, so a compiler can warn
// when a new kind is added without a name here.
std::string_view stage_name(StageKind kind) noexcept {
  switch (kind) {
    case StageKind::LayerNorm: return "layer norm";
    case StageKind::Projection: return "projection";
    case StageKind::Attention: return "attention";
    case StageKind::Residual: return "residual";
  }
  // Reached only for a value outside the listed enumerators, for example one cast from an
  // out-of-range integer.
  return "?";
}

namespace detail {

namespace {

using vorn_compiler::BlockHeight;
using vorn_compiler::KernelElement;
using vorn_compiler::KernelFamily;
using vorn_compiler::KernelVariant;
using vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
using vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;

// Size of the per-tile window that received blocks are staged in; product pairing, attention
// batching and residual batching all divide it to decide how many blocks one exchange may bring to
// a tile.
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = VORN21_EXCHANGE_WINDOW_LIMIT - VORN21_EXCHANGE_WINDOW_BASE;
// A bias block is a single row of one column block, so it takes exactly one row's bytes.
constexpr std::uint32_t BIAS_BLOCK_BYTES = BLOCK_ROW_BYTES;

// A shard's activation on its row tile: the whole buffer (what the layer
// norms read and write) and a view of each 64-column block (what the
// products read and the residual additions write).
struct RowValue {
  // Fixed buffer spanning all column blocks of the shard, addressed by the layer norm kernels as
  // one rows-by-hidden value.
  Buffer whole;
  // One view per column block over the same memory as `whole`, each with its own tensor id, so
  // products and residual additions can name a single block.
  std::vector<Buffer> blocks;
};

// A block that lies on a tile, read where it lies or sent from there.
struct Source {
  // Identifier the exchange sends or a kernel reads.
  TensorId tensor;
  std::uint16_t tile = 0;
};

// Keeps only the tensor and tile, which is all a product needs to fetch a left block wherever it
// lies.
Source source_of(const Buffer& buffer) { return {buffer.tensor, buffer.tile}; }

// The name of the kernel of `variant`, from the kernel table.
std::string kernel_name(const KernelVariant& variant) { return std::string{vorn_compiler::kernel(variant).name}; }

// The F32 matrix kernel of one round: the first inner block starts every
// sum at +0, later ones add to it; the height names the shard's rows.
std::string gemm_operation(bool first, bool large) {
  // Only the accumulate flag and the row height vary between rounds; all other kernel selectors
  // are fixed to the F32 matrix product.
  return kernel_name({.family = KernelFamily::MatrixProduct,
                      .element = KernelElement::F32,
                      .accumulate = !first,
                      .rows = large ? BlockHeight::Large : BlockHeight::Small});
}

// A worker split's arguments ([rows, rows / 6, rows mod 6]) from the table.
std::vector<std::uint32_t> worker_split(KernelFamily family, std::vector<std::uint64_t> shape) {
  // Looks up the family's default kernel and asks the table to turn the shape into argument words.
  const auto arguments = vorn_compiler::kernel_arguments(vorn_compiler::kernel({.family = family}), shape);
  // The shape comes from shard rows and block widths, so a failure here is treated as a broken
  // planner invariant rather than a user error.
  VORN_ASSERT(arguments.has_value(), "shard rows fit 32 bits");
  return *arguments;
}

// One output block of a blocked product.
struct ProductJob {
  // Row shard whose left blocks feed this job and whose row count sizes the output.
  std::uint16_t shard = 0;
  std::uint16_t column = 0;                             // output column block
  std::vector<Source> left;                             // per inner block
  const std::vector<BlockPlacement>* weight = nullptr;  // k-major, `columns` blocks per inner block
  std::uint16_t weight_columns = 0;
  const std::vector<BlockPlacement>* bias = nullptr;  // one block per output column block, or null
  std::string_view name;                              // "q", "k", ... for labels and roles
  // Filled in by `product` when the job's slot claims a tile; empty until then.
  Buffer output;
};

// Selects whether the last round of a product ends with the configured activation applied in
// place.
enum class PostOperation : std::uint8_t { None, Activation };

// What an attention stage leaves for the output projection.
struct AttentionResult {
  std::vector<Buffer> context;  // per (shard, column block), shard-major: the projection's left blocks
  std::vector<Buffer> held;     // every buffer behind them, released once the projection has read them
};

// The planner's state over the whole stack.
class Planner {
 public:
  // The builder is constructed from the same geometry, and `g_` refers to the caller's geometry,
  // which must outlive the planner.
  explicit Planner(const Geometry& geometry) : g_(geometry), builder_(geometry) {}

  Result<TransformerPlan> run();

 private:
  // Bytes of one column block of the shard: its row count times one block row. Example: a 32-row
  // shard takes 32 block rows.
  [[nodiscard]] std::uint32_t row_bytes(std::uint16_t shard) const {
    return std::uint32_t{g_.shard_rows(shard)} * BLOCK_ROW_BYTES;
  }
  // A whole shard buffer lays its column blocks one after another, so it is `column_blocks` times
  // one block.
  [[nodiscard]] std::uint32_t shard_buffer_bytes(std::uint16_t shard) const {
    return row_bytes(shard) * g_.column_blocks;
  }

  Result<void> place_resident();
  RowValue row_value(std::uint16_t shard, std::uint32_t address);
  void release(const std::vector<RowValue>& values);
  std::vector<BlockPlacement> block_placements(const std::vector<RowValue>& values) const;

  Result<void> layer(std::uint16_t layer);
  Result<std::vector<RowValue>> layer_norm(std::uint16_t layer, const std::vector<RowValue>& input,
                                           std::span<const std::uint32_t> region,
                                           const std::vector<BlockPlacement>& gain,
                                           const std::vector<BlockPlacement>& bias, std::string_view name);
  [[nodiscard]] std::vector<std::vector<std::size_t>> product_slots(const std::vector<ProductJob>& jobs) const;
  Result<void> product(std::uint16_t layer, std::vector<ProductJob>& jobs, std::uint16_t inner_blocks,
                       PostOperation post);
  Result<AttentionResult> attention(std::uint16_t layer, const std::vector<Buffer>& q, const std::vector<Buffer>& k,
                                    const std::vector<Buffer>& v);
  Result<std::vector<RowValue>> residual(std::uint16_t layer, const std::vector<RowValue>& stream,
                                         const std::vector<Buffer>& update, std::span<const std::uint32_t> region,
                                         std::string_view name);

  // Buffers of `sizes` bytes on `tile` (all in the data window, the last in
  // the interleaved region when asked), if the tile is not used yet in the
  // current wave and has room for all of them; the tile is then used.
  std::optional<std::vector<Buffer>> claim_on(std::uint16_t tile, std::vector<bool>& used,
                                              std::span<const std::uint32_t> sizes, bool last_interleaved);
  // The same on the next tile in compute order that can take them.
  std::optional<std::pair<std::uint16_t, std::vector<Buffer>>> claim_any(std::vector<bool>& used,
                                                                         std::span<const std::uint32_t> sizes,
                                                                         bool last_interleaved);
  // Builds a Memory error naming the stage and the bytes asked for, for callers to return
  // directly.
  Result<void> no_room(std::string_view what, std::uint16_t layer, std::uint32_t bytes);

  // Held by reference, so the geometry passed in must stay alive for the planner's whole run.
  const Geometry& g_;
  // Accumulates all phases, buffers and stages; `run` turns it into the schedule at the end.
  Builder builder_;
  // Tile each row shard's activations live on, chosen by `place_resident`.
  std::vector<std::uint16_t> row_tile_;  // per shard
  // Per tile, whether any shard's row buffers live there; drives the compute order and the weight
  // spread.
  std::vector<bool> is_row_tile_;
  // Per shard: the three row buffers (stream, sum, norm) on its row tile.
  std::vector<std::uint32_t> stream_region_, sum_region_, norm_region_;
  // One entry per layer planned; a single entry when `layers_per_run` is 1 and every layer reuses
  // it.
  std::vector<TransformerLayerPlacement> weights_;
  // Tiles in the order compute work is offered to them (tiles without row
  // buffers first), and where the next search starts.
  std::vector<std::uint16_t> compute_order_;
  // Persists across all claims, so successive waves and stages keep rotating over the tiles
  // instead of always starting at the first.
  std::size_t next_compute_ = 0;
  // Replaced at the end of each layer with that layer's output, which the next layer reads.
  std::vector<RowValue> stream_;  // the current layer input
  // Placements of the first stream value, recorded before any layer runs so the plan can tell
  // where input goes.
  std::vector<BlockPlacement> input_;
};

// Creates the whole-buffer and per-block tensors at a fixed address on the shard's row tile;
// nothing is allocated, the address comes from a resident region.
RowValue Planner::row_value(std::uint16_t shard, std::uint32_t address) {
  const std::uint16_t tile = row_tile_[shard];
  RowValue value;
  // The whole buffer and its block views share memory, so writing through the views writes into
  // the whole buffer the layer norm reads.
  value.whole = builder_.fixed(builder_.fresh_tensor(), tile, address, shard_buffer_bytes(shard));
  value.blocks.reserve(g_.column_blocks);
  for (std::uint16_t c = 0; c < g_.column_blocks; ++c) {
    // Block c starts c block-sizes in. Example: with a 4 KiB block, block 2 sits at address + 8
    // KiB.
    value.blocks.push_back(
        builder_.fixed(builder_.fresh_tensor(), tile, address + c * row_bytes(shard), row_bytes(shard)));
  }
  return value;
}

// Both the whole-buffer tensor and every block view are released, since each was registered
// separately in `row_value`.
void Planner::release(const std::vector<RowValue>& values) {
  for (const RowValue& value : values) {
    builder_.release(value.whole);
    for (const Buffer& block : value.blocks) builder_.release(block);
  }
}

// Describes each shard's column blocks as tensor placements in shard-major order, with the shard
// index as block row.
std::vector<BlockPlacement> Planner::block_placements(const std::vector<RowValue>& values) const {
  std::vector<BlockPlacement> blocks;
  blocks.reserve(values.size() * g_.column_blocks);
  // Block row r covers the shard's own rows, so row_start comes from the geometry rather than from
  // r times a fixed height.
  for (std::uint16_t r = 0; r < values.size(); ++r) {
    for (std::uint16_t c = 0; c < g_.column_blocks; ++c) {
      const Buffer& block = values[r].blocks[c];
      blocks.push_back(BlockPlacement{.tensor = block.tensor,
                                      .tile = block.tile,
                                      .address = block.address,
                                      .block_row = r,
                                      .block_column = c,
                                      .row_start = g_.shard_start(r),
                                      .rows = g_.shard_rows(r),
                                      .column_start = static_cast<std::uint16_t>(c * BLOCK_COLUMNS),
                                      .columns = BLOCK_COLUMNS});
    }
  }
  // Holds row_shards × column_blocks entries.
  return blocks;
}

// Lays out the row buffers and every weight block against per-tile cursors, checks the totals, and
// only then registers anything with the builder.
Result<void> Planner::place_resident() {
  const TransformerConfig& config = g_.config;
  // Tile count bounds every tile index chosen below.
  const std::uint16_t tiles = config.tile_count;
  // Row tiles spread over the board.
  row_tile_.resize(g_.row_shards);
  // Reset so a row tile is only marked by the loop below.
  is_row_tile_.assign(tiles, false);
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
    // Spreads the row tiles evenly when shards fit, else wraps. Example: 4 shards on 16 tiles land
    // on tiles 0, 4, 8 and 12; 5 shards on 4 tiles land on 0, 1, 2, 3, 0.
    row_tile_[r] = g_.row_shards <= tiles ? static_cast<std::uint16_t>(std::uint32_t{r} * tiles / g_.row_shards)
                                          : static_cast<std::uint16_t>(r % tiles);
    // Several shards may share a tile in the wrapping case; the flag just marks that it holds any.
    is_row_tile_[row_tile_[r]] = true;
  }
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    // Tiles without row buffers come first, so compute work goes to them before tiles already
    // carrying activations.
    if (!is_row_tile_[tile]) compute_order_.push_back(tile);
  }
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    // Row tiles are appended last, keeping compute_order_ a permutation of all tiles.
    if (is_row_tile_[tile]) compute_order_.push_back(tile);
  }

  // Cursors run unchecked (in 64 bits) and are compared with the limit once
  // everything is placed, so that the error can say what all of it needs.
  std::vector<std::uint64_t> cursor(tiles, config.data_base);
  // Local 64-bit bump, unlike the checked 32-bit one, so that overflowing placements can still be
  // summed for the error message.
  auto bump = [&](std::uint16_t tile, std::uint32_t size) {
    // Rounds the cursor up to the buffer alignment. Example: with cursor 0x1004 and an alignment
    // of 0x40, the address is 0x1040.
    const std::uint64_t address = (cursor[tile] + BUFFER_ALIGNMENT - 1) / BUFFER_ALIGNMENT * BUFFER_ALIGNMENT;
    // The cursor then points just past the block; it is not compared with the limit here.
    cursor[tile] = address + size;
    return address;
  };
  // Sized now but filled only after the resident check, so a failed placement leaves them holding
  // zeros.
  stream_region_.resize(g_.row_shards);
  sum_region_.resize(g_.row_shards);
  norm_region_.resize(g_.row_shards);
  // The three regions per shard are stream, sum and norm, in that order, matching the indices read
  // back below.
  std::vector<std::array<std::uint64_t, 3>> regions(g_.row_shards);
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
    // Each region holds a whole shard buffer, all three placed one after another on the shard's
    // row tile.
    for (auto& region : regions[r]) region = bump(row_tile_[r], shard_buffer_bytes(r));
  }

  // Weights go to the tiles without row buffers when those are at least as
  // many as the row tiles, else to every tile; dealt round-robin, so that
  // the blocks one round of a product needs lie on different tiles.
  std::vector<std::uint16_t> weight_tiles;
  // When tiles are at least twice the shards, the non-row tiles are at least as many as the row
  // tiles. Example: 8 tiles and 4 shards put all weights on the 4 tiles without row buffers.
  const bool spare = tiles >= 2 * std::uint32_t{g_.row_shards};
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    if (!spare || !is_row_tile_[tile]) weight_tiles.push_back(tile);
  }
  // Shared deal counter across every matrix, bias and vector of every layer, so consecutive blocks
  // of one product land on consecutive weight tiles.
  std::size_t deal = 0;
  struct Pending {
    TensorId tensor;
    std::uint16_t tile;
    std::uint64_t address;
    std::uint32_t size;
  };
  // Weight blocks held back until the limit check passes, so the builder sees no resident tensor
  // when placement fails.
  std::vector<Pending> pending;
  auto place_block = [&](std::vector<BlockPlacement>& list, std::uint16_t block_row, std::uint16_t block_column,
                         std::uint16_t rows, std::uint16_t columns, std::uint32_t size) {
    // Round-robin over weight_tiles. Example: with 4 weight tiles, the fifth block goes to the
    // first tile again.
    const std::uint16_t tile = weight_tiles[deal++ % weight_tiles.size()];
    const std::uint64_t address = bump(tile, size);
    const TensorId tensor = builder_.fresh_tensor();
    pending.push_back({tensor, tile, address, size});
    list.push_back(BlockPlacement{.tensor = tensor,
                                  .tile = tile,
                                  .address = static_cast<std::uint32_t>(std::min<std::uint64_t>(address, UINT32_MAX)),
                                  .block_row = block_row,
                                  .block_column = block_column,
                                  .row_start = static_cast<std::uint16_t>(block_row * (rows == 1 ? 0 : BLOCK_COLUMNS)),
                                  .rows = rows,
                                  .column_start = static_cast<std::uint16_t>(block_column * BLOCK_COLUMNS),
                                  .columns = columns});
  };
  // Places blocks k-major: all output columns of inner block 0 first, which is the order `product`
  // indexes with k * columns + column.
  auto place_matrix = [&](std::vector<BlockPlacement>& list, std::uint16_t inner, std::uint16_t columns) {
    list.reserve(std::size_t{inner} * columns);
    for (std::uint16_t k = 0; k < inner; ++k) {
      for (std::uint16_t c = 0; c < columns; ++c)
        place_block(list, k, c, BLOCK_COLUMNS, BLOCK_COLUMNS, WEIGHT_BLOCK_BYTES);
    }
  };
  auto place_bias = [&](std::vector<BlockPlacement>& list, std::uint16_t columns) {
    // Without projection biases the list stays empty, which `layer` turns into a null bias pointer
    // for the products.
    if (!config.projection_bias) return;
    for (std::uint16_t c = 0; c < columns; ++c) place_block(list, 0, c, 1, BLOCK_COLUMNS, BIAS_BLOCK_BYTES);
  };
  auto place_vector = [&](std::vector<BlockPlacement>& list) {
    // Without affine norms the gain and bias lists stay empty and the layer norm uses the plain
    // kernel.
    if (!config.norm_affine) return;
    // The whole hidden-width vector is a single block, so each layer norm sends just one vector
    // per shard.
    place_block(list, 0, 0, 1, config.hidden, std::uint32_t{config.hidden} * F32_BYTES);
  };
  const std::uint16_t h = g_.column_blocks;
  const std::uint16_t f = g_.feed_forward_blocks;
  weights_.resize(g_.layers_per_run);
  for (TransformerLayerPlacement& layer : weights_) {
    // Q, K, V and output projections map hidden to hidden, so all four are h by h blocks.
    place_matrix(layer.wq, h, h);
    place_matrix(layer.wk, h, h);
    place_matrix(layer.wv, h, h);
    place_matrix(layer.wo, h, h);
    // The up projection takes h inner blocks to f output columns and the down projection the
    // reverse.
    place_matrix(layer.w1, h, f);
    place_matrix(layer.w2, f, h);
    place_bias(layer.bq, h);
    place_bias(layer.bk, h);
    place_bias(layer.bv, h);
    place_bias(layer.bo, h);
    place_bias(layer.b1, f);
    place_bias(layer.b2, h);
    place_vector(layer.norm1_gain);
    place_vector(layer.norm1_bias);
    place_vector(layer.norm2_gain);
    place_vector(layer.norm2_bias);
  }

  // The resident check: everything above must fit every tile's window.
  std::uint64_t needed = 0;
  // Sums what every tile's cursor has used, so the message reports the total across all tiles, not
  // just the failing one.
  for (std::uint16_t tile = 0; tile < tiles; ++tile) needed += cursor[tile] - config.data_base;
  const std::uint64_t window = std::uint64_t{config.data_limit} - config.data_base;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    // Only the first tile past the limit is reported; the loop returns at it.
    if (cursor[tile] <= config.data_limit) continue;
    // With streamed weights only one layer's blocks were placed, so the message names one layer;
    // otherwise it names all configured layers.
    const std::string layers = config.stream_weights ? std::string{"one layer's weights"}
                                                     : fmt::format("the weights of {} layers", config.layers);
    std::string message = fmt::format(
        "{} and the row shards' activations need {} bytes of resident data; the data windows of {} tiles "
        "(0x{:x}..0x{:x}, {} bytes each) hold {}, and tile {} would need up to 0x{:x}",
        layers, needed, tiles, config.data_base, config.data_limit, window, window * tiles, tile, cursor[tile]);
    // Suggests streaming only when it is not already on, since then the weights are already per
    // layer.
    if (!config.stream_weights) message += "; stream_weights plans one layer program that runs once per layer";
    return memory_error(std::move(message));
  }

  // Commits the weight blocks only now that every tile fits; the addresses fit 32 bits because
  // each cursor is within the limit.
  for (const Pending& block : pending) {
    builder_.resident(block.tensor, block.tile, static_cast<std::uint32_t>(block.address), block.size);
  }
  // The casts are exact for the same reason: every region ends at or before its tile's cursor.
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
    stream_region_[r] = static_cast<std::uint32_t>(regions[r][0]);
    sum_region_[r] = static_cast<std::uint32_t>(regions[r][1]);
    norm_region_[r] = static_cast<std::uint32_t>(regions[r][2]);
  }
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    // Tells the builder where resident data ends on each tile, so later buffers on that tile are
    // placed after it.
    builder_.set_resident_end(tile, static_cast<std::uint32_t>(cursor[tile]));
  }
  return {};
}

// Places all sizes on one tile or none; a partial placement is undone before returning.
std::optional<std::vector<Buffer>> Planner::claim_on(std::uint16_t tile, std::vector<bool>& used,
                                                     std::span<const std::uint32_t> sizes, bool last_interleaved) {
  // A tile already given work in this wave cannot take more, so each slot of a wave runs on its
  // own tile.
  if (used[tile]) return std::nullopt;
  std::vector<Buffer> placed;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Only the last size may go to the interleaved region, and only when asked; the scores buffer
    // is passed last for that reason.
    auto buffer = builder_.place(tile, sizes[i], last_interleaved && i + 1 == sizes.size());
    if (!buffer) {
      // Undone newest first, so the buffers leave the tile in the reverse of the order they were
      // placed.
      for (auto undo = placed.rbegin(); undo != placed.rend(); ++undo) builder_.discard(*undo);
      return std::nullopt;
    }
    placed.push_back(*buffer);
  }
  // Marked used only on success, so a tile that lacked room can still be chosen by a later,
  // smaller request in the same wave.
  used[tile] = true;
  return placed;
}

std::optional<std::pair<std::uint16_t, std::vector<Buffer>>> Planner::claim_any(std::vector<bool>& used,
                                                                                std::span<const std::uint32_t> sizes,
                                                                                bool last_interleaved) {
  // Tries each tile at most once per call; the rotation continues from wherever the previous claim
  // stopped.
  for (std::size_t tried = 0; tried < compute_order_.size(); ++tried) {
    const std::uint16_t tile = compute_order_[next_compute_];
    // The cursor advances even past a failed tile, so the next claim starts after the tile just
    // tried.
    next_compute_ = (next_compute_ + 1) % compute_order_.size();
    if (auto placed = claim_on(tile, used, sizes, last_interleaved)) return std::pair{tile, std::move(*placed)};
  }
  return std::nullopt;
}

Result<void> Planner::no_room(std::string_view what, std::uint16_t layer, std::uint32_t bytes) {
  return memory_error(
      fmt::format("layer {} {}: no tile has {} bytes free in its data window (0x{:x}..0x{:x}) "
                  "beside the resident weights; give fewer rows (row_block) or stream the weights",
                  layer, what, bytes, g_.config.data_base, g_.config.data_limit));
}

Result<std::vector<RowValue>> Planner::layer_norm(std::uint16_t layer, const std::vector<RowValue>& input,
                                                  std::span<const std::uint32_t> region,
                                                  const std::vector<BlockPlacement>& gain,
                                                  const std::vector<BlockPlacement>& bias, std::string_view name) {
  // Phase count before this stage, so `stage` can record which phases belong to it.
  const std::uint64_t first = builder_.phase_count();
  const bool affine = g_.config.norm_affine;
  const std::uint32_t vector_bytes = std::uint32_t{g_.config.hidden} * F32_BYTES;
  if (affine) {
    // Two sends per shard: the gain and bias vectors to its row tile.
    builder_.begin_exchange(2u * g_.row_shards);
    for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
      // The whole vector is block 0 of the placement lists, since `place_vector` places a single
      // block.
      VORN_TRY_VOID(builder_.send(gain[0].tensor, gain[0].tile, row_tile_[r], vector_bytes));
      VORN_TRY_VOID(builder_.send(bias[0].tensor, bias[0].tile, row_tile_[r], vector_bytes));
    }
    builder_.end_exchange();
  }
  std::vector<RowValue> output;
  output.reserve(g_.row_shards);
  // Output goes into the caller's region on the row tile; the caller chooses a region the input
  // does not occupy.
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) output.push_back(row_value(r, region[r]));
  builder_.begin_compute(g_.row_shards);
  // The float epsilon travels as its raw 32-bit pattern in the kernel's argument words.
  const std::uint32_t epsilon = std::bit_cast<std::uint32_t>(g_.config.norm_epsilon);
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
    std::vector<TensorId> inputs{input[r].whole.tensor};
    if (affine) {
      inputs.push_back(gain[0].tensor);
      inputs.push_back(bias[0].tensor);
    }
    // One kernel per shard on its row tile, normalising the whole shard buffer; inputs are the
    // value, then gain and bias when affine.
    builder_.command(kernel(
        row_tile_[r], output[r].whole.tensor, std::move(inputs),
        kernel_name({.family = affine ? KernelFamily::AffineLayerNorm : KernelFamily::LayerNorm}),
        {g_.shard_rows(r), g_.column_blocks, BLOCK_COLUMNS}, std::string{name},
        fmt::format("layer {} {} rows {}..{}", layer, name, g_.shard_start(r), g_.shard_start(r) + g_.shard_rows(r)),
        layer, {epsilon}));
  }
  builder_.end_compute();
  // Records every phase from `first` on as one layer norm stage.
  builder_.stage(StageKind::LayerNorm, layer, first);
  return output;
}

// The tiles of one round: each computes one output block, or two blocks of
// the same weight column when the product has more blocks than there are
// tiles and two left blocks and the weight block they share fit one
// exchange; that keeps as many products as possible in a single wave.
std::vector<std::vector<std::size_t>> Planner::product_slots(const std::vector<ProductJob>& jobs) const {
  // Decides how many slots hold two jobs so that the number of slots comes as close to the tile
  // count as pairing allows.
  const std::size_t tiles = g_.config.tile_count;
  // Two jobs share a tile only if both left blocks at the maximum row count, the shared weight
  // block and a bias block fit one exchange window.
  const bool pairable = 2 * std::uint32_t{g_.maximum_rows} * BLOCK_ROW_BYTES + WEIGHT_BLOCK_BYTES + BIAS_BLOCK_BYTES <=
                        EXCHANGE_WINDOW_BYTES;
  // Each pair removes one slot. Example: 20 jobs on 16 tiles give 4 pairs and 16 slots, so one
  // wave instead of two.
  std::size_t pairs = pairable && jobs.size() > tiles ? jobs.size() - tiles : 0;
  // Jobs of one weight column, in the order the columns first appear.
  std::vector<std::vector<std::size_t>> columns;
  // Keyed by weight list and column, so Q, K and V jobs of the same column index never pair, since
  // they read different weights.
  std::map<std::pair<const void*, std::uint16_t>, std::size_t> column_of;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto [entry, added] = column_of.try_emplace({jobs[i].weight, jobs[i].column}, columns.size());
    if (added) columns.emplace_back();
    columns[entry->second].push_back(i);
  }
  std::vector<std::vector<std::size_t>> slots;
  slots.reserve(jobs.size());
  for (const std::vector<std::size_t>& column : columns) {
    std::size_t next = 0;
    // Pairs are taken greedily from the first columns; an odd job left in a column gets a slot of
    // its own.
    for (; pairs > 0 && next + 1 < column.size(); next += 2, --pairs) slots.push_back({column[next], column[next + 1]});
    for (; next < column.size(); ++next) slots.push_back({column[next]});
  }
  return slots;
}

// Runs the jobs in waves of at most one slot per tile; each wave claims output buffers, then makes
// one exchange and compute phase per inner block.
Result<void> Planner::product(std::uint16_t layer, std::vector<ProductJob>& jobs, std::uint16_t inner_blocks,
                              PostOperation post) {
  const std::uint16_t tiles = g_.config.tile_count;
  const std::uint64_t first = builder_.phase_count();
  const std::vector<std::vector<std::size_t>> slots = product_slots(jobs);
  // A wave holds up to `tiles` slots, and `used` keeps its slots on distinct tiles.
  for (std::size_t wave_start = 0; wave_start < slots.size(); wave_start += tiles) {
    const std::size_t wave_end = std::min(slots.size(), wave_start + tiles);
    std::vector<ProductJob*> wave;
    std::vector<bool> used(tiles, false);
    for (std::size_t slot = wave_start; slot < wave_end; ++slot) {
      std::vector<std::uint32_t> sizes;
      // One row-sized output buffer per job in the slot; paired jobs get both outputs on the same
      // tile.
      for (const std::size_t job : slots[slot]) sizes.push_back(row_bytes(jobs[job].shard));
      auto claimed = claim_any(used, sizes, false);
      if (!claimed) {
        return no_room(fmt::format("{} product", jobs[slots[slot][0]].name), layer,
                       std::accumulate(sizes.begin(), sizes.end(), 0U));
      }
      for (std::size_t i = 0; i < slots[slot].size(); ++i) {
        ProductJob& job = jobs[slots[slot][i]];
        // Outputs are matched to the slot's jobs in order, so claim order and job order must
        // agree.
        job.output = claimed->second[i];
        wave.push_back(&job);
      }
    }
    for (std::uint16_t k = 0; k < inner_blocks; ++k) {
      const bool last = k + 1 == inner_blocks;
      // Two sends per job each round, the left block and its weight block, and room for a third on
      // the last round for the bias.
      builder_.begin_exchange((last ? 3 : 2) * wave.size());
      for (const ProductJob* job_pointer : wave) {
        const ProductJob& job = *job_pointer;
        // Weights are k-major. Example: with 4 weight columns, inner block 2 of output column 1 is
        // entry 2 × 4 + 1 = 9.
        const BlockPlacement& weight = (*job.weight)[std::size_t{k} * job.weight_columns + job.column];
        // The left block for round k comes from wherever it lies, often the row tile or a tile
        // that produced it.
        VORN_TRY_VOID(builder_.send(job.left[k].tensor, job.left[k].tile, job.output.tile, row_bytes(job.shard)));
        VORN_TRY_VOID(builder_.send(weight.tensor, weight.tile, job.output.tile, WEIGHT_BLOCK_BYTES));
        if (last && job.bias != nullptr) {
          const BlockPlacement& bias = (*job.bias)[job.column];
          VORN_TRY_VOID(builder_.send(bias.tensor, bias.tile, job.output.tile, BIAS_BLOCK_BYTES));
        }
      }
      builder_.end_exchange();
      // Up to three commands per job on the last round: product, bias and activation.
      builder_.begin_compute(wave.size() * (last ? 3 : 1));
      for (const ProductJob* job_pointer : wave) {
        const ProductJob& job = *job_pointer;
        const BlockPlacement& weight = (*job.weight)[std::size_t{k} * job.weight_columns + job.column];
        const std::uint16_t rows = g_.shard_rows(job.shard);
        const std::uint16_t tile = job.output.tile;
        const TensorId out = job.output.tensor;
        // Round 0 starts the output from zero and later rounds add into it, so the inner blocks
        // must run in order.
        builder_.command(
            kernel(tile, out, {job.left[k].tensor, weight.tensor}, gemm_operation(k == 0, g_.large_shard(job.shard)),
                   {rows, BLOCK_COLUMNS, BLOCK_COLUMNS}, fmt::format("inner-block-{}", k),
                   fmt::format("layer {} {} block ({}, {}) inner block {}", layer, job.name, job.shard, job.column, k),
                   layer, {}, BUFFER_ALIGNMENT));
        // Bias and activation only follow the last round, once the sum over all inner blocks is
        // complete.
        if (!last) continue;
        if (job.bias != nullptr) {
          // Adds the bias in place: the output is both first input and destination.
          builder_.command(
              kernel(tile, out, {out, (*job.bias)[job.column].tensor}, kernel_name({.family = KernelFamily::BiasAdd}),
                     {rows, BLOCK_COLUMNS}, "bias",
                     fmt::format("layer {} {} block ({}, {}) bias", layer, job.name, job.shard, job.column), layer));
        }
        if (post == PostOperation::Activation) {
          // Tanh GELU and erf GELU map to their kernels; any other configured activation falls
          // back to ReLU.
          const KernelFamily family = g_.config.activation == Activation::GeluTanh  ? KernelFamily::Gelu
                                      : g_.config.activation == Activation::GeluErf ? KernelFamily::GeluErf
                                                                                    : KernelFamily::Relu;
          builder_.command(
              kernel(tile, out, {out, out}, kernel_name({.family = family}), {rows, BLOCK_COLUMNS}, "activation",
                     fmt::format("layer {} {} block ({}, {}) activation", layer, job.name, job.shard, job.column),
                     layer, worker_split(family, {rows, BLOCK_COLUMNS})));
        }
      }
      builder_.end_compute();
    }
  }
  // All waves and rounds of the call form one projection stage, whatever the product is.
  builder_.stage(StageKind::Projection, layer, first);
  return {};
}

Result<AttentionResult> Planner::attention(std::uint16_t layer, const std::vector<Buffer>& q,
                                           const std::vector<Buffer>& k, const std::vector<Buffer>& v) {
  // q, k and v hold one buffer per (shard, column block), shard-major.
  const std::uint16_t tiles = g_.config.tile_count;
  // Blocks per attention group; the group's query, key and value each span nb column blocks.
  const std::uint16_t nb = g_.group_blocks;
  const std::uint64_t first = builder_.phase_count();
  // Indexes a shard-major list of per-block buffers by shard and column block.
  auto at = [&](const std::vector<Buffer>& values, std::uint16_t shard, std::uint32_t column) -> const Buffer& {
    return values[std::size_t{shard} * g_.column_blocks + column];
  };

  struct Task {
    std::uint16_t group = 0;
    std::uint16_t shard = 0;
    std::uint16_t tile = 0;
    Buffer query;                      // the query's nb blocks on the task tile
    std::vector<Buffer> query_blocks;  // views of `query` the copies write; empty when the query is read in place
    Buffer scores;
    Buffer context;
    std::vector<Buffer> context_blocks;
  };
  std::vector<Task> tasks;
  // Tasks are group-major: all shards of group 0, then group 1, and so on.
  tasks.reserve(std::size_t{g_.groups} * g_.row_shards);
  for (std::uint16_t group = 0; group < g_.groups; ++group) {
    for (std::uint16_t shard = 0; shard < g_.row_shards; ++shard) {
      Task task;
      task.group = group;
      task.shard = shard;
      tasks.push_back(std::move(task));
    }
  }
  std::vector<std::vector<Buffer>> contexts(g_.row_shards, std::vector<Buffer>(g_.column_blocks));

  // Bytes one shard's group blocks take at the maximum row count, the unit the exchange window is
  // divided into.
  const std::uint32_t shard_share = std::uint32_t{nb} * g_.maximum_rows * BLOCK_ROW_BYTES;
  // How many such shard shares one exchange may bring. Example: a share a quarter of the window
  // gives 4.
  const std::uint32_t per_exchange = EXCHANGE_WINDOW_BYTES / shard_share;
  VORN_ASSERT(per_exchange >= 2, "validation keeps a query and a key shard within one exchange");

  // Waves of at most one task per tile, like the products.
  for (std::size_t wave_start = 0; wave_start < tasks.size(); wave_start += tiles) {
    const std::span<Task> wave(tasks.data() + wave_start, std::min<std::size_t>(tasks.size() - wave_start, tiles));
    std::vector<bool> used(tiles, false);
    for (Task& task : wave) {
      const std::uint32_t share = std::uint32_t{nb} * row_bytes(task.shard);
      // One score row per head and query row, spanning the whole sequence.
      const std::uint32_t scores =
          std::uint32_t{g_.group_heads} * g_.shard_rows(task.shard) * g_.config.sequence * F32_BYTES;
      const std::uint16_t first_column = static_cast<std::uint16_t>(task.group * nb);
      const Buffer& own_query = at(q, task.shard, first_column);
      // With a one-block group the task runs where its query was computed
      // and reads it in place when that tile has room.
      if (nb == 1) {
        const std::array<std::uint32_t, 2> sizes{share, scores};
        // Fails if the tile already took a task this wave or lacks room, leaving the task to the
        // general claim below.
        if (auto placed = claim_on(own_query.tile, used, sizes, g_.scores_interleaved)) {
          task.tile = own_query.tile;
          task.query = own_query;
          task.context = (*placed)[0];
          task.scores = (*placed)[1];
        }
      }
      // The context is still unset (size 0) when the in-place claim was skipped or failed.
      if (task.context.size == 0) {
        const std::array<std::uint32_t, 3> sizes{share, share, scores};
        auto claimed = claim_any(used, sizes, g_.scores_interleaved);
        // Asks for two shares plus scores, the amount the general claim needed.
        if (!claimed) return std::unexpected(no_room("attention", layer, share * 2 + scores).error());
        task.tile = claimed->first;
        task.query = claimed->second[0];
        task.context = claimed->second[1];
        task.scores = claimed->second[2];
        for (std::uint16_t b = 0; b < nb; ++b) {
          // With one block the query buffer itself is the copy target; with more, each block gets
          // a view at its offset in the query buffer.
          task.query_blocks.push_back(nb == 1 ? task.query
                                              : builder_.fixed(builder_.fresh_tensor(), task.tile,
                                                               task.query.address + b * row_bytes(task.shard),
                                                               row_bytes(task.shard)));
        }
      }
      for (std::uint16_t b = 0; b < nb; ++b) {
        // Context views mirror the query views, so the output projection can read each column
        // block of the context separately.
        task.context_blocks.push_back(nb == 1 ? task.context
                                              : builder_.fixed(builder_.fresh_tensor(), task.tile,
                                                               task.context.address + b * row_bytes(task.shard),
                                                               row_bytes(task.shard)));
        // Context blocks are filed by shard and column, giving the shard-major order the output
        // projection expects.
        contexts[task.shard][first_column + b] = task.context_blocks.back();
      }
    }

    // When any task needs its query copied, the first key exchange of this wave must leave room
    // for query blocks.
    const bool any_copy = std::ranges::any_of(wave, [](const Task& task) { return !task.query_blocks.empty(); });
    // Key shards, then value shards, in ascending order, as many per
    // exchange as the window holds (the first also brings the queries).
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<Buffer>& keys = pass == 0 ? k : v;
      std::uint16_t next = 0;
      bool first_batch = true;
      while (next < g_.row_shards) {
        // One share is given up for the queries on the first key batch. Example: with 3 shares per
        // exchange, the first batch brings 2 key shards and later ones bring 3.
        const std::uint32_t room = per_exchange - (pass == 0 && first_batch && any_copy ? 1 : 0);
        const std::uint16_t batch_end = static_cast<std::uint16_t>(std::min<std::uint32_t>(g_.row_shards, next + room));
        const bool brings_queries = pass == 0 && first_batch;
        // The number passed to begin_exchange allows nb query blocks per task on the first key
        // batch, plus nb blocks per key or value shard in the batch.
        const std::size_t per_task = (brings_queries ? nb : 0u) + static_cast<std::size_t>(batch_end - next) * nb;
        builder_.begin_exchange(wave.size() * per_task);
        for (const Task& task : wave) {
          const std::uint16_t first_column = static_cast<std::uint16_t>(task.group * nb);
          // Query blocks come only with the first key batch; tasks reading in place have no query
          // blocks and send none.
          if (pass == 0 && first_batch) {
            for (std::uint16_t b = 0; b < task.query_blocks.size(); ++b) {
              const Buffer& piece = at(q, task.shard, first_column + b);
              VORN_TRY_VOID(builder_.send(piece.tensor, piece.tile, task.tile, row_bytes(task.shard)));
            }
          }
          for (std::uint16_t shard = next; shard < batch_end; ++shard) {
            for (std::uint16_t b = 0; b < nb; ++b) {
              const Buffer& piece = at(keys, shard, first_column + b);
              // Every task receives the group's blocks of each shard in the batch, so all tasks
              // see every key or value shard over the batches.
              VORN_TRY_VOID(builder_.send(piece.tensor, piece.tile, task.tile, row_bytes(shard)));
            }
          }
        }
        builder_.end_exchange();
        // Query copies, one command per key or value shard, the softmax.
        builder_.begin_compute(wave.size() *
                               ((brings_queries ? nb : 0u) + static_cast<std::size_t>(batch_end - next) + 1u));
        for (const Task& task : wave) {
          const std::uint16_t first_column = static_cast<std::uint16_t>(task.group * nb);
          const std::uint16_t rows = g_.shard_rows(task.shard);
          if (pass == 0 && first_batch) {
            for (std::uint16_t b = 0; b < task.query_blocks.size(); ++b) {
              const Buffer& piece = at(q, task.shard, first_column + b);
              // The copy kernel's shape is the block's bytes divided by 8.
              const std::uint32_t units = row_bytes(task.shard) / 8;
              builder_.command(
                  kernel(task.tile, task.query_blocks[b].tensor, {piece.tensor, piece.tensor},
                         kernel_name({.family = KernelFamily::Copy}), {units}, "query-copy",
                         fmt::format("layer {} attention group {} rows {}..{} query block {}", layer, task.group,
                                     g_.shard_start(task.shard), g_.shard_start(task.shard) + rows, b),
                         layer, worker_split(KernelFamily::Copy, {units})));
            }
          }
          for (std::uint16_t shard = next; shard < batch_end; ++shard) {
            // Scores read the query and key blocks; the context reads the softmaxed scores and
            // value blocks.
            std::vector<TensorId> inputs{pass == 0 ? task.query.tensor : task.scores.tensor};
            for (std::uint16_t b = 0; b < nb; ++b) inputs.push_back(at(keys, shard, first_column + b).tensor);
            const std::vector<std::uint64_t> shape{rows, g_.shard_rows(shard), g_.head_size, g_.group_heads,
                                                   g_.config.sequence};
            const std::string span = fmt::format("group {} rows {}..{} keys {}..{}", task.group,
                                                 g_.shard_start(task.shard), g_.shard_start(task.shard) + rows,
                                                 g_.shard_start(shard), g_.shard_start(shard) + g_.shard_rows(shard));
            if (pass == 0) {
              // Each key shard fills its own slice of the score rows, passed by the shard's
              // starting row.
              builder_.command(kernel(task.tile, task.scores.tensor, std::move(inputs),
                                      kernel_name({.family = KernelFamily::AttentionScores}), shape, "scores",
                                      fmt::format("layer {} attention scores {}", layer, span), layer,
                                      {g_.shard_start(shard)}));
            } else {
              builder_.command(kernel(task.tile, task.context.tensor, std::move(inputs),
                                      kernel_name({.family = KernelFamily::AttentionContext, .accumulate = shard > 0}),
                                      shape, "context", fmt::format("layer {} attention context {}", layer, span),
                                      layer, {g_.shard_start(shard)}));
            }
          }
          // The softmax runs only once the last key batch has written every score column, before
          // any value pass reads the scores.
          if (pass == 0 && batch_end == g_.row_shards) {
            builder_.command(kernel(task.tile, task.scores.tensor, {task.scores.tensor},
                                    kernel_name({.family = KernelFamily::RowSoftmax}),
                                    {std::uint64_t{g_.group_heads} * rows, g_.config.sequence}, "softmax",
                                    fmt::format("layer {} attention softmax group {} rows {}..{}", layer, task.group,
                                                g_.shard_start(task.shard), g_.shard_start(task.shard) + rows),
                                    layer));
          }
        }
        builder_.end_compute();
        next = batch_end;
        first_batch = false;
      }
    }
    // Query copies and scores are freed after the wave; the context stays held for the output
    // projection.
    for (const Task& task : wave) {
      if (!task.query_blocks.empty()) {
        // Block views exist only for multi-block groups; with one block the view is the query
        // buffer itself.
        if (nb > 1) {
          for (const Buffer& view : task.query_blocks) builder_.release(view);
        }
        // Tasks that read their query in place did not own it, so it is not released here.
        builder_.release(task.query);
      }
      builder_.release(task.scores);
    }
  }
  // The whole attention, every wave and both passes, is recorded as one stage.
  builder_.stage(StageKind::Attention, layer, first);
  AttentionResult result;
  result.context.reserve(std::size_t{g_.row_shards} * g_.column_blocks);
  // Flattens the shard-major context table, matching the order `layer` indexes with r * h + c.
  for (const std::vector<Buffer>& shard : contexts)
    result.context.insert(result.context.end(), shard.begin(), shard.end());
  for (const Task& task : tasks) {
    // Views are listed only when nb > 1; with nb == 1 they are the context buffer itself.
    result.held.push_back(task.context);
    if (nb > 1) result.held.insert(result.held.end(), task.context_blocks.begin(), task.context_blocks.end());
  }
  return result;
}

// Adds each column block of the update to the stream on its row tile, writing a fresh row value in
// `region`.
Result<std::vector<RowValue>> Planner::residual(std::uint16_t layer, const std::vector<RowValue>& stream,
                                                const std::vector<Buffer>& update,
                                                std::span<const std::uint32_t> region, std::string_view name) {
  const std::uint64_t first = builder_.phase_count();
  std::vector<RowValue> output;
  output.reserve(g_.row_shards);
  // Output lives in the caller's region, not in the stream's, so the input blocks stay intact
  // while the additions read them.
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) output.push_back(row_value(r, region[r]));
  // Shards sharing a row tile share its exchange window.
  std::vector<std::uint16_t> shards_on_tile(g_.config.tile_count, 0);
  std::uint16_t most = 0;
  for (std::uint16_t r = 0; r < g_.row_shards; ++r)
    most = std::max<std::uint16_t>(most, ++shards_on_tile[row_tile_[r]]);
  // Columns per exchange so every shard on the busiest tile fits. Example: a 4 KiB block, 2 shards
  // per tile and a 32 KiB window give 4 columns; never fewer than 1.
  const std::uint32_t per_exchange =
      std::max<std::uint32_t>(1, EXCHANGE_WINDOW_BYTES / (std::uint32_t{g_.maximum_rows} * BLOCK_ROW_BYTES * most));
  for (std::uint16_t next = 0; next < g_.column_blocks;) {
    const std::uint16_t end =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(g_.column_blocks, next + per_exchange));
    builder_.begin_exchange(std::size_t{g_.row_shards} * static_cast<std::size_t>(end - next));
    for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
      for (std::uint16_t c = next; c < end; ++c) {
        const Buffer& block = update[std::size_t{r} * g_.column_blocks + c];
        // Update block (r, c) travels from the tile that computed it to the shard's row tile.
        VORN_TRY_VOID(builder_.send(block.tensor, block.tile, row_tile_[r], row_bytes(r)));
      }
    }
    builder_.end_exchange();
    builder_.begin_compute(std::size_t{g_.row_shards} * static_cast<std::size_t>(end - next));
    for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
      for (std::uint16_t c = next; c < end; ++c) {
        const Buffer& block = update[std::size_t{r} * g_.column_blocks + c];
        const std::uint64_t elements = std::uint64_t{g_.shard_rows(r)} * BLOCK_COLUMNS;
        // Writes block c of the output from the stream block and the received update block.
        builder_.command(kernel(row_tile_[r], output[r].blocks[c].tensor, {stream[r].blocks[c].tensor, block.tensor},
                                kernel_name({.family = KernelFamily::ResidualAdd}), {elements}, std::string{name},
                                fmt::format("layer {} {} block ({}, {})", layer, name, r, c), layer));
      }
    }
    builder_.end_compute();
    next = end;
  }
  builder_.stage(StageKind::Residual, layer, first);
  return output;
}

// Plans one layer: attention block then feed-forward block, in pre-norm or post-norm order,
// releasing each buffer after its last reader.
Result<void> Planner::layer(std::uint16_t layer) {
  // With one layer per run every layer reuses the single placed set of weights.
  const TransformerLayerPlacement& w = weights_[g_.layers_per_run == 1 ? 0 : layer];
  const std::uint16_t h = g_.column_blocks;
  const std::uint16_t f = g_.feed_forward_blocks;
  const bool pre = g_.config.norm_first;
  // Turns each shard's column blocks into product left inputs.
  auto blocks_of = [&](const std::vector<RowValue>& values) {
    std::vector<std::vector<Source>> left(g_.row_shards);
    for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
      for (const Buffer& block : values[r].blocks) left[r].push_back(source_of(block));
    }
    return left;
  };
  auto jobs_for = [&](const std::vector<std::vector<Source>>& left, const std::vector<BlockPlacement>& weight,
                      std::uint16_t columns, const std::vector<BlockPlacement>& bias, std::string_view name,
                      std::vector<ProductJob>& jobs) {
    // Jobs are shard-major then column; `outputs_of` and the Q, K, V split below rely on this
    // order.
    for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
      for (std::uint16_t c = 0; c < columns; ++c) {
        jobs.push_back(ProductJob{.shard = r,
                                  .column = c,
                                  .left = left[r],
                                  .weight = &weight,
                                  .weight_columns = columns,
                                  .bias = bias.empty() ? nullptr : &bias,
                                  .name = name,
                                  .output = {}});
      }
    }
  };
  auto outputs_of = [](const std::vector<ProductJob>& jobs, std::size_t from, std::size_t count) {
    std::vector<Buffer> buffers;
    buffers.reserve(count);
    for (std::size_t i = from; i < from + count; ++i) buffers.push_back(jobs[i].output);
    return buffers;
  };

  // Attention block.
  std::vector<RowValue> attention_input_owned;
  if (pre) {
    // Pre-norm normalises the stream into the norm region; post-norm feeds the stream to the
    // projections directly.
    VORN_TRY(attention_input_owned, layer_norm(layer, stream_, norm_region_, w.norm1_gain, w.norm1_bias, "norm1"));
  }
  const std::vector<RowValue>& attention_input = pre ? attention_input_owned : stream_;
  std::vector<ProductJob> qkv;
  const auto left = blocks_of(attention_input);
  // Q, K and V jobs go into one list so a single product call schedules all three in shared waves.
  jobs_for(left, w.wq, h, w.bq, "q", qkv);
  jobs_for(left, w.wk, h, w.bk, "k", qkv);
  jobs_for(left, w.wv, h, w.bv, "v", qkv);
  VORN_TRY_VOID(product(layer, qkv, h, PostOperation::None));
  // The normalised input is freed once the Q, K and V products have read it.
  if (pre) release(attention_input_owned);
  const std::size_t count = std::size_t{g_.row_shards} * h;
  // Q, K and V occupy equal consecutive ranges of the job list, each row_shards × h long.
  const std::vector<Buffer> q = outputs_of(qkv, 0, count);
  const std::vector<Buffer> k = outputs_of(qkv, count, count);
  const std::vector<Buffer> v = outputs_of(qkv, 2 * count, count);
  VORN_TRY(const auto context, attention(layer, q, k, v));
  // Q, K and V outputs are freed once attention has read them.
  for (const ProductJob& job : qkv) builder_.release(job.output);

  std::vector<std::vector<Source>> context_left(g_.row_shards);
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) {
    // Context block (r, c) becomes inner block c of shard r for the output projection.
    for (std::uint16_t c = 0; c < h; ++c) context_left[r].push_back(source_of(context.context[std::size_t{r} * h + c]));
  }
  std::vector<ProductJob> projected;
  jobs_for(context_left, w.wo, h, w.bo, "o", projected);
  VORN_TRY_VOID(product(layer, projected, h, PostOperation::None));
  // Context buffers and their views are freed once the output projection has read them.
  for (const Buffer& buffer : context.held) builder_.release(buffer);

  VORN_TRY(std::vector<RowValue> sum,
           residual(layer, stream_, outputs_of(projected, 0, projected.size()), sum_region_, "residual1"));
  // The old stream is freed only after the residual has read it; the stream region is written
  // again at the end of this layer.
  release(stream_);
  for (const ProductJob& job : projected) builder_.release(job.output);
  // The feed-forward block reads `ff_input` and adds to `carried`.
  std::vector<RowValue> carried;
  std::vector<RowValue> ff_input;
  if (pre) {
    // Pre-norm carries the raw sum forward and normalises a copy into the norm region for the
    // feed-forward input.
    carried = std::move(sum);
    VORN_TRY(ff_input, layer_norm(layer, carried, norm_region_, w.norm2_gain, w.norm2_bias, "norm2"));
  } else {
    // Post-norm normalises the sum into the norm region, and that normalised value is both the
    // feed-forward input and what gets added back.
    VORN_TRY(carried, layer_norm(layer, sum, norm_region_, w.norm1_gain, w.norm1_bias, "norm1"));
    release(sum);
  }
  const std::vector<RowValue>& up_input = pre ? ff_input : carried;

  std::vector<ProductJob> up;
  jobs_for(blocks_of(up_input), w.w1, f, w.b1, "ff1", up);
  // The up projection has h inner blocks and ends with the activation; f output columns per shard.
  VORN_TRY_VOID(product(layer, up, h, PostOperation::Activation));
  if (pre) release(ff_input);
  std::vector<std::vector<Source>> hidden(g_.row_shards);
  // Up jobs are shard-major, so each shard's list gets its f hidden blocks in column order, the
  // inner blocks of the down projection.
  for (const ProductJob& job : up) hidden[job.shard].push_back(source_of(job.output));
  std::vector<ProductJob> down;
  jobs_for(hidden, w.w2, h, w.b2, "ff2", down);
  // The down projection runs over f inner blocks back to h columns.
  VORN_TRY_VOID(product(layer, down, f, PostOperation::None));
  for (const ProductJob& job : up) builder_.release(job.output);

  if (pre) {
    // Pre-norm writes the new stream straight into the stream region, already freed above.
    VORN_TRY(stream_, residual(layer, carried, outputs_of(down, 0, down.size()), stream_region_, "residual2"));
  } else {
    VORN_TRY(std::vector<RowValue> second,
             residual(layer, carried, outputs_of(down, 0, down.size()), sum_region_, "residual2"));
    VORN_TRY(stream_, layer_norm(layer, second, stream_region_, w.norm2_gain, w.norm2_bias, "norm2"));
    release(second);
  }
  // The carried value was read by the last residual, so it is freed before the next layer reuses
  // its region.
  release(carried);
  for (const ProductJob& job : down) builder_.release(job.output);
  return {};
}

Result<TransformerPlan> Planner::run() {
  // Resident placement must come first: it sets the row tiles, regions and compute order that
  // every stage uses.
  VORN_TRY_VOID(place_resident());
  stream_.reserve(g_.row_shards);
  // The first stream value sits in each shard's stream region, where the input is expected.
  for (std::uint16_t r = 0; r < g_.row_shards; ++r) stream_.push_back(row_value(r, stream_region_[r]));
  input_ = block_placements(stream_);
  for (std::uint16_t layer = 0; layer < g_.layers_per_run; ++layer) {
    // Mark taken before each layer, but used only after layer 0.
    const Builder::Mark before = builder_.mark();
    VORN_TRY_VOID(this->layer(layer));
    // After the first layer the builder is told to reserve layers_per_run − 1 repeats of what was
    // planned since the mark.
    if (layer == 0) builder_.reserve_repeats(before, g_.layers_per_run - 1u);
  }

  TransformerPlan plan;
  plan.input = std::move(input_);
  // Both layer paths leave the final stream in the stream regions, so output and input share
  // placements.
  plan.output = block_placements(stream_);
  plan.weights = std::move(weights_);
  plan.layers = g_.config.layers;
  plan.layers_per_run = g_.layers_per_run;
  plan.row_block = g_.maximum_rows;
  plan.row_shards = g_.row_shards;
  // One attention task per group and shard, matching the tasks `attention` builds.
  plan.attention_tasks = static_cast<std::uint16_t>(std::uint32_t{g_.groups} * g_.row_shards);
  // `finish` fills the plan's stage list and returns the schedule.
  plan.schedule = builder_.finish(plan.stages);
  return plan;
}

}  // namespace

}  // namespace detail

Result<TransformerPlan> plan_transformer(const TransformerConfig& config) {
  // Geometry derivation validates the config; an error there is returned before any planning.
  VORN_TRY(const detail::Geometry geometry, detail::geometry(config));
  detail::Planner planner(geometry);
  // Each call plans with a fresh planner, so no state carries over between calls.
  return planner.run();
}

}  // namespace vorn_compiler::transformer
