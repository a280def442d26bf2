/*
 * Runs the check runner over a fixed table of six checks and compares the printed text and
 * returned status. Two checks pass, and four fail in different ways: a false condition, unequal
 * values, a failed require and an exception. Every test goes through run, which parses the
 * arguments and runs the table into a string stream. passing_runs counts calls to the passing
 * check, so a test can tell whether checks ran at all.
 */
#include "vorn_support/check_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn_support::checks::CheckDescriptor;
using vorn_support::checks::RunnerOptions;

// It is atomic because one test gives the runner three threads. Tests compare it before and after
// a run, not against a fixed value, since earlier tests also raise it.
std::atomic<int> passing_runs{0};

void passing() { ++passing_runs; }
void failing_condition() { VORN_CHECK(1 + 1 == 3); }
void failing_equality() { VORN_CHECK_EQ((std::vector<int>{1, 2}), (std::vector<int>{1, 3})); }
void failing_require() {
  // require on an unexpected value fails the check with the error's text, which the output must
  // show as "required call failed: no room".
  std::expected<int, std::string> result = std::unexpected(std::string("no room"));
  (void)vorn_support::checks::require(result);
}
void throwing() { throw std::out_of_range("index 9"); }

constexpr CheckDescriptor table[] = {
    {"a::passes", {}, {}, &passing},
    {"a::fails_condition", {}, {}, &failing_condition},
    {"b::passes_too", {}, {}, &passing},
    {"b::fails_equality", {}, {}, &failing_equality},
    {"c::fails_require", {}, {}, &failing_require},
    {"c::throws", {}, {}, &throwing},
};

struct Outcome {
  int status;
  std::string output;
};

Outcome run(std::vector<std::string> args) {
  auto options = vorn_support::checks::parse_arguments(args);
  EXPECT_TRUE(options.has_value());
  std::ostringstream out;
  const int status = vorn_support::checks::run(table, *options, out);
  return {status, out.str()};
}

TEST(CheckRunner, ListPrintsNamesInTableOrderWithoutRunning) {
  const int before = passing_runs.load();
  const Outcome listed = run({"--list"});
  EXPECT_EQ(listed.status, 0);
  // The listing follows table order, one name per line.
  EXPECT_EQ(listed.output,
            "a::passes\na::fails_condition\nb::passes_too\nb::fails_equality\nc::fails_require\nc::throws\n");
  // --list calls no check, so the counter has not moved.
  EXPECT_EQ(passing_runs.load(), before);
}

TEST(CheckRunner, FiltersBySubstringOrExactName) {
  struct Case {
    std::vector<std::string> args;
    std::string listing;
  };
  // Without --exact a filter matches any name containing it. With --exact, "passes" is no full
  // name and the listing is empty. Several filters select a name matching any one of them: "b::"
  // picks both b checks and "throws" adds c::throws.
  const Case cases[] = {
      {{"--list", "passes"}, "a::passes\nb::passes_too\n"},
      {{"--list", "--exact", "a::passes"}, "a::passes\n"},
      {{"--list", "--exact", "passes"}, ""},
      {{"--list", "b::", "throws"}, "b::passes_too\nb::fails_equality\nc::throws\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args).output, c.listing) << c.args.back();
}

TEST(CheckRunner, FailuresAreIsolatedAndReported) {
  const int before = passing_runs.load();
  // Even with three threads, the per-check lines are expected in table order.
  const Outcome result = run({"--test-threads", "3"});
  EXPECT_EQ(result.status, 1);
  // The four failing checks did not stop the two passing ones.
  EXPECT_EQ(passing_runs.load(), before + 2);  // both passing checks still ran
  const std::string& out = result.output;
  EXPECT_NE(
      out.find("test a::passes ... ok\ntest a::fails_condition ... FAILED\ntest b::passes_too ... ok\n"
               "test b::fails_equality ... FAILED\ntest c::fails_require ... FAILED\ntest c::throws ... FAILED\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("assertion failed: 1 + 1 == 3"), std::string::npos) << out;
  EXPECT_NE(out.find("left: [1, 2]"), std::string::npos) << out;
  EXPECT_NE(out.find("right: [1, 3]"), std::string::npos) << out;
  EXPECT_NE(out.find("required call failed: no room"), std::string::npos) << out;
  EXPECT_NE(out.find("index 9"), std::string::npos) << out;
  // The summary follows a blank line and counts 2 passed and 4 failed, which goes with status 1.
  EXPECT_TRUE(out.ends_with("\n2 passed, 4 failed\n")) << out;
}

TEST(CheckRunner, PassingSelectionSucceeds) {
  const Outcome result = run({"passes", "--test-threads=1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.output.ends_with("\n2 passed, 0 failed\n")) << result.output;
}

TEST(CheckRunner, EmptyTableSucceeds) {
  std::ostringstream out;
  // An empty table with default options runs nothing, prints a zero summary and still returns 0.
  EXPECT_EQ(vorn_support::checks::run({}, RunnerOptions{}, out), 0);
  EXPECT_TRUE(out.str().ends_with("\n0 passed, 0 failed\n")) << out.str();
}

TEST(CheckRunner, RejectsBadArguments) {
  // Each of these argument lists is refused: a missing count, zero, a non-number, a negative count
  // in the = form and an unknown flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--test-threads"},
                                                                                    {"--test-threads", "0"},
                                                                                    {"--test-threads", "two"},
                                                                                    {"--test-threads=-1"},
                                                                                    {"--bogus"}}) {
    EXPECT_FALSE(vorn_support::checks::parse_arguments(args).has_value()) << args.back();
  }
}

}  // namespace
