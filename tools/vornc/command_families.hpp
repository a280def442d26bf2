// The command families, one source file each; the dispatcher's table lists
// them in the order --help shows them.
#pragma once

#include <string>
#include <vector>

#include "command.hpp"
#include "vorn_compiler/schedule.hpp"

namespace vornc {

// encoder, gemm, mlp, attention (plan_commands.cpp), then the commands of
// the workload table (transformer, workload_commands.cpp).
[[nodiscard]] std::vector<Command> plan_commands();
// lower (lower_command.cpp).
[[nodiscard]] Command lower_command();
// The schedule written by --emit schedule, read from FILE or standard input
// ("-"); a UsageError when it is malformed or, unless `check_structure` is
// false, breaks a structural rule (lower_command.cpp).
[[nodiscard]] vorn_compiler::Schedule read_schedule_input(const std::string& file, bool check_structure = true);
// disasm and verify (verify_commands.cpp).
[[nodiscard]] Command disasm_command();
[[nodiscard]] Command verify_command();
// tune (tune_command.cpp).
[[nodiscard]] Command tune_command();
// exchange point-to-point|multicast (exchange_commands.cpp).
[[nodiscard]] Command exchange_command();
// reference (reference_command.cpp).
[[nodiscard]] Command reference_command();
// run gemm|mlp|attention (run_command.cpp).
[[nodiscard]] Command run_command();
// view encoder|gemm|mlp|attention|lower (view_command.cpp).
[[nodiscard]] Command view_command();

}  // namespace vornc
