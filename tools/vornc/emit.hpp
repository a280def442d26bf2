// The shared emit-and-write path of the commands that produce a schedule
// (encoder, gemm, mlp, attention, lower): --emit KIND and -o FILE, the cost
// model's rates for the trace, and what each kind writes. Under `vornc view`
// the same commands write the board view instead and have no --emit.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <span>
#include <string>

#include "progress.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_support/output.hpp"
#include "vorn_view/summary.hpp"
#include "vorn_view/timeline.hpp"

namespace vornc {

using vorn_view::CostModel;
using vorn_view::Workload;

enum class EmitKind { Summary, Schedule, Plan, Exchanges, Programs, Trace, BoardView };

// The name of the command whose subcommands write the board view.
inline constexpr std::string_view VIEW_COMMAND = "view";

struct EmitFlags {
  std::string kind = "summary";
  std::string output;
  // Set when the command is a subcommand of `vornc view`.
  bool board_view = false;
  std::string macs_per_cycle = std::to_string(CostModel{}.macs_per_cycle);
  std::string elements_per_cycle = std::to_string(CostModel{}.elements_per_cycle);
  std::string launch_cycles = std::to_string(CostModel{}.launch_cycles);
  bool verify = false;
};

// Adds --emit, -o, --verify and the cost model's rates; `has_plan` offers
// --emit plan (the planners). Under `vornc view` it adds a required -o and
// the rates.
void add_emit_flags(CLI::App& command, EmitFlags& flags, bool has_plan);

// What to write: the kind named by --emit (a UsageError when it is not one),
// or the board view under `vornc view`.
[[nodiscard]] EmitKind parse_emit(const EmitFlags& flags, bool has_plan);

// The cost model the rate flags give; a UsageError for a rate of 0.
[[nodiscard]] CostModel read_cost_model(const EmitFlags& flags);

// What a planning command produced: its schedule, and for the planners a
// writer of the whole plan record.
struct Planned {
  Workload workload;
  // Per-tile programs take the schedule over when they are written (see emit).
  vorn_compiler::Schedule& schedule;
  std::function<void(vorn_support::Output&)> write_plan;
  // More lines for the summary, after the report (may be empty): what the
  // workload estimates of its plan.
  std::function<std::string(const vorn_compiler::Schedule&, std::span<const vorn_compiler::LoweredExchangePhase>,
                            const vorn_exchange::Topology&)>
      summary_notes = {};
};

// Lowers what `kind` needs and writes it where the flags say. With --verify
// the lowered exchanges are also verified: the summary gains a line (other
// kinds report on standard error), and a violation makes the exit status 1.
// Returns the exit status. Writing per-tile programs, the last thing to read
// the schedule, moves it into the program stream, which leaves it empty.
[[nodiscard]] int emit(const EmitFlags& flags, EmitKind kind, Planned& planned, Progress& progress);

}  // namespace vornc
