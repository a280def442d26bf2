/*
 * Exercises small support pieces: checked arithmetic and casts that report overflow as an empty
 * optional, and the Indirect box with value semantics. It also covers VORN_ASSERT throwing
 * InvariantViolation, and VORN_LOG, which evaluates its fields only when an installed sink enables
 * the event.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/indirect.hpp"
#include "vorn_support/log.hpp"

namespace {

using namespace vorn_support;

TEST(Checked, ReportsOverflowInsteadOfWrapping) {
  constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
  // The first sum just fits; one more gives nullopt instead of wrapping to 0.
  EXPECT_EQ(checked_add<std::uint32_t>(max32 - 1, 1), max32);
  EXPECT_EQ(checked_add<std::uint32_t>(max32, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(3, 4), std::nullopt);
  // 2^32 times 2^32 is 2^64, one past the largest uint64_t.
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(checked_div<std::uint32_t>(7, 0), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(std::uint64_t{70000}), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(std::uint64_t{65535}), 65535);
  // The argument -1 is an int, and no negative value fits an unsigned type.
  EXPECT_EQ(checked_cast<std::uint32_t>(-1), std::nullopt);
  // 0x50001 rounded up to a multiple of 32 (0x20) gives 0x50020.
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x50001, 32), 0x50020u);
  // max32 - 2 is 0xFFFFFFFD, and its next multiple of 4 would be 2^32, which does not fit.
  EXPECT_EQ(checked_align_up<std::uint32_t>(max32 - 2, 4), std::nullopt);
  // There is no multiple of 0 to round up to.
  EXPECT_EQ(checked_align_up<std::uint32_t>(12, 0), std::nullopt);
  EXPECT_EQ(checked_div_ceil<std::uint32_t>(9, 4), 3u);
}

// A boxed value behaves as the value: copies are deep, equality compares
// what is held, and a moved-from box equals only another moved-from box.
TEST(Indirect, CopiesAndComparesTheValueItHolds) {
  Indirect<std::vector<int>> original(std::vector<int>{1, 2, 3});
  Indirect<std::vector<int>> copy = original;
  EXPECT_EQ(copy, original);
  // The addresses differ because the copy holds its own vector.
  EXPECT_NE(&*copy, &*original);
  copy->push_back(4);
  EXPECT_NE(copy, original);
  EXPECT_EQ(original->size(), 3u);
  copy = original;
  EXPECT_EQ(*copy, (std::vector<int>{1, 2, 3}));

  Indirect<std::vector<int>> taken = std::move(copy);
  EXPECT_EQ(taken, original);
  // A moved-from box differs from one that holds a value.
  EXPECT_TRUE(copy.valueless_after_move());  // NOLINT(bugprone-use-after-move)
  EXPECT_NE(copy, original);                 // NOLINT(bugprone-use-after-move)
  Indirect<std::vector<int>> other = std::move(taken);
  // Moving out of taken leaves it empty too, and two empty boxes compare equal.
  EXPECT_EQ(copy, taken);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(fmt::format("{}", Indirect<std::vector<int>>(std::vector<int>{5})), "[5]");
}

TEST(Assert, ViolationThrowsWithConditionAndMessage) {
  try {
    VORN_ASSERT(1 > 2, "ordering");
    FAIL() << "no throw";
  } catch (const InvariantViolation& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("1 > 2"), std::string::npos) << what;
    EXPECT_NE(what.find("ordering"), std::string::npos) << what;
  }
}

struct Recorder final : log::Sink {
  log::Level wanted = log::Level::Info;
  std::vector<std::string> lines;
  // Info always passes; Debug passes only when wanted is Debug, which is never set here. So the
  // Debug event below is dropped.
  bool enabled(log::Level level, log::Target) const noexcept override {
    return level == log::Level::Info || wanted == log::Level::Debug;
  }
  void emit(const log::Event& event) override {
    std::string line = std::string(log::target_name(event.target)) + " " + std::string(event.message);
    for (const log::Field& f : event.fields) line += " " + std::string(f.name) + "=" + f.value;
    lines.push_back(line);
  }
};

int rendered = 0;
int costly() {
  ++rendered;
  return 7;
}

TEST(Log, FieldsAreRenderedOnlyWhenASinkWantsTheEvent) {
  rendered = 0;
  // No sink is installed, so costly() is not called even for an Info event.
  VORN_LOG(Info, vorn_compiler, "nobody listens", field("value", costly()));
  EXPECT_EQ(rendered, 0);

  Recorder recorder;
  {
    // The recorder receives events only while the guard is in scope.
    log::ScopedSink guard(recorder);
    VORN_LOG(Debug, vorn_exchange, "filtered out", field("value", costly()));
    EXPECT_EQ(rendered, 0);
    VORN_LOG(Info, vorn_compiler, "compiled", field("phases", 17), field("value", costly()));
    EXPECT_EQ(rendered, 1);
  }
  // Once the guard is gone, the recorder gets nothing and the field is not rendered.
  VORN_LOG(Info, vorn_compiler, "after the guard", field("value", costly()));
  EXPECT_EQ(rendered, 1);
  ASSERT_EQ(recorder.lines.size(), 1u);
  // The line holds the target name and message, then the fields in the order given.
  EXPECT_EQ(recorder.lines[0], "vorn_compiler compiled phases=17 value=7");
}

}  // namespace
