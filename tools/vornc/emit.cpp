/*
 * Turns a planned workload into the output chosen by --emit, or into a board view page under the
 * view command. add_emit_flags fills EmitFlags, parse_emit maps its kind text to an EmitKind, and
 * emit lowers only what that kind needs. With --verify, emit also checks the lowered exchanges,
 * reusing them when they were already lowered. A failed verification makes the exit status 1: the
 * summary appends the report to its text, and every other kind prints it to standard error beside
 * its output.
 */
#include "emit.hpp"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "command.hpp"
#include "verify_commands.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_json/json.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_view/board_view.hpp"
#include "vorn_view/trace.hpp"

namespace vornc {

using namespace vorn_compiler;

void add_emit_flags(CLI::App& command, EmitFlags& flags, bool has_plan) {
  const CLI::App* parent = command.get_parent();
  // Subcommands of the view command share this set-up; detected by their parent's name, they
  // always write a page to a required -o and have no --emit or --verify.
  flags.board_view = parent != nullptr && parent->get_name() == VIEW_COMMAND;
  if (flags.board_view) {
    command.add_option("-o,--output", flags.output, "write the page to FILE (.html)")
        ->required()
        ->check(refuse_empty_path);
  } else {
    command
        .add_option("--emit", flags.kind,
                    has_plan ? "what to print: summary, schedule, plan, exchanges, programs or trace"
                             : "what to print: summary, schedule, exchanges, programs or trace")
        ->capture_default_str();
    add_output_flag(command, flags.output);
    command.add_flag("--verify", flags.verify,
                     "verify the lowered exchanges cycle by cycle (exit status 1 on a violation)");
  }
  // Outside the view command, the cost-model flags affect only the trace output, so their help
  // text says so.
  const char* use = flags.board_view ? "" : " (trace)";
  command
      .add_option("--macs-per-cycle", flags.macs_per_cycle,
                  fmt::format("cost model: multiply-accumulates per cycle of a tile{}", use))
      ->capture_default_str();
  command
      .add_option("--elements-per-cycle", flags.elements_per_cycle,
                  fmt::format("cost model: elements per cycle of other kernels{}", use))
      ->capture_default_str();
  command
      .add_option("--launch-cycles", flags.launch_cycles, fmt::format("cost model: cycles to start a kernel{}", use))
      ->capture_default_str();
}

EmitKind parse_emit(const EmitFlags& flags, bool has_plan) {
  if (flags.board_view) return EmitKind::BoardView;
  const std::string& kind = flags.kind;
  if (kind == "summary") return EmitKind::Summary;
  if (kind == "schedule") return EmitKind::Schedule;
  // "plan" is accepted only when the command can write a plan; otherwise it falls through to the
  // error, which lists the kinds without it.
  if (kind == "plan" && has_plan) return EmitKind::Plan;
  if (kind == "exchanges") return EmitKind::Exchanges;
  if (kind == "programs") return EmitKind::Programs;
  if (kind == "trace") return EmitKind::Trace;
  throw UsageError(fmt::format("--emit: '{}' is not one of {}", kind,
                               has_plan ? "summary, schedule, plan, exchanges, programs, trace"
                                        : "summary, schedule, exchanges, programs, trace"));
}

CostModel read_cost_model(const EmitFlags& flags) {
  const auto rate = [](std::string_view flag, const std::string& text) {
    const auto value = number<std::uint64_t>(flag, text);
    // Both rates must be at least 1, while --launch-cycles may be zero.
    if (value == 0) throw UsageError(fmt::format("{}: the rate must be at least 1", flag));
    return value;
  };
  return CostModel{rate("--macs-per-cycle", flags.macs_per_cycle),
                   rate("--elements-per-cycle", flags.elements_per_cycle),
                   number<std::uint64_t>("--launch-cycles", flags.launch_cycles)};
}

namespace {

// Writes one JSON document and the closing newline.
void deliver_document(const EmitFlags& flags, Progress& progress, const std::function<void(Output&)>& write) {
  deliver(
      flags.output,
      [&](Output& out) {
        write(out);
        out.write('\n');
      },
      &progress);
}

// With --verify, verifies `exchanges` (lowering them first when the caller
// has not) and returns the report; without, an empty report.
Verification verify_if_asked(const EmitFlags& flags, const Planned& planned,
                             const std::vector<LoweredExchangePhase>* exchanges,
                             const vorn_exchange::Topology& topology, Progress& progress) {
  if (!flags.verify) return {};
  std::vector<LoweredExchangePhase> lowered;
  // A null `exchanges` means the caller did not lower them; the local `lowered` keeps them alive
  // until verify_lowered returns.
  if (exchanges == nullptr) {
    progress.stage("lowering exchanges");
    lowered = require(planned.schedule.lower_exchanges(topology));
    exchanges = &lowered;
  }
  progress.stage("verifying exchanges");
  return verify_lowered(planned.schedule, *exchanges, topology);
}

// Writes the programs as the list Schedule::lower_tile_programs returns,
// each as it is lowered, so that only one is held at a time.
void write_programs(Output& out, TileProgramStream& programs, Progress& progress) {
  vorn_json::JsonWriter writer(out);
  writer.raw('[');
  // `first` starts true so no comma precedes the first element, giving [a,b,c]. The loop stops
  // early once `out` has failed, so a broken output stops further lowering.
  for (bool first = true; !programs.done() && !out.failed(); first = false) {
    // A program that fails to lower throws here mid-list, leaving the document unfinished; the
    // Programs case guards against this for in-place outputs.
    const LoweredTileProgram program = require(programs.next());
    if (!first) writer.raw(',');
    writer.value(program);
    progress.advance();
  }
  writer.raw(']');
  writer.flush();
}

// Reports a verification beside an output that is not the summary.
int report_aside(const Verification& verification) {
  // An empty report, which is what verify_if_asked returns without --verify, counts as success.
  if (verification.text.empty()) return 0;
  std::fputs(verification.text.c_str(), stderr);
  return verification.proven ? 0 : 1;
}

}  // namespace

int emit(const EmitFlags& flags, EmitKind kind, Planned& planned, Progress& progress) {
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  switch (kind) {
    case EmitKind::Summary: {
      progress.stage("lowering exchanges");
      // The summary always needs the lowered exchanges, and verify_if_asked reuses them instead of
      // lowering again.
      const auto exchanges = require(planned.schedule.lower_exchanges(topology));
      const Verification verification = verify_if_asked(flags, planned, &exchanges, topology, progress);
      std::string report = vorn_view::summary_report(planned.workload, planned.schedule, exchanges, topology);
      if (planned.summary_notes) report += planned.summary_notes(planned.schedule, exchanges, topology);
      report += verification.text;
      progress.finish();
      // The whole report is assembled before delivery, so a failed lowering or verification writes
      // nothing at all.
      deliver(flags.output, [&](Output& out) { out.write(report); });
      return verification.proven ? 0 : 1;
    }
    case EmitKind::Schedule: {
      // The schedule itself needs no lowered exchanges, so they are lowered only when --verify
      // asks for them.
      const Verification verification = verify_if_asked(flags, planned, nullptr, topology, progress);
      progress.stage("writing the schedule");
      deliver_document(flags, progress, [&](Output& out) { vorn_json::write_schedule(out, planned.schedule); });
      return report_aside(verification);
    }
    case EmitKind::Plan: {
      const Verification verification = verify_if_asked(flags, planned, nullptr, topology, progress);
      progress.stage("writing the plan");
      deliver_document(flags, progress, planned.write_plan);
      return report_aside(verification);
    }
    case EmitKind::Exchanges: {
      progress.stage("lowering exchanges");
      const auto exchanges = require(planned.schedule.lower_exchanges(topology));
      const Verification verification = verify_if_asked(flags, planned, &exchanges, topology, progress);
      // The progress count is in phases; the callback advances it once for each phase written.
      progress.stage("writing exchange phases", exchanges.size(), "phases");
      deliver_document(flags, progress,
                       [&](Output& out) { vorn_json::write_exchanges(out, exchanges, [&] { progress.advance(); }); });
      return report_aside(verification);
    }
    case EmitKind::Programs: {
      const Verification verification = verify_if_asked(flags, planned, nullptr, topology, progress);
      // Read now, because the schedule is moved into the stream further down.
      const std::uint64_t tiles = planned.schedule.tile_count;
      // For a file that is replaced atomically, a failure partway leaves the old target untouched.
      // A pipe or standard output cannot be taken back, so each program is lowered twice there,
      // once as a check and once for writing.
      if (written_in_place(flags.output)) {
        // A program can fail to lower after others were written, and this
        // output cannot take back what it was given: lower them all once
        // before the first is written.
        progress.stage("checking per-tile programs", tiles, "tiles");
        auto check = require(TileProgramStream::open(planned.schedule, topology));
        while (!check.done()) {
          (void)require(check.next());
          progress.advance();
        }
      }
      progress.stage("lowering per-tile programs");
      // Nothing reads the schedule after this: the stream takes it and moves
      // each command's lists and texts into its program.
      auto programs = require(TileProgramStream::open(std::move(planned.schedule), topology));
      progress.stage("writing per-tile programs", tiles, "tiles");
      deliver_document(flags, progress, [&](Output& out) { write_programs(out, programs, progress); });
      return report_aside(verification);
    }
    case EmitKind::Trace:
    case EmitKind::BoardView: {
      // Read first, so a bad rate fails before any lowering is done.
      const CostModel model = read_cost_model(flags);
      progress.stage("lowering exchanges");
      const auto exchanges = require(planned.schedule.lower_exchanges(topology));
      const Verification verification = verify_if_asked(flags, planned, &exchanges, topology, progress);
      const bool trace = kind == EmitKind::Trace;
      progress.stage(trace ? "writing the trace" : "writing the board view");
      deliver(
          flags.output,
          [&](Output& out) {
            // Both writers share one signature, so the kind only selects which of them runs.
            const auto write = trace ? vorn_view::write_trace : vorn_view::write_board_view;
            const auto written = write(out, planned.workload, planned.schedule, exchanges, topology, model);
            // The writer's error text is reported as a usage error, which gives exit status 2.
            if (!written) throw UsageError(written.error());
          },
          &progress);
      return report_aside(verification);
    }
  }
  // Reached only for a value outside the enumerators handled by the switch.
  return 0;
}

}  // namespace vornc
