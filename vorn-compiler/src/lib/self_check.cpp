/*
 * Lists four allocator checks in a table of descriptors built once. The table is handed, with the
 * command-line arguments, to `run_main`, whose result is returned.
 */
#include "lib/self_check.hpp"

#include <array>

// Each group of checks declares its entries in its own header.
#include "lib/allocator_checks.hpp"
#include "lib/compile_checks.hpp"

// Pairs the qualified name string with the result of the function named by appending `_location`
// to the check. The third field is left value-initialised, and the last field is the check's
// address.
#define VORN_CHECK_ENTRY(full_name, function) \
  ::vorn_support::checks::CheckDescriptor { full_name, function##_location(), {}, &function }

namespace vorn_compiler {

std::span<const vorn_support::checks::CheckDescriptor> self_check_table() {
  // The array size must equal the number of entries. Any surplus slots would hold
  // value-initialised descriptors.
  static const std::array<vorn_support::checks::CheckDescriptor, 4> table{{
      VORN_CHECK_ENTRY("tests::constrained_allocator_obeys_bounds_and_reuses_dead_storage",
                       tests::constrained_allocator_obeys_bounds_and_reuses_dead_storage),
      VORN_CHECK_ENTRY("tests::constrained_allocator_reports_exhaustion", tests::constrained_allocator_reports_exhaustion),
      VORN_CHECK_ENTRY("tests::live_allocations_do_not_overlap", tests::live_allocations_do_not_overlap),
      VORN_CHECK_ENTRY("tests::segmented_allocator_never_spans_holes_and_reuses_lifetimes",
                       tests::segmented_allocator_never_spans_holes_and_reuses_lifetimes),
  }};
  // The span points into static storage, so it stays valid after the function returns.
  return table;
}

int main(int argc, const char* const* argv) {
  return vorn_support::checks::run_main(self_check_table(), argc, argv);
}

}  // namespace vorn_compiler
