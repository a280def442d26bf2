// Self-checks of the row-block tuning and the blocked GEMM planner.
#pragma once

#include "self_check.hpp"

namespace vorn_compiler::tests {

VORN_DECLARE_SELF_CHECK(gemm_tuning_candidates_are_feasible_and_layout_distinct);
VORN_DECLARE_SELF_CHECK(blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels);
VORN_DECLARE_SELF_CHECK(blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment);
VORN_DECLARE_SELF_CHECK(blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies);

}  // namespace vorn_compiler::tests
