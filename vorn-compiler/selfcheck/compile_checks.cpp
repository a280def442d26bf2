/*
 * Compiles the default encoder graph with default options and compares every pair of its
 * allocations. Any two on the same tile whose lifetimes overlap must not share a byte.
 */
#include "compile_checks.hpp"

#include "vorn_compiler/compile/allocator.hpp"
#include "vorn_compiler/compile/compile.hpp"
#include "vorn_compiler/model/encoder.hpp"

namespace vorn_compiler::tests {

using vorn_support::checks::require;

VORN_SELF_CHECK(live_allocations_do_not_overlap) {
  const Graph graph = require(encoder_graph(EncoderConfig::default_config()));
  const Schedule schedule = require(compile(graph, CompilerOptions::default_options()));
  const auto& allocations = schedule.allocations;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& earlier = allocations[i];
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& later = allocations[j];
      // Regions on different tiles, or with lifetimes that do not overlap, may legally share
      // addresses, so the check skips those pairs. The loop is quadratic in the allocation count.
      if (earlier.tile != later.tile ||
          !lifetimes_overlap(earlier.live_from, earlier.live_until, later.live_from, later.live_until)) {
        continue;
      }
      // Ends are summed in 64 bits, so a region ending at the top of the 32-bit range cannot wrap
      // around and look disjoint.
      const bool disjoint = std::uint64_t{earlier.address} + earlier.size <= later.address ||
                            std::uint64_t{later.address} + later.size <= earlier.address;
      VORN_CHECK_MSG(disjoint, "live regions share bytes:\n  {}\n  {}", earlier, later);
    }
  }
}

}  // namespace vorn_compiler::tests
