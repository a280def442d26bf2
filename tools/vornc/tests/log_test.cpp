// --log: the library's events on standard error, one line each.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log_sink.hpp"
#include "run_vornc.hpp"

namespace vornc {
namespace {

// Splits on newlines with std::getline, so a trailing newline adds no empty last element and a
// final line without one is still kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Only an exact whole-line match counts, so an event line with an extra field or a different level
// prefix does not satisfy the check.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

// The cases show that the level is a threshold: no --log prints neither event, info prints only
// the info event, and debug prints both. They also show that --log may come before or after the
// model name.
TEST(Log, EventsGoToStandardErrorOneLineEach) {
  const std::string info_line = "info vorn_compiler: compiling graph operations=15 tensors=22 tiles=64";
  const std::string debug_line = "debug vorn_compiler: planned tile SRAM peak_bytes=41984";
  struct Case {
    std::vector<std::string> arguments;
    bool info;
    bool debug;
  };
  const Case cases[] = {
      {{"encoder"}, false, false},
      {{"--log", "info", "encoder"}, true, false},
      {{"encoder", "--log", "debug"}, true, true},
  };
  for (const Case& c : cases) {
    const testing::RunResult result = testing::run_vornc(c.arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.err);
    EXPECT_EQ(has_line(lines, info_line), c.info) << result.err;
    EXPECT_EQ(has_line(lines, debug_line), c.debug) << result.err;
    // Every line on standard error must be a library event: "info vorn_" lines are allowed in each
    // case and "debug vorn_" lines only in the debug case. Any other output on standard error
    // fails the test.
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.starts_with("info vorn_") || (c.debug && line.starts_with("debug vorn_"))) << line;
    }
  }
}

// An unknown level exits with status 2 and the message names the flag, the same handling as other
// usage errors.
TEST(Log, UnknownLevelIsAUsageError) {
  const testing::RunResult result = testing::run_vornc({"--log", "trace", "encoder"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("--log"), std::string::npos) << result.err;
}

// log_line escapes a newline as backslash-n in both the message and a field value, so one event
// stays one line in the form "level target: message key=value".
TEST(Log, LineBreaksInsideAnEventAreEscaped) {
  const vorn_support::log::Field fields[] = {{"text", "two\nlines"}};
  const vorn_support::log::Event event{vorn_support::log::Level::Debug, vorn_support::log::Target::vorn_exchange,
                                       "a\nb", fields};
  EXPECT_EQ(log_line(event), "debug vorn_exchange: a\\nb text=two\\nlines");
}

}  // namespace
}  // namespace vornc
