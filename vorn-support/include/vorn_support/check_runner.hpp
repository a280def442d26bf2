// The check runner: runs a static table of named checks, possibly several at
// once, isolates each failure to its own check and reports every outcome.
//
// Command line: [FILTER...] [--exact] [--list] [--test-threads N] [--help]
//   FILTER          run the checks whose full name contains any FILTER
//   --exact         a FILTER must equal the full name
//   --list          print the selected full names in table order, run nothing
//   --test-threads  number of worker threads (default: the hardware's)
//
// Output: `test <full name> ... ok` or `... FAILED` per check in table order,
// then each failure's message, then exactly `N passed, M failed`. The exit
// status is 0 when no check failed, 1 when one did, 2 for a bad command line.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_support/debug.hpp"

namespace vorn_support::checks {

struct SourceSpan {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

struct CheckFlags {
  bool ignored = false;
  std::string_view ignore_message{};
  bool should_fail = false;
  bool unit = true;
};

struct CheckDescriptor {
  std::string_view full_name;
  SourceSpan location;
  CheckFlags flags;
  void (*entry)();
};

// Thrown by a failed assertion; ends only the current check.
class CheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

// The location of a check definition (see VORN_SELF_CHECK).
[[nodiscard]] constexpr SourceSpan span_of(std::source_location where) noexcept {
  return SourceSpan{where.file_name(), where.line(), where.column(), where.line(), where.column()};
}

struct RunnerOptions {
  std::vector<std::string> filters;
  bool exact = false;
  bool list = false;
  unsigned threads = 0;  // 0: the hardware's concurrency
};

// Parses the runner's command line (without the program name).
[[nodiscard]] std::expected<RunnerOptions, std::string> parse_arguments(std::span<const std::string> args);

// Runs the selected checks and writes the report to `out`; returns the exit status.
int run(std::span<const CheckDescriptor> table, const RunnerOptions& options, std::ostream& out);

// Process-level entry: parses argv, runs, prints to stdout (errors to stderr).
int run_main(std::span<const CheckDescriptor> table, int argc, const char* const* argv);

// Requires a fallible library call to succeed: returns its value, or fails the
// check with the error's debug form.
template <typename T, typename E>
T require(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  if (!result) fail(fmt::format("required call failed: {}", result.error()), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <typename L, typename R>
void check_equal(const L& left, const R& right, std::string_view left_text, std::string_view right_text,
                 std::source_location where = std::source_location::current()) {
  if (!(left == right)) {
    fail(fmt::format("assertion `{} == {}` failed\n  left: {}\n right: {}", left_text, right_text, left, right), where);
  }
}

}  // namespace vorn_support::checks

// Defines a self-check function and, beside it, `<name>_location()` giving the
// place of its definition for the check table.
#define VORN_SELF_CHECK(name)                                                  \
  ::vorn_support::checks::SourceSpan name##_location() {                       \
    return ::vorn_support::checks::span_of(::std::source_location::current()); \
  }                                                                            \
  void name()

#define VORN_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) ::vorn_support::checks::fail("assertion failed: " #condition); \
  } while (false)

// VORN_CHECK_MSG(condition, "format {}", args...): fails with the formatted text.
#define VORN_CHECK_MSG(condition, ...)                                          \
  do {                                                                          \
    if (!(condition)) ::vorn_support::checks::fail(::fmt::format(__VA_ARGS__)); \
  } while (false)

#define VORN_CHECK_EQ(left, right) ::vorn_support::checks::check_equal((left), (right), #left, #right)
