#include "lib/self_check.hpp"

#include <array>

#include "lib/gemm_checks.hpp"
#include "mlp/mlp_checks.hpp"

// Each group of checks declares its entries in its own header.

#define VORN_CHECK_ENTRY(full_name, function) \
  ::vorn_support::checks::CheckDescriptor { full_name, function##_location(), {}, &function }

namespace vorn_compiler {

std::span<const vorn_support::checks::CheckDescriptor> self_check_table() {
  static const std::array<vorn_support::checks::CheckDescriptor, 5> table{{
      VORN_CHECK_ENTRY("mlp::tests::composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries",
                       mlp::tests::composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries),
      VORN_CHECK_ENTRY("tests::blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels",
                       tests::blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels),
      VORN_CHECK_ENTRY("tests::blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment",
                       tests::blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment),
      VORN_CHECK_ENTRY("tests::blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies",
                       tests::blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies),
      VORN_CHECK_ENTRY("tests::gemm_tuning_candidates_are_feasible_and_layout_distinct",
                       tests::gemm_tuning_candidates_are_feasible_and_layout_distinct),
  }};
  return table;
}

int main(int argc, const char* const* argv) {
  return vorn_support::checks::run_main(self_check_table(), argc, argv);
}

}  // namespace vorn_compiler
