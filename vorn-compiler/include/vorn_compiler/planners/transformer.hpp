// The transformer planner: a stack of encoder layers (model/transformer.hpp)
// planned over the tiles so that running the per-tile programs computes every
// layer exactly as `transformer_reference` does, float for float.
//
// The token rows are cut into balanced row shards; every activation lives as
// 64-column blocks of one shard (block-major), each shard's residual stream on
// a row tile of its own:
//   1. layer norms and residual additions run on the row tiles over whole rows;
//   2. the six projections are blocked F32 products: each output block
//      accumulates on one compute tile over the inner blocks in ascending
//      order, its left block multicast from where it lies and its 64 x 64
//      weight block from the tile where the weight is resident;
//   3. attention runs one task per (column-block group, row shard) holding
//      every score row of its heads: the keys stream past it in ascending
//      order, a row softmax follows, then the values in ascending order;
//   4. exchanges move blocks from one stage's tiles to the next stage's; the
//      stages run one after another, never overlapping.
// Every sum runs in the reference's order, so the result is bit-equal.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn_compiler/model/transformer.hpp"
#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_compiler::transformer {

// Width of every activation and weight block: the F32 GEMM kernels' column
// block.
inline constexpr std::uint16_t BLOCK_COLUMNS = 64;

// Where one layer's parameters are resident. Matrix blocks are 64 x 64
// (block_row = inner block, block_column = output column block); a bias is
// one 1 x 64 block per output column block; a norm's gain and bias are one
// 1 x hidden placement each. The vectors are empty where the configuration
// leaves the parameter out.
struct TransformerLayerPlacement {
  std::vector<BlockPlacement> wq, wk, wv, wo, w1, w2;
  std::vector<BlockPlacement> bq, bk, bv, bo, b1, b2;
  std::vector<BlockPlacement> norm1_gain, norm1_bias, norm2_gain, norm2_bias;
  bool operator==(const TransformerLayerPlacement&) const = default;
};

// A run of phases that one stage of one layer takes.
enum class StageKind : std::uint8_t {
  LayerNorm,   // a layer norm on the row tiles (with its gain and bias exchange)
  Projection,  // a blocked product: q, k, v, the attention output, or a feed-forward product
  Attention,   // scores, softmax and context of every head
  Residual,    // a residual addition: blocks to the row tiles, then the sums
};

struct TransformerStage {
  StageKind kind = StageKind::LayerNorm;
  std::uint16_t layer = 0;
  std::uint64_t first_phase = 0;  // index in Schedule::phases
  std::uint64_t phase_count = 0;  // consecutive phases from first_phase
  bool operator==(const TransformerStage&) const = default;
};

struct TransformerPlan {
  Schedule schedule;
  // The input's blocks (row shard x 64 columns, on the row tiles), where the
  // host writes the stack's input before the run.
  std::vector<BlockPlacement> input;
  // Every layer's parameters, in layer order; one entry when the weights are
  // streamed (the host loads layer l's weights there before the l-th run).
  std::vector<TransformerLayerPlacement> weights;
  // The output's blocks, at the input's addresses (with streamed weights,
  // the output of one run is the input of the next).
  std::vector<BlockPlacement> output;
  std::uint16_t layers = 0;  // layers of the stack
  // Layers the schedule computes per run: `layers`, or 1 with streamed weights.
  std::uint16_t layers_per_run = 0;
  std::uint16_t row_block = 0;           // the row shards' most rows, as chosen
  std::uint16_t row_shards = 0;          // shards of the token rows
  std::uint16_t attention_tasks = 0;     // tasks of one attention stage
  std::vector<TransformerStage> stages;  // in phase order, covering every phase
  bool operator==(const TransformerPlan&) const = default;
};

// Plans the stack. Deterministic; the first failing check returns its error.
// Errors: CompileError::Graph naming the field and the rule for a
// configuration that cannot be planned (checked one by one, before any
// placement); CompileError::Memory naming the bytes needed and available when
// the resident data does not fit the tiles' data windows.
[[nodiscard]] Result<TransformerPlan> plan_transformer(const TransformerConfig& config);

// The checks of plan_transformer that need no placement, in its order.
[[nodiscard]] Result<void> validate(const TransformerConfig& config);

[[nodiscard]] std::string_view stage_name(StageKind kind) noexcept;

constexpr auto describe(std::type_identity<StageKind>) {
  using namespace vorn_support::describing;
  return enumeration(named(StageKind::LayerNorm, "LayerNorm"), named(StageKind::Projection, "Projection"),
                     named(StageKind::Attention, "Attention"), named(StageKind::Residual, "Residual"));
}

constexpr auto describe(std::type_identity<TransformerStage>) {
  using namespace vorn_support::describing;
  using S = TransformerStage;
  return record<S>("TransformerStage", member("kind", &S::kind), member("layer", &S::layer),
                   member("first_phase", &S::first_phase), member("phase_count", &S::phase_count));
}

constexpr auto describe(std::type_identity<TransformerLayerPlacement>) {
  using namespace vorn_support::describing;
  using P = TransformerLayerPlacement;
  return record<P>("TransformerLayerPlacement", member("wq", &P::wq), member("wk", &P::wk), member("wv", &P::wv),
                   member("wo", &P::wo), member("w1", &P::w1), member("w2", &P::w2), member("bq", &P::bq),
                   member("bk", &P::bk), member("bv", &P::bv), member("bo", &P::bo), member("b1", &P::b1),
                   member("b2", &P::b2), member("norm1_gain", &P::norm1_gain), member("norm1_bias", &P::norm1_bias),
                   member("norm2_gain", &P::norm2_gain), member("norm2_bias", &P::norm2_bias));
}

constexpr auto describe(std::type_identity<TransformerPlan>) {
  using namespace vorn_support::describing;
  using P = TransformerPlan;
  return record<P>("TransformerPlan", member("schedule", &P::schedule), member("input", &P::input),
                   member("weights", &P::weights), member("output", &P::output), member("layers", &P::layers),
                   member("layers_per_run", &P::layers_per_run), member("row_block", &P::row_block),
                   member("row_shards", &P::row_shards), member("attention_tasks", &P::attention_tasks),
                   member("stages", &P::stages));
}

}  // namespace vorn_compiler::transformer
