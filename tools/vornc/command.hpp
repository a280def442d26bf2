// What every vornc command is made of: its record in the command table, the
// two ways a command fails (a malformed command line or input, and an error
// the library returned), and the small pieces every command uses to read its
// flags and input and to deliver its output.
#pragma once

#include <CLI/CLI.hpp>

#include <concepts>
#include <expected>
#include <functional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "numbers.hpp"
#include "progress.hpp"
#include "vorn_support/output.hpp"

namespace vornc {

using vorn_support::Output;

// Runs a command whose flags have been parsed; returns the exit status.
using Runner = std::function<int()>;

// One entry of the command table: a name, a line for --help, and a set-up
// that adds the command's flags to its subcommand and returns what runs it.
// The flags live in the set-up's own state, shared with the runner.
struct Command {
  std::string_view name;
  std::string_view description;
  std::function<Runner(CLI::App& command)> set_up;
};

// A malformed command line or unreadable input: exit status 2. The message
// is one line; `details` (may be empty) are lines printed after it as they
// are (every node of a model that was not understood).
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message, std::vector<std::string> details = {})
      : std::runtime_error(message), details_(std::move(details)) {}
  [[nodiscard]] const std::vector<std::string>& details() const noexcept { return details_; }

 private:
  std::vector<std::string> details_;
};

// An output that could not be written (a file that cannot be created,
// written or renamed); its text is the one-line message: exit status 2.
class OutputFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error the library returned, in its debug form: exit status 1.
struct LibraryFailure {
  std::string debug_form;
};

// The value of `flag`, which must fit T; a UsageError otherwise.
template <std::unsigned_integral T>
[[nodiscard]] T number(std::string_view flag, std::string_view text) {
  auto value = parse_number<T>(flag, text);
  if (!value) throw UsageError(value.error());
  return *value;
}

// The result, or a LibraryFailure carrying the error's debug form.
template <typename T, typename E>
[[nodiscard]] T require(std::expected<T, E> result) {
  if (!result) throw LibraryFailure{fmt::format("{}", result.error())};
  return std::move(*result);
}

// The whole text of `file`, or of standard input for "-".
[[nodiscard]] std::string read_input(const std::string& file);

// How messages name an input: "standard input" for "-".
[[nodiscard]] std::string input_name(const std::string& file);

// Whether `path` names standard output ("" or "-") rather than a file.
[[nodiscard]] bool is_standard_output(const std::string& path);

// Whether what deliver() writes to `path` reaches its reader as it is
// written, so that a later failure cannot take it back: standard output, and
// a target that is there and is not a regular file (a device, a pipe), which
// is written in place rather than replaced.
[[nodiscard]] bool written_in_place(const std::string& path);

// Writes to standard output, or atomically to `path` (an OutputFailure when
// it cannot; a file that cannot be created fails before `write` runs).
void deliver(const std::string& path, const std::function<void(vorn_support::Output&)>& write,
             Progress* progress = nullptr);

// Writes {"output":[...]} to `path` as deliver() does; a LibraryFailure
// naming the first value that is not finite (JSON has no form for it, and
// null would lose the value), before anything is written.
void deliver_output_values(const std::string& path, std::span<const float> output, Progress* progress = nullptr);

// Adds -o/--output FILE; an empty FILE is refused (standard output is -).
void add_output_flag(CLI::App& command, std::string& output);

// The check of an output path: a message for an empty one, "" otherwise.
[[nodiscard]] std::string refuse_empty_path(const std::string& path);

// A default shown in --help and parsed like any other value: the hexadecimal
// form of an address.
[[nodiscard]] std::string hex_text(std::uint32_t address);

}  // namespace vornc
