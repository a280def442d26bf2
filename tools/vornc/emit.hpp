// The shared emit-and-write path of the commands that produce a schedule
// (encoder, gemm, mlp, attention, lower): --emit KIND and -o FILE, and what
// each kind writes.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "output.hpp"
#include "summary.hpp"
#include "vorn_compiler/schedule.hpp"

namespace vornc {

enum class EmitKind { Summary, Schedule, Plan, Exchanges, Programs };

struct EmitFlags {
  std::string kind = "summary";
  std::string output;
  bool verify = false;
};

// Adds --emit, -o and --verify; `has_plan` offers --emit plan (the planners).
void add_emit_flags(CLI::App& command, EmitFlags& flags, bool has_plan);

// The kind named by --emit, or a UsageError.
[[nodiscard]] EmitKind parse_emit(const std::string& kind, bool has_plan);

// What a planning command produced: its schedule, and for the planners a
// writer of the whole plan record.
struct Planned {
  Workload workload;
  const vorn_compiler::Schedule& schedule;
  std::function<void(Output&)> write_plan;
};

// Lowers what `kind` needs and writes it where the flags say. With --verify
// the lowered exchanges are also verified: the summary gains a line (other
// kinds report on standard error), and a violation makes the exit status 1.
// Returns the exit status.
[[nodiscard]] int emit(const EmitFlags& flags, EmitKind kind, const Planned& planned, Progress& progress);

}  // namespace vornc
