// vornc's command line: the subcommands, their flags and what they run.
#pragma once

namespace vornc {

// Runs vornc with the given arguments and returns the process exit status:
// 0 on success, 1 when the library reports an error, 2 for a malformed
// command line, unreadable input or an output that cannot be written.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace vornc
