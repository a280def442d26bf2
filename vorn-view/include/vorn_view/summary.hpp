// The report `--emit summary` prints: what a compiler engineer wants to see
// of a planned and lowered workload, in aligned columns with units.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_view {

struct Workload {
  // "encoder", "gemm", ..., or "schedule" for `vornc lower`.
  std::string name;
  // Parameters in the order they are shown, e.g. {"sequence", "32"}.
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Renders the report of `schedule` and its lowered exchanges. Physical
// positions of tiles come from `topology`.
[[nodiscard]] std::string summary_report(const Workload& workload, const vorn_compiler::Schedule& schedule,
                                         const std::vector<vorn_compiler::LoweredExchangePhase>& exchanges,
                                         const vorn_exchange::Topology& topology);

// "1,234,567"
[[nodiscard]] std::string group_digits(std::uint64_t value);
// "512 B", "1.50 KiB", "3.25 MiB", "1.00 GiB"
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

}  // namespace vorn_view
