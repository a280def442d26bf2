// vornc lower: reads a schedule written by --emit schedule and lowers it.
#include <memory>

#include "emit.hpp"
#include "vorn_json/json.hpp"
#include "command_families.hpp"

namespace vornc {

namespace {

struct LowerFlags {
  std::string file;
  EmitFlags emit;
};

int run_lower(const LowerFlags& f) {
  // The --emit choice is checked before the file is read, so a bad choice fails without any input
  // being touched.
  const EmitKind kind = parse_emit(f.emit, false);
  Progress progress(Progress::stderr_is_terminal());
  progress.stage("reading the schedule");
  vorn_compiler::Schedule schedule = read_schedule_input(f.file);
  // The workload's name records only where the schedule came from. Its other parts and the last
  // member stay empty, because nothing was planned here.
  Planned planned{Workload{fmt::format("schedule read from {}", input_name(f.file)), {}}, schedule, {}};
  return emit(f.emit, kind, planned, progress);
}

}  // namespace

vorn_compiler::Schedule read_schedule_input(const std::string& file, bool check_structure) {
  const std::string text = read_input(file);
  // check_structure chooses between the validating reader and the unchecked one. Both report
  // failure through an error that carries a message.
  auto schedule = check_structure ? vorn_json::read_schedule(text) : vorn_json::read_schedule_unchecked(text);
  if (!schedule) {
    // A plan (--emit plan) holds its schedule in a field; say so.
    throw UsageError(fmt::format(
        "{}: {}{}", input_name(file), schedule.error().message,
        schedule.error().schedule_field ? " (this is a plan; lower reads a schedule, from --emit schedule)" : ""));
  }
  return std::move(*schedule);
}

Command lower_command() {
  return {"lower", "lower a schedule read as JSON (FILE, or - for standard input)", [](CLI::App& command) -> Runner {
            // The flags live in a shared_ptr so that the runner, called after parsing, still sees
            // the values CLI11 wrote into them.
            auto f = std::make_shared<LowerFlags>();
            command.add_option("file", f->file, "the schedule's JSON, or - for standard input")->required();
            add_emit_flags(command, f->emit, false);
            return [f] { return run_lower(*f); };
          }};
}

}  // namespace vornc
