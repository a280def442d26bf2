// The verification shared by `vornc verify` and the --verify flag of the
// planning commands: the report of vorn_verify/report.hpp.
#pragma once

#include <string>
#include <vector>

#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_exchange/topology.hpp"

namespace vornc {

struct Verification {
  // The report, ending in its verdict ("proven: ..." or "NOT proven: N
  // violations ..."); empty when nothing was verified.
  std::string text;
  bool proven = true;
};

[[nodiscard]] Verification verify_lowered(const vorn_compiler::Schedule& schedule,
                                          const std::vector<vorn_compiler::LoweredExchangePhase>& exchanges,
                                          const vorn_exchange::Topology& topology);

}  // namespace vornc
