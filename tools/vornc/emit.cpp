#include "emit.hpp"

#include "command.hpp"
#include "json_records.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace vornc {

using namespace vorn_compiler;

void add_emit_flags(CLI::App& command, EmitFlags& flags, bool has_plan) {
  command
      .add_option("--emit", flags.kind,
                  has_plan ? "what to print: summary, schedule, plan, exchanges or programs"
                           : "what to print: summary, schedule, exchanges or programs")
      ->capture_default_str();
  add_output_flag(command, flags.output);
}

EmitKind parse_emit(const std::string& kind, bool has_plan) {
  if (kind == "summary") return EmitKind::Summary;
  if (kind == "schedule") return EmitKind::Schedule;
  if (kind == "plan" && has_plan) return EmitKind::Plan;
  if (kind == "exchanges") return EmitKind::Exchanges;
  if (kind == "programs") return EmitKind::Programs;
  throw UsageError(fmt::format("--emit: '{}' is not one of {}", kind,
                               has_plan ? "summary, schedule, plan, exchanges, programs"
                                        : "summary, schedule, exchanges, programs"));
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

}  // namespace

void emit(const EmitFlags& flags, EmitKind kind, const Planned& planned, Progress& progress) {
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  switch (kind) {
    case EmitKind::Summary: {
      progress.stage("lowering exchanges");
      const auto exchanges = require(planned.schedule.lower_exchanges(topology));
      const std::string report = summary_report(planned.workload, planned.schedule, exchanges, topology);
      progress.finish();
      deliver(flags.output, [&](Output& out) { out.write(report); });
      return;
    }
    case EmitKind::Schedule:
      progress.stage("writing the schedule");
      deliver_document(flags, progress, [&](Output& out) { write_schedule(out, planned.schedule); });
      return;
    case EmitKind::Plan:
      progress.stage("writing the plan");
      deliver_document(flags, progress, planned.write_plan);
      return;
    case EmitKind::Exchanges: {
      progress.stage("lowering exchanges");
      const auto exchanges = require(planned.schedule.lower_exchanges(topology));
      progress.stage("writing exchange phases", exchanges.size(), "phases");
      deliver_document(flags, progress, [&](Output& out) { write_list(out, exchanges, &progress); });
      return;
    }
    case EmitKind::Programs: {
      progress.stage("lowering per-tile programs");
      const auto programs = require(planned.schedule.lower_tile_programs(topology));
      progress.stage("writing per-tile programs", programs.size(), "tiles");
      deliver_document(flags, progress, [&](Output& out) { write_list(out, programs, &progress); });
      return;
    }
  }
}

}  // namespace vornc
