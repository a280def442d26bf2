/*
 * Checks that a schedule a planner accepted also lowers. lower_planned returns early on schedules
 * with more tiles than VORN21_TILE_COUNT or more estimated work than the budget. Otherwise it
 * lowers the exchanges on the tarsk topology, verifies the lowered words, then lowers per-tile
 * programs. Any failure goes to fuzz_failure, which prints the target and message and aborts.
 */
#include "lower_plan.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "entries.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_fuzz {

namespace {

// Steps, transfers and commands one run may lower.
constexpr std::uint64_t lowering_budget = std::uint64_t{1} << 17;

}  // namespace

bool small_enough_to_lower(const vorn_compiler::Schedule& schedule) noexcept {
  // The product is taken in 64 bits. For example, 1472 tiles times 90 phases is 132480, which is
  // over the 131072 budget, so such a schedule is skipped even with no transfers.
  std::uint64_t work = std::uint64_t{schedule.tile_count} * schedule.phases.size() + schedule.allocations.size();
  for (const vorn_compiler::Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) work += exchange->transfers.size();
    if (const auto* compute = phase.compute()) work += compute->commands.size();
  }
  return work <= lowering_budget;
}

void lower_planned(std::string_view target, const vorn_compiler::Schedule& schedule) {
  if (schedule.tile_count > vorn_package::VORN21_TILE_COUNT || !small_enough_to_lower(schedule)) return;
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  const auto exchanges = schedule.lower_exchanges(topology);
  // fuzz_failure never returns, so the dereferences of exchanges below are reached only on
  // success.
  if (!exchanges) {
    fuzz_failure(target, fmt::format("a plan that succeeded does not lower: {}", exchanges.error()));
  }
  // The verifier reads the words independently of the lowering: any
  // violation in a plan that lowered is a fault of the planner or lowering.
  const vorn_verify::ExchangeVerification verification =
      vorn_verify::verify_exchanges(schedule, *exchanges, topology, {.recorded_violations = 1});
  if (!verification.proven()) {
    fuzz_failure(target, fmt::format("a lowered plan does not verify: {} violations, first: {}",
                                     verification.violation_count, verification.violations.front().message));
  }
  const auto programs = schedule.lower_tile_programs(topology);
  if (!programs) {
    fuzz_failure(target, fmt::format("a plan that succeeded does not lower: {}", programs.error()));
  }
}

void fuzz_failure(std::string_view target, std::string_view what) {
  // %.*s with the view's size prints the string_views, which need not be null-terminated.
  std::fprintf(stderr, "fuzz target %.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace vorn_fuzz
