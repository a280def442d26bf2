// The blocked multi-layer perceptron planner: `layers` identical layers, each
// a blocked matrix product of the activations with its own resident weight
// matrix followed by GeLU, composed into one schedule. Between layers the
// accumulators are not evacuated: a GeLU kernel reads each accumulator and
// writes the next layer's input block directly.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/gemm_tuning.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_compiler::mlp {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;                  // rows of the activations
  std::uint16_t width = 0;                  // columns of the activations; weights are width x width
  std::uint16_t layers = 0;                 // at least 1
  std::uint16_t block_dimension = 0;        // GEMM column block width
  std::uint16_t inner_block_dimension = 0;  // GEMM inner block depth; equal to block_dimension for fused boundaries
  std::uint16_t row_block_dimension = 0;    // row block of the GEMM tuning
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;   // first byte of the resident data window
  std::uint32_t data_limit = 0;  // end (exclusive) of the resident data window
  GemmDataType data_type = GemmDataType::F32;
  bool operator==(const BlockedMlpConfig&) const = default;
};

struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;                 // the first layer's left blocks
  std::vector<std::vector<BlockPlacement>> weights;  // each layer's right blocks, in layer order
  std::vector<BlockPlacement> output;                // the MLP's result blocks
  bool operator==(const BlockedMlpPlan&) const = default;
};

// The configuration's conditions one by one: batch, width and layers at
// least 1, then those of check_gemm_config for a batch x width x width
// product (batch in place of rows, width in place of inner_dimension and
// columns). The first one broken is a CompileError::Graph with its field.
// The row block is not checked.
[[nodiscard]] Result<void> check_mlp_config(const BlockedMlpConfig& config);

// Checks the configuration (check_mlp_config, then the row block), plans
// every layer in its own resident band and composes the schedules with fused
// GeLU boundaries. Deterministic; the first failing step returns its error,
// errors of `plan_blocked_gemm` unchanged.
[[nodiscard]] Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

// End of a layer's resident band: the largest block end over the left, right
// and output blocks.
[[nodiscard]] Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);

// Adds `base` to every tensor number of the plan: placements, allocations,
// transfers and command operands. Nothing changes when a number would wrap.
[[nodiscard]] Result<void> remap_tensors(BlockedGemmPlan& plan, std::uint64_t base);

// The largest tensor number among the plan's allocations; 0 without any.
[[nodiscard]] std::uint64_t maximum_tensor(const BlockedGemmPlan& plan);

// Tags every command with its layer and prefixes its label. The MLP planner
// has its layers' commands built with these entries already in place.
void annotate_layer(Schedule& schedule, std::uint16_t layer);

// Cuts the evacuation off a single-wave plan and returns where its
// accumulators lie, one placement per output block. `waves` are the plan's
// wave phases, as its planner gave them (the last round, the evacuation and
// the copy are taken from there).
[[nodiscard]] Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan,
                                                                           std::span<const GemmWavePhases> waves);

// Appends one GeLU boundary from `source` to `destination` blocks: an
// exchange phase for the blocks that change tiles, then a compute phase.
[[nodiscard]] Result<void> append_activation_transition(std::vector<Phase>& phases,
                                                        std::vector<Allocation>& allocations,
                                                        const std::vector<BlockPlacement>& source,
                                                        const std::vector<BlockPlacement>& destination,
                                                        std::uint16_t layer, GemmDataType data_type);

// Moves a layer's phases and allocations to the end of the composed lists,
// shifting its phase numbers behind the phases already there.
[[nodiscard]] Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                           Schedule schedule);

// Field lists: the one place each record's fields are named, in order.

constexpr auto describe(std::type_identity<BlockedMlpConfig>) {
  using namespace vorn_support::describing;
  using C = BlockedMlpConfig;
  return record<C>(
      "BlockedMlpConfig", member("batch", &C::batch), member("width", &C::width), member("layers", &C::layers),
      member("block_dimension", &C::block_dimension), member("inner_block_dimension", &C::inner_block_dimension),
      member("row_block_dimension", &C::row_block_dimension), member("tile_count", &C::tile_count),
      member("data_base", &C::data_base), member("data_limit", &C::data_limit), member("data_type", &C::data_type));
}

constexpr auto describe(std::type_identity<BlockedMlpPlan>) {
  using namespace vorn_support::describing;
  using P = BlockedMlpPlan;
  return record<P>("BlockedMlpPlan", member("schedule", &P::schedule), member("input", &P::input),
                   member("weights", &P::weights), member("output", &P::output));
}

}  // namespace vorn_compiler::mlp
