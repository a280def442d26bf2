// vornc view WORKLOAD: the planning commands (every workload), import and lower, each as a
// subcommand with its own flags, writing the board view (-o FILE.html)
// instead of what --emit names.
#include <memory>
#include <utility>
#include <vector>

#include "command_families.hpp"
#include "emit.hpp"
#ifdef VORN_HAVE_ONNX
#include "onnx_commands.hpp"
#endif

namespace vornc {

Command view_command() {
  return {VIEW_COMMAND, "write the board view of a workload or schedule as one HTML page",
          [](CLI::App& command) -> Runner {
            command.require_subcommand(1);
            std::vector<Command> workloads = plan_commands();
#ifdef VORN_HAVE_ONNX
            workloads.push_back(import_command());
#endif
            workloads.push_back(lower_command());
            auto runners = std::make_shared<std::vector<std::pair<CLI::App*, Runner>>>();
            for (const Command& workload : workloads) {
              // The workload's own set-up; its emit flags see that they sit
              // under `view` and ask for -o only.
              CLI::App* sub = command.add_subcommand(std::string(workload.name), std::string(workload.description));
              runners->emplace_back(sub, workload.set_up(*sub));
            }
            return [runners] {
              for (const auto& [sub, runner] : *runners) {
                if (sub->parsed()) return runner();
              }
              throw UsageError("view: name a workload (encoder, gemm, mlp, attention, transformer, import or lower)");
            };
          }};
}

}  // namespace vornc
