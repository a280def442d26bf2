#include "commands.hpp"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "command_families.hpp"
#include "log_sink.hpp"
#include "vorn_support/assert.hpp"

#ifndef VORN_VERSION
#error "VORN_VERSION is set by the build"
#endif

namespace vornc {

namespace {

// Every command, in the order --help lists them.
std::vector<Command> command_table() {
  std::vector<Command> table = plan_commands();
  table.push_back(lower_command());
  table.push_back(view_command());
  table.push_back(disasm_command());
  table.push_back(verify_command());
  table.push_back(tune_command());
  table.push_back(exchange_command());
  table.push_back(reference_command());
  table.push_back(run_command());
  return table;
}

// One line: CLI11's messages may span lines.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Shows what each flag takes in --help: numbers as N, the others by form.
void name_value_types(CLI::App& command) {
  for (CLI::Option* option : command.get_options()) {
    if (option->get_expected_min() == 0) continue;  // --help, --version
    const std::string name = option->get_name(false, true);
    const bool file_flag =
        name == "-o,--output" || name == "--input" || name == "--exchanges" || name == "--operands";
    const std::string type = name == "--emit"                                                      ? "KIND"
                             : file_flag                                                           ? "FILE"
                             : name == "file"                                                      ? "FILE|-"
                             : name == "--arena"                                                   ? "BASE:LIMIT"
                             : name == "--receivers"                                               ? "A,B,C"
                             : name == "--row-block"                                               ? "N|auto"
                             : name == "--type"                                                    ? "f32|f16"
                                                                                                   : "N";
    option->type_name(type);
  }
  for (CLI::App* sub : command.get_subcommands({})) name_value_types(*sub);
}

// CLI11 reports a misspelt command only as a missing one; this names it.
// Returns false (after printing) when `word` is no command of the table.
bool is_command(const std::vector<Command>& table, const char* word) {
  std::string names;
  for (const Command& command : table) {
    if (command.name == word) return true;
    names += names.empty() ? "" : ", ";
    names += command.name;
  }
  std::fprintf(stderr, "vornc: '%s' is not a command (%s)\n", word, names.c_str());
  return false;
}

// Runs `runner`, mapping each way of failing to its message and exit status.
int run_reporting_failures(const Runner& runner) {
  try {
    return runner();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vornc: %s\n", one_line(e.what()).c_str());
    return 2;
  } catch (const OutputFailure& e) {
    std::fprintf(stderr, "vornc: %s\n", one_line(e.what()).c_str());
    return 2;
  } catch (const LibraryFailure& failure) {
    std::fprintf(stderr, "error: %s\n", failure.debug_form.c_str());
    return 1;
  } catch (const vorn_support::InvariantViolation& e) {
    std::fprintf(stderr, "internal error: %s\n", one_line(e.what()).c_str());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vornc: out of memory\n");
    return 1;
  } catch (const std::length_error&) {
    std::fprintf(stderr, "vornc: out of memory\n");
    return 1;
  }
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"vornc: plan, lower, report and export workloads for the VORN21 tarsk board", "vornc"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vornc " VORN_VERSION, "print vornc's version and exit");

  const std::vector<Command> table = command_table();
  std::vector<std::pair<CLI::App*, Runner>> runners;
  for (const Command& command : table) {
    CLI::App* sub = app.add_subcommand(std::string(command.name), std::string(command.description));
    runners.emplace_back(sub, command.set_up(*sub));
  }
  name_value_types(app);
  std::string log_level;
  add_log_flag(app, log_level);

  if (argc > 1 && argv[1][0] != '-' && !is_command(table, argv[1])) return 2;

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vornc: %s\n", one_line(e.what()).c_str());
    return 2;
  }

  for (const auto& [sub, runner] : runners) {
    if (sub->parsed()) {
      StderrLog log(log_level);
      return run_reporting_failures(runner);
    }
  }
  std::fprintf(stderr, "vornc: no command given\n");
  return 2;
}

}  // namespace vornc
