// The verification report shared by `vornc verify` and the --verify flag of
// the planning commands: one summary line, and when something is wrong the
// first violations and their count.
#pragma once

#include <string>
#include <vector>

#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_exchange/topology.hpp"

namespace vornc {

// The violations listed in full; the rest are counted.
inline constexpr std::size_t LISTED_VIOLATIONS = 50;

struct Verification {
  // The report, ending in "verified: P exchange phases, G groups, R receive
  // blocks, W words, N violations"; empty when nothing was verified.
  std::string text;
  bool proven = true;
};

[[nodiscard]] Verification verify_lowered(const vorn_compiler::Schedule& schedule,
                                          const std::vector<vorn_compiler::LoweredExchangePhase>& exchanges,
                                          const vorn_exchange::Topology& topology);

}  // namespace vornc
