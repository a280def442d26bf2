/*
 * Tests for the plan program builder, which joins the exchange rows of one tile into a single word
 * stream on one absolute cycle timeline. A row can be appended from its words alone or together
 * with a RowTiming from row_timing, and both paths must give the same result and the same builder
 * state. Each append drops the row's return word and rewrites the advance of its first timed word
 * so that word still ends on its own absolute cycle after the events already held. finish then
 * pads with delay words up to a horizon and closes with the return word, and plan_event_cycles,
 * which sums word advances, serves as the check throughout.
 */
#include "vorn_exchange/program_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"
#include "exchange_rows.hpp"

namespace vorn_exchange {
namespace {

using namespace vorn_exchange::testing;

// After a delay(9), this send ends a row at cycle 14: the delay advances 10 cycles and the send 4.
constexpr std::uint32_t SEND_4 = 0x78600001u;   // four words, direction 1
// Its 64-cycle advance lets a row that starts with it end past cycle 14 in the second-row cases,
// so there it is refused only for not being a delay.
constexpr std::uint32_t SEND_64 = 0x7FE00001u;  // sixty-four words

// Takes the builder by value because finish consumes it, so callers keep their own builder. On an
// error it records a failure and returns an empty list, so the comparison that follows also fails
// instead of the test stopping.
std::vector<std::uint32_t> finished(PlanProgramBuilder builder, std::uint32_t horizon) {
  auto words = std::move(builder).finish(horizon);
  EXPECT_TRUE(words) << vorn_support::debug(words.error());
  return words.value_or(std::vector<std::uint32_t>{});
}

TEST(PlanEventCycles, SumsAdvancesWithoutWrapping) {
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{}), 0u);
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{E, R}), 0u);
  // delay(9) advances 10 cycles and SEND_4 advances four, giving 14; the entry and return words
  // add nothing.
  EXPECT_EQ(plan_event_cycles(row_of({E, delay(9), SEND_4, R})), 14u);

  // 8192 longest delays make exactly 2^32 cycles
  std::vector<std::uint32_t> longest(8191, delay(0x7FFFF));
  // 8191 × 524288 + 524287 = 2^32 − 1, the largest total that still fits.
  longest.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(longest), std::numeric_limits<std::uint32_t>::max());
  // Making the last delay full adds one cycle and reaches 2^32, which must be reported as an error
  // instead of wrapping to zero.
  longest.back() = delay(0x7FFFF);
  EXPECT_EQ(plan_event_cycles(longest), std::unexpected(schedule_error("plan event horizon overflow")));
}

TEST(PlanProgramBuilderFinish, PadsToTheHorizon) {
  struct Case {
    std::uint32_t horizon;
    std::vector<std::uint32_t> words;
  };
  // A delay word advances its field plus one, up to 524288 cycles, so a horizon h ≤ 524288 becomes
  // delay(h − 1). Horizon 0 adds no delay, and 524289 needs one full delay plus delay(0).
  const std::vector<Case> cases = {
      {0, {E, R}},
      {1, {E, delay(0), R}},
      {5, {E, delay(4), R}},
      {524288, {E, delay(0x7FFFF), R}},
      // longer than one delay word holds: several delay words
      {524289, {E, delay(0x7FFFF), delay(0), R}},
      {3 * 524288, {E, delay(0x7FFFF), delay(0x7FFFF), delay(0x7FFFF), R}},
  };
  for (const auto& c : cases) {
    const auto words = finished(PlanProgramBuilder::default_builder(), c.horizon);
    EXPECT_EQ(words, c.words) << c.horizon;
    EXPECT_EQ(plan_event_cycles(words), c.horizon);
  }
  // Reaching 2^32 − 1 takes 8192 delay words, since 8191 full ones fall one delay short, and these
  // sit between the entry and return words.
  const auto widest = finished(PlanProgramBuilder{}, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(widest.size(), 8192u + 2);
  EXPECT_EQ(plan_event_cycles(widest), std::numeric_limits<std::uint32_t>::max());
}

TEST(PlanProgramBuilderFinish, RejectsAHorizonBeforeTheLastEvent) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(row_of({E, delay(9), SEND_4, R})));
  ASSERT_EQ(builder.event_cycles(), 14u);
  // finish works on an rvalue, so the refused attempt uses a copy and the original stays usable
  // for the exact-horizon check.
  PlanProgramBuilder copy = builder;
  EXPECT_EQ(std::move(copy).finish(13), std::unexpected(schedule_error("plan horizon precedes tile events")));
  // A horizon equal to the end of the last event adds no padding delay, only the return word.
  EXPECT_EQ(finished(builder, 14), (std::vector<std::uint32_t>{E, delay(9), SEND_4, R}));
}

TEST(PlanProgramBuilderAppend, RejectsRowsThatAreNotExecutable) {
  const Topology board = Topology::tarsk();
  const auto plan = board.point_to_point(0, 1, 16);
  ASSERT_TRUE(plan);
  struct Case {
    const char* name;
    ExchangeRow row;
    ExchangeError error;
  };
  // The unfinalized point receiver row and the all-zero row both fail the entry-word check. A row
  // without a return word fails the return check.
  const std::vector<Case> cases = {
      {"point-receiver form", plan->receiver, schedule_error("exchange row entry")},
      {"zero row", ExchangeRow{}, schedule_error("exchange row entry")},
      {"no return word", row_of({E, delay(3), SEND_4}), schedule_error("exchange row return")},
  };
  for (const auto& c : cases) {
    PlanProgramBuilder builder;
    EXPECT_EQ(builder.append_scheduled_row(c.row), std::unexpected(c.error)) << c.name;
    // A refused row must have no partial effect, so the builder still equals a fresh one.
    EXPECT_EQ(builder, PlanProgramBuilder{}) << c.name;
  }
}

// After a first row [entry, delay(9), send of 4 words, return] the timeline
// ends at cycle 14.
TEST(PlanProgramBuilderAppend, SecondRowKeepsItsAbsoluteCycles) {
  struct Case {
    const char* name;
    ExchangeRow second;
    std::expected<std::vector<std::uint32_t>, ExchangeError> words;  // words after appending
  };
  // The second row's cycles count from the same cycle 0 as the first row. delay(19) ends at 20, so
  // its advance becomes 20 − 14 = 6, which is delay(5). delay(14) ends at 15 and becomes delay(0).
  // The PIC delay of field 20 ends at 21 and becomes field 6, and the XPIC delay ending at 113
  // becomes field 98. Untimed words before the first timed word and all words after it are kept as
  // they are.
  const std::vector<Case> cases = {
      {"delay ending at 20", row_of({E, delay(19), SEND_4, R}),
       std::vector<std::uint32_t>{E, delay(9), SEND_4, delay(5), SEND_4}},
      {"delay ending at 15", row_of({E, delay(14), R}), std::vector<std::uint32_t>{E, delay(9), SEND_4, delay(0)}},
      {"untimed words before the delay", row_of({E, 0, delay(19), R}),
       std::vector<std::uint32_t>{E, delay(9), SEND_4, 0, delay(5)}},
      {"PIC delay", row_of({E, delay_pic(20, 0, 0x14800), delay(3), R}),
       std::vector<std::uint32_t>{E, delay(9), SEND_4, delay_pic(6, 0, 0x14800), delay(3)}},
      {"XPIC delay", row_of({E, delay_xpic(112, 0, 7), R}),
       std::vector<std::uint32_t>{E, delay(9), SEND_4, delay_xpic(98, 0, 7)}},
      {"delay ending at 14", row_of({E, delay(13), R}),
       std::unexpected(schedule_error("overlapping tile exchange roles"))},
      {"send of 4 words", row_of({E, SEND_4, R}), std::unexpected(schedule_error("overlapping tile exchange roles"))},
      {"send of 64 words", row_of({E, SEND_64, R}),
       std::unexpected(schedule_error("first scheduled event is not a delay"))},
      {"no timed event", row_of({E, R}), std::unexpected(schedule_error("exchange row has no timed event"))},
  };
  // A first event ending at or before cycle 14 is reported as an overlap before its kind is
  // checked, so SEND_4, ending at 4, gets the overlap error. SEND_64 ends later but is refused
  // because only a delay's advance can be rewritten. A row with nothing timed is refused once the
  // builder holds events.
  for (const auto& c : cases) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(row_of({E, delay(9), SEND_4, R})));
    // Kept to show that a refused append leaves the builder unchanged.
    const PlanProgramBuilder before = builder;
    // Appending with the row's timing known does exactly the same.
    PlanProgramBuilder timed = builder;
    // row_timing accepts every row here, including the ones the append refuses, because those
    // refusals come from the held timeline and not from the row.
    const auto timing = row_timing(c.second);
    ASSERT_TRUE(timing) << c.name;
    const auto timed_result = timed.append_timed_row(c.second, *timing);
    const auto result = builder.append_scheduled_row(c.second);
    EXPECT_EQ(timed_result, result) << c.name;
    EXPECT_EQ(timed, builder) << c.name;
    if (c.words) {
      ASSERT_TRUE(result) << c.name << ": " << vorn_support::debug(result.error());
      EXPECT_EQ(builder.words(), *c.words) << c.name;
      // After a successful append, the timeline ends where the second row ends when measured
      // alone.
      EXPECT_EQ(builder.event_cycles(), plan_event_cycles(c.second).value()) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(c.words.error())) << c.name;
      EXPECT_EQ(builder, before) << c.name;
    }
  }
}

TEST(RowTimings, LengthFirstTimedWordAndCycles) {
  struct Case {
    const char* name;
    ExchangeRow row;
    std::expected<RowTiming, ExchangeError> timing;
  };
  // In each case here, the first field is the position of the return word and the second is the
  // position of the first timed word, with 0 when there is none. The third is the cycle at which
  // that word's event ends and the fourth is the row's total. For example, E, 0, delay(19),
  // SEND_4, R gives 4, 2, 20 and 20 + 4 = 24.
  const std::vector<Case> cases = {
      {"untimed word, delay, send", row_of({E, 0, delay(19), SEND_4, R}), RowTiming{4, 2, 20, 24}},
      {"send first", row_of({E, SEND_4, delay(2), R}), RowTiming{3, 1, 4, 7}},
      {"nothing timed", row_of({E, 0x12345678u, R}), RowTiming{2, 0, 0, 0}},
      {"empty body", row_of({E, R}), RowTiming{1, 0, 0, 0}},
      {"return word last", row_of({E, delay(0), delay(0), delay(0), delay(0), delay(0), delay(0), delay(0), R}),
       RowTiming{8, 1, 1, 7}},
      {"no entry word", row_of({0, delay(3), R}), std::unexpected(schedule_error("exchange row entry"))},
      {"no return word", row_of({E, delay(3), SEND_4}), std::unexpected(schedule_error("exchange row return"))},
  };
  for (const auto& c : cases) {
    const auto timing = row_timing(c.row);
    EXPECT_EQ(timing, c.timing) << c.name << ": "
                                << (timing ? vorn_support::debug(*timing) : vorn_support::debug(timing.error()));
  }
}

// A timing that does not fit its row is refused before anything is read.
TEST(PlanProgramBuilderAppend, RefusesTimingsOutsideTheRow) {
  const ExchangeRow row = row_of({E, delay(9), SEND_4, R});
  // The row's true timing is {3, 1, 10, 14}. A return position of 0, 9 or 200, or a first-timed
  // position of 3 (the return word) or 250, falls outside the row.
  const std::vector<RowTiming> timings = {
      {0, 0, 0, 0}, {9, 1, 10, 14}, {200, 1, 10, 14}, {3, 3, 4, 14}, {3, 250, 4, 14},
  };
  for (const RowTiming& timing : timings) {
    PlanProgramBuilder builder;
    EXPECT_EQ(builder.append_timed_row(row, timing), std::unexpected(schedule_error("exchange row timing")))
        << vorn_support::debug(timing);
    EXPECT_EQ(builder, PlanProgramBuilder{});
  }
}

TEST(PlanProgramBuilderAppend, RowsBeforeTheFirstTimedEventAreTakenAsTheyAre) {
  PlanProgramBuilder builder;
  // While the builder holds no events, rows with nothing timed are accepted as they are, and only
  // their body words are added.
  ASSERT_TRUE(builder.append_scheduled_row(row_of({E, R})));
  ASSERT_TRUE(builder.append_scheduled_row(row_of({E, 0x12345678u, R})));
  EXPECT_EQ(builder.event_cycles(), 0u);
  // The send ends at 4, after the held end of 0, so it is taken unchanged and the timeline ends at
  // 4.
  ASSERT_TRUE(builder.append_scheduled_row(row_of({E, SEND_4, R})));
  EXPECT_EQ(builder.event_cycles(), 4u);
  EXPECT_EQ(finished(builder, 4), (std::vector<std::uint32_t>{E, 0x12345678u, SEND_4, R}));
}

// A tile that sends one transfer and then receives another, both planned on
// the board, ends up with one stream whose events keep their cycles.
TEST(PlanProgramBuilderAppend, JoinsPlannedRowsOfOneTile) {
  const Topology board = Topology::tarsk();
  const auto outgoing = board.multicast(0, std::vector<std::uint16_t>{2}, 4, 0);  // start cycle 31
  ASSERT_TRUE(outgoing);
  ExchangeRow send = outgoing->sender;
  ASSERT_TRUE(patch_sender_address(send, 0x62000));
  const auto incoming = board.point_to_point(5, 0, 16);
  ASSERT_TRUE(incoming);
  // The receiver row is finalized with the sender's physical id before it becomes an executable
  // row.
  auto receive = finalize_point_receiver(incoming->receiver, *board.physical(5));
  ASSERT_TRUE(receive);
  ASSERT_TRUE(patch_receiver_address(*receive, 0x50000));

  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(send));
  // delay(30) advances 31 cycles to the send's start, and the four-word send adds 4, giving 35.
  EXPECT_EQ(builder.event_cycles(), 35u);
  ASSERT_TRUE(builder.append_scheduled_row(*receive));
  const std::uint32_t receive_end = plan_event_cycles(*receive).value();
  EXPECT_EQ(builder.event_cycles(), receive_end);
  const auto words = finished(builder, 400);
  EXPECT_EQ(plan_event_cycles(words), 400u);
  // The expected stream is the send row without its return word, then the receive row's first
  // word, an XPIC delay ending at cycle 113, cut to 113 − 35 = 78 cycles. Next come the receive
  // row's words at positions 2 to 4, then a padding delay advancing 400 − receive_end cycles, then
  // the return word.
  std::vector<std::uint32_t> expected = {E, delay(30), send[2]};
  std::uint32_t first_xpic = (*receive)[1];
  ASSERT_TRUE(set_instruction_advance(first_xpic, 113 - 35));
  expected.push_back(first_xpic);
  expected.insert(expected.end(), receive->begin() + 2, receive->begin() + 5);
  expected.push_back(delay(400 - receive_end - 1));
  expected.push_back(R);
  EXPECT_EQ(words, expected);
}

// A builder made in a used list starts as an empty program, whatever the
// list held.
TEST(PlanProgramBuilderStorage, AUsedListStartsEmpty) {
  PlanProgramBuilder first = PlanProgramBuilder::with_room_for(16);
  ASSERT_TRUE(first.append_scheduled_row(row_of({E, delay(9), SEND_4, R})));
  std::vector<std::uint32_t> used = finished(first, 20);
  // with_storage takes over a list that already holds a finished program. The builder must still
  // equal a fresh one, and the next program contains none of the old words.
  PlanProgramBuilder again = PlanProgramBuilder::with_storage(std::move(used), 16);
  EXPECT_EQ(again, PlanProgramBuilder{});
  ASSERT_TRUE(again.append_scheduled_row(row_of({E, delay(3), SEND_4, R})));
  EXPECT_EQ(finished(again, 8), (std::vector<std::uint32_t>{E, delay(3), SEND_4, R}));
}

TEST(PlanProgramBuilderDebugForm, PrintsWordsAndCycles) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(row_of({E, delay(2), R})));
  // The two numbers are the entry word and delay(2) in decimal, and 3 is the advance of delay(2).
  // The builder holds no return word until finish.
  EXPECT_EQ(vorn_support::debug(builder), "PlanProgramBuilder { words: [1098907651, 1084227586], event_cycles: 3 }");
}

}  // namespace
}  // namespace vorn_exchange
