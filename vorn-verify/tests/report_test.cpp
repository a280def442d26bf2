// The report that vornc verify prints and the Python module's text gives:
// the listed violations, the count of the rest, and the verdict line.
#include "vorn_verify/report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_verify {
namespace {

// A Receives violation on tiles 5 and 6 in epoch 1. Phase and cycle vary, so each one formats to a
// different line.
Violation violation(std::uint64_t phase, std::optional<std::uint64_t> cycle) {
  return Violation{ViolationKind::Receives, phase, 1, {5, 6}, cycle, "the block is fed by no send"};
}

TEST(Report, ViolationLinesNameTheirPlaceAndCycle) {
  EXPECT_EQ(violation_line(violation(3, 17)),
            "phase 3 epoch 1 receives: tiles 5,6 cycle 17: the block is fed by no send");
  // Without a cycle, the " cycle N" part is left out entirely.
  EXPECT_EQ(violation_line(violation(3, std::nullopt)),
            "phase 3 epoch 1 receives: tiles 5,6: the block is fed by no send");
}

TEST(Report, ListsTheFirstViolationsAndCountsTheRest) {
  struct Case {
    std::size_t recorded;
    std::uint64_t count;
    std::size_t listed;
    std::string more;  // the line after the listed ones, if any
  };
  const std::string figures = "2 exchange phases, 12 groups, 28 receive blocks, 260 words";
  // Each case gives the recorded violations, the total count, the lines expected to be listed, and
  // the trailing line. For example, {53, 60, 50} lists 50 lines and counts 10 more from the total
  // of 60, not from the 53 recorded.
  for (const Case& c : {
           Case{0, 0, 0, ""},
           Case{2, 2, 2, ""},
           Case{3, 60, 3, "... and 57 more violations\n"},
           Case{50, 50, 50, ""},
           Case{53, 60, 50, "... and 10 more violations\n"},
       }) {
    // The fields go in the order phases, groups, receive blocks, words, violation count and
    // violations, matching the figures string.
    ExchangeVerification result{2, 12, 28, 260, c.count, {}};
    for (std::size_t i = 0; i < c.recorded; ++i) result.violations.push_back(violation(i, i));
    std::string expected;
    for (std::size_t i = 0; i < c.listed; ++i) expected += violation_line(result.violations[i]) + '\n';
    // The verdict depends only on the count: zero gives "proven", and anything else gives "NOT
    // proven" with that count.
    expected += c.more + (c.count == 0 ? "proven: " + figures + ", 0 violations\n"
                                       : "NOT proven: " + std::to_string(c.count) + " violations in " + figures + "\n");
    EXPECT_EQ(report_text(result), expected) << c.recorded << " recorded of " << c.count;
  }
}

}  // namespace
}  // namespace vorn_verify
