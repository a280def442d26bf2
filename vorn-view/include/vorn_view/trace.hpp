// The Chrome trace-event form of a schedule (`--emit trace`), which Perfetto
// and chrome://tracing open as they are. Each board row is a process and each
// tile a thread of it. Every kernel command is a slice of its estimated
// cycles; every exchange phase is one slice on each tile that takes part,
// with the groups the tile sends and receives as arguments, and a flow arrow
// runs from each sender to each of its receivers. Phases follow one another
// on one clock; one trace microsecond stands for one estimated cycle.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "vorn_support/output.hpp"
#include "vorn_view/summary.hpp"
#include "vorn_view/timeline.hpp"

namespace vorn_view {

// Writes the trace of `schedule`, whose exchanges were lowered into
// `exchanges`. Nothing is written when the schedule cannot be timed
// (build_timeline's error is returned).
[[nodiscard]] std::expected<void, std::string> write_trace(
    vorn_support::Output& out, const Workload& workload, const vorn_compiler::Schedule& schedule,
    std::span<const vorn_compiler::LoweredExchangePhase> exchanges, const vorn_exchange::Topology& topology,
    const CostModel& model);

}  // namespace vorn_view
