/*
 * Builds a blocked MLP plan from a GEMM row block chosen by the tuner, then checks the plan's
 * structure: the weight count, matching input and output blocks, counts of fused activation and
 * copy phases, a home allocation for every kernel output, and allocation addresses against fixed
 * bounds. The checks read only the returned plan and its schedule.
 */
#include "mlp_checks.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "vorn_compiler/planners/gemm_tuning.hpp"
#include "vorn_compiler/planners/mlp.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_compiler::mlp::tests {

VORN_SELF_CHECK(composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries) {
  // The config below passes the same 512, 2048, 64 and 1472 values, so the plan is built with the
  // row block the tuner picked for them.
  const auto row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
  VORN_CHECK_MSG(row_block.has_value(), "no row block for a 512 x 2048 layer");
  const BlockedMlpPlan plan = vorn_support::checks::require(
      plan_blocked_mlp(BlockedMlpConfig{512, 2048, 8, 64, 64, *row_block, 1472, 0xa0000, 0xe8000, GemmDataType::F32}));

  VORN_CHECK_EQ(plan.weights.size(), 8U);
  VORN_CHECK_EQ(plan.input.size(), plan.output.size());
  // Input and output block lists pair up by index, and each pair must cover the same rows and
  // columns; fields other than these four are not compared.
  for (std::size_t i = 0; i < plan.input.size(); ++i) {
    const BlockPlacement& in = plan.input[i];
    const BlockPlacement& out = plan.output[i];
    VORN_CHECK_MSG(in.row_start == out.row_start && in.rows == out.rows && in.column_start == out.column_start &&
                       in.columns == out.columns,
                   "input block {} and output block {} cover different elements", in, out);
  }

  std::size_t gelu_phases = 0;
  std::size_t copy_phases = 0;
  for (const Phase& phase : plan.schedule.phases) {
    const Phase::Compute* compute = phase.compute();
    // A compute phase is classed by the operation of its first command; phases with no commands
    // are not counted.
    if (compute == nullptr || compute->commands.empty()) continue;
    const std::string& operation = compute->commands.front().specialization.operation;
    if (operation == "gelu_c16_to_a8") ++gelu_phases;
    if (operation == "copy_u64") ++copy_phases;
  }
  // Eight activation phases and exactly one copy phase are expected for this eight-weight plan.
  VORN_CHECK_EQ(gelu_phases, 8U);
  VORN_CHECK_EQ(copy_phases, 1U);

  // Used as a set of (tensor id, tile) pairs of home allocations only; staging allocations are
  // left out, so a kernel whose output has only a staging buffer on its tile fails the next loop.
  std::map<std::pair<std::uint64_t, std::uint16_t>, bool> homes;
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_home()) homes.emplace(std::pair{allocation.tensor.value, allocation.tile}, true);
  }
  for (std::size_t index = 0; index < plan.schedule.phases.size(); ++index) {
    const Phase::Compute* compute = plan.schedule.phases[index].compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      VORN_CHECK_MSG(homes.contains({command.output.value, command.tile}),
                     "phase {} kernel {} has no output allocation for tensor {} on tile {}", index,
                     command.specialization.operation, command.output.value, command.tile);
    }
  }

  for (const Allocation& allocation : plan.schedule.allocations) {
    // An overflowing end saturates to the 32-bit maximum, so such an allocation passes only by
    // starting below 0xa0000.
    const std::uint32_t end = vorn_support::checked_add(allocation.address, allocation.size)
                                  .value_or(std::numeric_limits<std::uint32_t>::max());
    VORN_CHECK_MSG(allocation.address < 0xa0000 || end <= 0xe8000, "allocation outside the data window: {}",
                   allocation);
  }
}

}  // namespace vorn_compiler::mlp::tests
