#include "commands.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>
#include <string>
#include <vector>

#include "command_families.hpp"
#include "log_sink.hpp"
#ifdef VORN_HAVE_ONNX
#include "onnx_commands.hpp"
#endif
#include "vorn_support/assert.hpp"
#include "vorn_support/spelling.hpp"

#ifndef VORN_VERSION
#error "VORN_VERSION is set by the build"
#endif

namespace vornc {

namespace {

// Every command, in the order --help lists them.
std::vector<Command> command_table() {
  std::vector<Command> table = plan_commands();
#ifdef VORN_HAVE_ONNX
  table.push_back(import_command());
#endif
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
    if (option->get_expected_min() == 0) continue;    // --help, --version
    if (option->get_type_name() != "TEXT") continue;  // named where it was added
    const std::string name = option->get_name(false, true);
    const bool file_flag = name == "-o,--output" || name == "--input" || name == "--exchanges" || name == "--operands";
    const std::string type = name == "--emit"        ? "KIND"
                             : file_flag             ? "FILE"
                             : name == "file"        ? "FILE|-"
                             : name == "--arena"     ? "BASE:LIMIT"
                             : name == "--receivers" ? "A,B,C"
                             : name == "--row-block" ? "N|auto"
                             : name == "--type"      ? "f32|f16"
                                                     : "N";
    option->type_name(type);
  }
  for (CLI::App* sub : command.get_subcommands({})) name_value_types(*sub);
}

// The names a word may take where `command` expects one of its subcommands.
std::vector<std::string> subcommand_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* sub : command.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// The long flags `command` and the commands above it take ("--tiles").
std::vector<std::string> flag_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

std::string full_name(const CLI::App& command) {
  std::string name = command.get_name();
  for (const CLI::App* app = command.get_parent(); app != nullptr; app = app->get_parent()) {
    name = app->get_name() + " " + name;
  }
  return name;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string suggestion(std::string_view word, const std::vector<std::string>& names) {
  const auto nearest = vorn_support::nearest_name(word, names);
  return nearest ? fmt::format("; did you mean '{}'?", *nearest) : std::string();
}

// CLI11 reports a misspelt command as a missing one and a misspelt flag as a
// missing required flag; this names the word instead, with the nearest
// valid name, before CLI11 parses. The message, or "" when every command
// and flag word is known. Values are not looked at: a word after a flag that
// takes one is skipped.
std::string unknown_word(CLI::App& app, int argc, char** argv) {
  CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      const std::string_view name = word.substr(0, word.find('='));
      CLI::Option* option = nullptr;
      for (CLI::App* a = current; a != nullptr && option == nullptr; a = a->get_parent()) {
        for (CLI::Option* candidate : a->get_options()) {
          if (candidate->check_lname(std::string(name.substr(2)))) option = candidate;
        }
      }
      if (option == nullptr) {
        return fmt::format("unknown flag '{}' for '{}'{}", name, full_name(*current),
                           suggestion(name, flag_names(*current)));
      }
      if (option->get_expected_min() > 0 && name.size() == word.size()) ++i;  // its value
      continue;
    }
    if (word.starts_with("-")) {
      // A short flag: -o and -h take care of themselves.
      if (word == "-o") ++i;
      continue;
    }
    const std::vector<std::string> names = subcommand_names(*current);
    if (names.empty()) continue;  // a positional argument
    const auto sub = std::find(names.begin(), names.end(), word);
    if (sub != names.end()) {
      current = current->get_subcommand(*sub);
      continue;
    }
    // A command that also takes a file (vornc run MODEL.onnx): a word that
    // looks like a path is that file.
    const bool takes_file = !current->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty();
    if (takes_file && (word.find('.') != std::string_view::npos || word.find('/') != std::string_view::npos)) continue;
    const std::string what = current == &app ? "a command" : fmt::format("a subcommand of '{}'", full_name(*current));
    return fmt::format("'{}' is not {} ({}){}", word, what, joined(names), suggestion(word, names));
  }
  return {};
}

// Every error reaches standard error as one "vornc: error: ..." line (a
// library error's debug form may span more).
void error_line(const std::string& message) { std::fprintf(stderr, "vornc: error: %s\n", message.c_str()); }

// Runs `runner`, mapping each way of failing to its message and exit status.
int run_reporting_failures(const Runner& runner) {
  try {
    return runner();
  } catch (const UsageError& e) {
    error_line(one_line(e.what()));
    for (const std::string& line : e.details()) std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
  } catch (const OutputFailure& e) {
    error_line(one_line(e.what()));
    return 2;
  } catch (const LibraryFailure& failure) {
    error_line(failure.debug_form);
    return 1;
  } catch (const vorn_support::InvariantViolation& e) {
    error_line("internal error: " + one_line(e.what()));
    return 1;
  } catch (const std::bad_alloc&) {
    error_line("out of memory");
    return 1;
  } catch (const std::length_error&) {
    error_line("out of memory");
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

  if (const std::string unknown = unknown_word(app, argc, argv); !unknown.empty()) {
    error_line(unknown);
    return 2;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    error_line(one_line(e.what()));
    return 2;
  }

  for (const auto& [sub, runner] : runners) {
    if (sub->parsed()) {
      StderrLog log(log_level);
      return run_reporting_failures(runner);
    }
  }
  error_line("no command given");
  return 2;
}

}  // namespace vornc
