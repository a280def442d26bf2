// The command families, one source file each; the dispatcher's table lists
// them in the order --help shows them.
#pragma once

#include <vector>

#include "command.hpp"

namespace vornc {

// encoder, gemm, mlp, attention (plan_commands.cpp).
[[nodiscard]] std::vector<Command> plan_commands();
// lower (lower_command.cpp).
[[nodiscard]] Command lower_command();
// tune (tune_command.cpp).
[[nodiscard]] Command tune_command();
// exchange point-to-point|multicast (exchange_commands.cpp).
[[nodiscard]] Command exchange_command();
// reference (reference_command.cpp).
[[nodiscard]] Command reference_command();

}  // namespace vornc
