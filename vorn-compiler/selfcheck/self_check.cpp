/*
 * Collects the declarations of every self-check group into one static table of descriptors and
 * hands that table to the check runner. Each entry takes its name from the qualified function as
 * written, its location from the function that VORN_DECLARE_SELF_CHECK declares beside it, and its
 * body as a function pointer. The global main forwards its arguments here.
 */
#include "self_check.hpp"

#include <array>

// Each group of checks declares its entries in its own header.
#include "attention_checks.hpp"
#include "allocator_checks.hpp"
#include "compile_checks.hpp"
#include "gemm_checks.hpp"
#include "lowering_checks.hpp"
#include "reference_checks.hpp"
#include "mlp_checks.hpp"

// One table entry: the check's full name is the qualified function name as
// written, so no name is typed twice.
#define VORN_CHECK_ENTRY(function) \
  ::vorn_support::checks::CheckDescriptor { #function, function##_location(), {}, &function }

namespace vorn_compiler {

std::span<const vorn_support::checks::CheckDescriptor> self_check_table() {
  // Built once, on first call, as a function-local static; std::to_array sizes the array from the
  // list. Entries keep the ascending order of full names that the header states, so a new check
  // goes in its sorted slot, and its group header must be included above for the name to resolve.
  static const auto table = std::to_array<vorn_support::checks::CheckDescriptor>({
      VORN_CHECK_ENTRY(attention::tests::attention_plan_shards_queries_and_bounds_exchange_blocks),
      VORN_CHECK_ENTRY(attention::tests::automatic_query_blocking_never_oversubscribes_tiles),
      VORN_CHECK_ENTRY(attention::tests::long_sequence_stripes_key_value_storage),
      VORN_CHECK_ENTRY(mlp::tests::composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries),
      VORN_CHECK_ENTRY(tests::blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels),
      VORN_CHECK_ENTRY(tests::blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment),
      VORN_CHECK_ENTRY(tests::blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies),
      VORN_CHECK_ENTRY(tests::constrained_allocator_obeys_bounds_and_reuses_dead_storage),
      VORN_CHECK_ENTRY(tests::constrained_allocator_reports_exhaustion),
      VORN_CHECK_ENTRY(tests::encoder_graph_compiles_deterministically),
      VORN_CHECK_ENTRY(tests::encoder_reference_is_finite_and_repeatable),
      VORN_CHECK_ENTRY(tests::gemm_tuning_candidates_are_feasible_and_layout_distinct),
      VORN_CHECK_ENTRY(tests::live_allocations_do_not_overlap),
      VORN_CHECK_ENTRY(tests::lowering_assigns_distinct_times_to_tile_role_conflicts),
      VORN_CHECK_ENTRY(tests::lowering_coalesces_fanout_and_packs_disjoint_groups),
      VORN_CHECK_ENTRY(tests::lowering_encodes_an_all_tile_matching_in_one_epoch),
      VORN_CHECK_ENTRY(tests::lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch),
      VORN_CHECK_ENTRY(tests::lowering_places_dependent_relay_rows_on_one_timeline),
      VORN_CHECK_ENTRY(tests::lowering_selects_live_staging_as_a_later_phase_source),
      VORN_CHECK_ENTRY(tests::lowering_uses_point_schedule_for_an_independent_single_destination),
      VORN_CHECK_ENTRY(tests::randomized_exchange_encoding_preserves_static_invariants),
      VORN_CHECK_ENTRY(tests::scheduler_is_deterministic_for_varied_transfer_graphs),
      VORN_CHECK_ENTRY(tests::segmented_allocator_never_spans_holes_and_reuses_lifetimes),
  });
  // The span points into the static array, which lives for the whole program, so callers may keep
  // it.
  return table;
}

// Returns run_main's status unchanged, and the global main returns it as the process exit code.
int main(int argc, const char* const* argv) { return vorn_support::checks::run_main(self_check_table(), argc, argv); }

}  // namespace vorn_compiler
