/*
 * Checks how a Topology builds exchange plans and how the plan operations finish them.
 * point_to_point gives a sender row and a receiver row led by a patch index. patch_sender_address
 * and patch_receiver_address write the buffer addresses, finalize_point_receiver drops the index
 * and writes the sender's physical id, and offset_plan inserts a leading delay. multicast,
 * multicast_into and placed_multicast_into build one sender row and many receiver rows, and the
 * placed form is checked against the separate operations. Worked rows, timing rules across counts
 * and physical rows, error order, logging and debug printing are each covered.
 */
#include "vorn_exchange/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_exchange/decode.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_support/log.hpp"
#include "exchange_rows.hpp"

namespace vorn_exchange {
namespace {

using namespace vorn_exchange::testing;

// Records the failure but returns 0, so the caller's own comparison still runs and reports which
// row was at fault.
std::uint32_t cycles_of(const ExchangeRow& row) {
  const auto cycles = plan_event_cycles(row);
  EXPECT_TRUE(cycles);
  return cycles.value_or(0);
}

Plan point(const Topology& topology, std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
  auto plan = topology.point_to_point(sender, receiver, count);
  // The streamed message is evaluated only when the assertion fails, so plan.error() is read only
  // when there is no plan; the empty default lets the test go on.
  EXPECT_TRUE(plan) << sender << " -> " << receiver << " x" << count << ": " << vorn_support::debug(plan.error());
  return plan.value_or(Plan{});
}

MulticastPlan multi(const Topology& topology, std::uint16_t sender, std::vector<std::uint16_t> receivers,
                    std::uint32_t count, std::uint32_t offset) {
  auto plan = topology.multicast(sender, receivers, count, offset);
  EXPECT_TRUE(plan) << sender << " -> " << fmt::format("{}", receivers) << " x" << count << ": "
                    << vorn_support::debug(plan.error());
  return plan.value_or(MulticastPlan{});
}

class Plans : public ::testing::Test {
 protected:
  const Topology board = Topology::tarsk();
};

TEST_F(Plans, PointToPointWorkedExample) {
  Plan plan = point(board, 0, 1, 16);
  // Before patching, the send word holds base word 0, and the receiver row leads with its patch
  // index 1, the position of the XPIC that will take the source.
  EXPECT_EQ(plan.sender, row_of({E, 0x40A0008Bu, 0x79E00001u, R}));
  EXPECT_EQ(plan.receiver, row_of({1, E, 0x641C0000u, 0x6403C640u, 0x61180000u, 0x40A00014u, R}));

  ASSERT_TRUE(patch_sender_address(plan.sender, 0x62000));
  // Byte address 0x62000 is written as word address 0x18800, a quarter of it.
  EXPECT_EQ(plan.sender, row_of({E, 0x40A0008Bu, 0x79EC4001u, R}));

  // Source physical 0 leaves the XPIC selector at 0, so finalizing only drops the index here.
  auto receiver = finalize_point_receiver(plan.receiver, 0);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(patch_receiver_address(*receiver, 0x52000));
  EXPECT_EQ(*receiver, row_of({E, 0x641C0000u, 0x6403C640u, 0x61194800u, 0x40A00014u, R}));

  // The sender lasts 140 + 16 cycles; the receiver lasts 113 + 16 + 36 + 21.
  EXPECT_EQ(cycles_of(plan.sender), 156u);
  EXPECT_EQ(cycles_of(*receiver), 186u);
}

TEST_F(Plans, PointToPointRejectsBadOperandsCountFirst) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // The count is checked before the duplicate and tile checks: 0 → 0 and 1472 → 1472 with count 0
  // both report the count.
  const std::vector<Case> cases = {
      {0, 0, 16, ExchangeError::duplicate_tile()}, {0, 0, 0, ExchangeError::count(0)},
      {0, 1, 0, ExchangeError::count(0)},          {0, 1, 4149, ExchangeError::count(4149)},
      {1472, 0, 1, ExchangeError::tile(1472)},     {0, 1472, 1, ExchangeError::tile(1472)},
      {1472, 1472, 0, ExchangeError::count(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board.point_to_point(c.sender, c.receiver, c.count), std::unexpected(c.error))
        << c.sender << " -> " << c.receiver << " x" << c.count;
  }
}

TEST_F(Plans, PointToPointSenderRows) {
  ASSERT_EQ(*board.physical(780), 1440);
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeRow sender_row;
  };
  // The sender's delay is 111 minus the time to mux. At 112 that would be -1, so the delay word is
  // left out and a trailing delay pads the row to six cycles: one send cycle plus delay(4), five
  // plus delay(0), and none needed at six.
  const std::vector<Case> cases = {
      // time to mux 112: the send starts at cycle 0, no leading delay
      {780, 0, 1, row_of({E, 0x78000002u, delay(4), R})},
      {780, 0, 5, row_of({E, 0x78800002u, delay(0), R})},
      {780, 0, 6, row_of({E, 0x78A00002u, R})},
      {0, 1, 64, row_of({E, delay(139), 0x7FE00001u, R})},
      {0, 1, 65, row_of({E, delay(139), 0x7FE00001u, send_off(0, 1, 0), R})},
      {0, 1, 4148, row_of({E, delay(139), 0x7FE00001u, 0x766FC001u, R})},
  };
  for (const auto& c : cases) {
    const Plan plan = point(board, c.sender, c.receiver, c.count);
    EXPECT_EQ(plan.sender, c.sender_row) << c.sender << " -> " << c.receiver << " x" << c.count;
  }
  const ExchangeRow continuation = point(board, 0, 1, 65).sender;
  // Counts past 64 go on in a continuation send: 65 leaves 1, and 4148 leaves 4148 − 64 = 4084.
  EXPECT_EQ(instruction_advance(continuation[3]), 1u);
  EXPECT_EQ(instruction_advance(point(board, 0, 1, 4148).sender[3]), 4084u);
}

TEST_F(Plans, PointToPointReceiverRowsFollowTheirCountColumn) {
  struct Case {
    std::uint32_t count;
    ExchangeRow receiver;
  };
  const std::vector<Case> cases = {
      {1, row_of({1, E, 0x641C0000u, 0x64000640u, 0x61900000u, delay(5), R})},
      {51, row_of({1, E, 0x641C0000u, 0x640C8640u, 0x60000000u, 0x40A00037u, R})},
      {52, row_of({1, E, 0x641C0000u, 0x61900000u, 0x64000640u, 0x40A00038u, R})},
      {53, row_of({1, E, 0x641C0000u, 0x61980000u, 0x64000640u, 0x40A00038u, R})},
      {4148, row_of({1, E, 0x641C0000u, 0x61980000u, 0x67FFC640u, 0x40A00038u, R})},
  };
  // Read through the advance fields, the PIC and selecting-XPIC advances sum to 52 up to count 52
  // and to the count beyond: count 1 gives 1 + 51, count 51 gives 51 + 1, and count 4148 gives 52
  // + 4096. From count 52 the PIC comes first, and the trailing delay grows from 56 to 57 cycles.
  for (const auto& c : cases) {
    EXPECT_EQ(point(board, 0, 1, c.count).receiver, c.receiver) << "count " << c.count;
  }
}

// Whatever the count column and the receiver's row, the receiver listens from
// cycle 112 for count + 57 + phase cycles, and the sender's data leaves at
// 112 - time to mux.
TEST_F(Plans, PointToPointTimingAcrossCountsAndPhases) {
  // Receivers on different physical rows vary the phase term, and the counts sit at the 51/52/53
  // and 64/65 boundaries and at the largest count.
  const std::vector<std::uint16_t> receivers = {1, 3, 44, 1471};
  const std::vector<std::uint32_t> counts = {1, 2, 51, 52, 53, 64, 65, 4148};
  for (const std::uint16_t receiver : receivers) {
    const std::uint32_t physical = *board.physical(receiver);
    // Two cycles of receive phase per physical row, a row being 64 physical ids.
    const std::uint32_t phase = 2 * (physical >> 6);
    const std::int32_t mux = time_to_mux(0, physical);
    for (const std::uint32_t count : counts) {
      const Plan plan = point(board, 0, receiver, count);
      const auto executable = finalize_point_receiver(plan.receiver, 0);
      ASSERT_TRUE(executable);
      // The finalized receiver lasts its 113-cycle first XPIC plus count + 57 + phase.
      EXPECT_EQ(cycles_of(*executable), 113 + count + 57 + phase) << receiver << " x" << count;
      const auto sender_delay = static_cast<std::uint32_t>(111 - mux);
      // The sender lasts its delay (one cycle more than the delay field) plus one cycle per send
      // word, and never less than six cycles.
      EXPECT_EQ(cycles_of(plan.sender), std::max(6u, sender_delay + 1 + count)) << receiver << " x" << count;
      EXPECT_EQ(plan.sender[1], delay(sender_delay));
      EXPECT_EQ(plan.sender[2] & 7u, direction(0, physical));
    }
  }
}

TEST_F(Plans, MulticastWorkedExamples) {
  const MulticastPlan two = multi(board, 0, {1, 2}, 16, 0);
  // 0x1E = 30 is a delay of 31 cycles, and direction 3 in the send word serves both receivers.
  // With offset 10 below, the field becomes 0x28 = 40, ten more.
  EXPECT_EQ(two.sender, row_of({E, 0x40A0001Eu, 0x79E00003u, R}));
  ASSERT_EQ(two.receivers.size(), 2u);
  EXPECT_EQ(two.receivers[0], row_of({E, 0x6400C000u, 0x6403C640u, 0x61194000u, 0x40A00014u, R}));
  EXPECT_EQ(two.receivers[1], row_of({E, 0x64000000u, 0x6403C640u, 0x61294000u, 0x40A00014u, R}));
  // 77 = 4 + 16 + 36 + 21 and 76 = 1 + 16 + 38 + 21: the first XPIC and the PIC differ between the
  // two rows.
  EXPECT_EQ(cycles_of(two.sender), 47u);
  EXPECT_EQ(cycles_of(two.receivers[0]), 77u);
  EXPECT_EQ(cycles_of(two.receivers[1]), 76u);

  const MulticastPlan one = multi(board, 0, {2}, 100, 10);
  EXPECT_EQ(one.sender, row_of({E, 0x40A00028u, 0x7FE00001u, 0x74600003u, R}));
  EXPECT_EQ(one.receivers,
            std::vector<ExchangeRow>{row_of({E, 0x64028000u, 0x61A94000u, 0x640BC640u, 0x40A00038u, R})});
}

TEST_F(Plans, MulticastRowsOfEveryCountColumn) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    ExchangeRow sender_row;
    std::vector<ExchangeRow> receiver_rows;
  };
  // As in the worked example, the first receiver's opening XPIC is three cycles longer and its PIC
  // two cycles shorter than the second's.
  const std::vector<Case> cases = {
      // start cycle 0: no leading delay; a single word folds the closing XPIC into the PIC
      {780, {0}, 1, 0, row_of({E, 0x78000002u, delay(4), R}), {row_of({E, 0x641C05A0u, 0x61994000u, delay(5), R})}},
      {0,
       {2},
       52,
       0,
       row_of({E, delay(30), encode_send(51, 1, 0).value(), R}),
       {row_of({E, delay_xpic(0, 0, 0), delay_pic(52, 0, 0x14000), delay_xpic(0, 0, 1600), delay(56), R})}},
      // two receivers: direction 3 on both send words
      {0,
       {1, 2},
       100,
       0,
       row_of({E, delay(30), 0x7FE00003u, 0x74600003u, R}),
       {row_of({E, delay_xpic(3, 0, 0), delay_pic(51, 0, 0x14000), delay_xpic(47, 0, 1600), delay(56), R}),
        row_of({E, delay_xpic(0, 0, 0), delay_pic(53, 0, 0x14000), delay_xpic(47, 0, 1600), delay(56), R})}},
  };
  for (const auto& c : cases) {
    const MulticastPlan plan = multi(board, c.sender, c.receivers, c.count, c.offset);
    EXPECT_EQ(plan.sender, c.sender_row) << c.sender << " x" << c.count;
    EXPECT_EQ(plan.receivers, c.receiver_rows) << c.sender << " x" << c.count;
  }
}

TEST_F(Plans, MulticastReceiversSpanCountPlus57PlusPhaseAfterTheirFirstXpic) {
  const std::vector<std::uint16_t> receivers = {1, 3, 44, 1471};
  for (const std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 4148u}) {
    const MulticastPlan plan = multi(board, 0, receivers, count, 7);
    ASSERT_EQ(plan.receivers.size(), receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint32_t physical = *board.physical(receivers[i]);
      // Index 1 is the first word after the entry, since multicast receiver rows carry no patch
      // index.
      const std::uint32_t first_xpic = instruction_advance(plan.receivers[i][1]);
      // the data reaches the multiplexer when the first XPIC delay ends
      EXPECT_EQ(static_cast<std::int32_t>(first_xpic),
                static_cast<std::int32_t>(instruction_advance(plan.sender[1])) + time_to_mux(0, physical) + 1);
      EXPECT_EQ(cycles_of(plan.receivers[i]) - first_xpic, count + 57 + 2 * (physical >> 6))
          << receivers[i] << " x" << count;
    }
  }
}

TEST_F(Plans, MulticastRejectsBadReceiverListsAndCycles) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    ExchangeError error;
  };
  // The count is checked before the sender, and the sender before the receiver list. Every
  // receiver-list fault (empty, repeated, containing the sender or off the board) gives the same
  // error. Offset 4065 puts the start at 4065 + 31 = 4096, using the 31-cycle delay of the worked
  // example, and the largest offset must not wrap round.
  const std::vector<Case> cases = {
      {"count 0", 0, {1}, 0, 0, ExchangeError::count(0)},
      {"count before sender", 1472, {1}, 4149, 0, ExchangeError::count(4149)},
      {"sender outside", 1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {"empty list", 0, {}, 1, 0, ExchangeError::receiver_set()},
      {"repeated receiver", 0, {1, 2, 1}, 1, 0, ExchangeError::receiver_set()},
      {"sender among receivers", 0, {1, 0}, 1, 0, ExchangeError::receiver_set()},
      {"receiver outside", 0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {"start cycle 4096", 0, {1, 2}, 16, 4065, schedule_error("multicast start cycle")},
      {"start offset wraps",
       0,
       {1, 2},
       16,
       std::numeric_limits<std::uint32_t>::max(),
       schedule_error("multicast start cycle")},
      {"receive cycle 4096", 780, {0}, 1, 3984, schedule_error("multicast receive cycle")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board.multicast(c.sender, c.receivers, c.count, c.offset), std::unexpected(c.error)) << c.name;
  }
  // the last accepted start and receive cycles
  EXPECT_TRUE(board.multicast(0, std::vector<std::uint16_t>{1, 2}, 16, 4064));
  EXPECT_TRUE(board.multicast(780, std::vector<std::uint16_t>{0}, 1, 3983));
}

// A receiver's row does not depend on where it stands in the list, and the
// in-place form writes exactly the rows of multicast().
TEST(MulticastPlans, ReceiverOrderAndInPlaceRowsAgree) {
  const Topology board = Topology::tarsk();
  for (const std::uint32_t count : {1u, 52u, 200u}) {
    const std::vector<std::uint16_t> ascending{3, 70, 700, 1400};
    const std::vector<std::uint16_t> shuffled{700, 3, 1400, 70};
    // Both lists name the same tiles, so the sender rows must match and each receiver row must
    // follow its tile, not its position.
    const auto sorted_plan = board.multicast(46, ascending, count, 9);
    const auto shuffled_plan = board.multicast(46, shuffled, count, 9);
    ASSERT_TRUE(sorted_plan && shuffled_plan) << count;
    EXPECT_EQ(shuffled_plan->sender, sorted_plan->sender) << count;
    for (std::size_t i = 0; i < shuffled.size(); ++i) {
      const auto at = std::find(ascending.begin(), ascending.end(), shuffled[i]) - ascending.begin();
      EXPECT_EQ(shuffled_plan->receivers[i], sorted_plan->receivers[static_cast<std::size_t>(at)]) << count;
    }
    ExchangeRow sender{};
    std::vector<ExchangeRow> receivers(shuffled.size());
    ASSERT_TRUE(board.multicast_into(46, shuffled, count, 9, sender, receivers)) << count;
    EXPECT_EQ((MulticastPlan{sender, receivers}), *shuffled_plan) << count;
  }
}

// The placed form equals multicast() at offset 0 followed by offset_plan on
// every row and the address patches, rows and errors alike: across counts
// of every receiver layout, offsets (none, short, the longest a delay holds,
// one too long), receivers on every physical row of the board, and
// addresses that fail the patches or run the receive past the window.
TEST(MulticastPlans, PlacedRowsEqualTheGeneralOperations) {
  const Topology board = Topology::tarsk();
  // composed builds the reference in a fixed order (offsets, then address patches, then the
  // window-end check) and returns the first failure, which the placed form must also report.
  auto composed = [&](std::uint16_t sender, const std::vector<std::uint16_t>& receivers, std::uint32_t count,
                      const MulticastPlacement& placement) -> std::expected<MulticastPlan, ExchangeError> {
    auto plan = board.multicast(sender, receivers, count, 0);
    if (!plan) return std::unexpected(plan.error());
    if (auto r = offset_plan(plan->sender, placement.schedule_offset); !r) return std::unexpected(r.error());
    for (ExchangeRow& row : plan->receivers) {
      if (auto r = offset_plan(row, placement.schedule_offset); !r) return std::unexpected(r.error());
    }
    if (auto r = patch_sender_address(plan->sender, placement.source_address); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint32_t address = placement.receiver_addresses[i];
      if (auto r = patch_receiver_address(plan->receivers[i], address); !r) return std::unexpected(r.error());
      // 64-bit arithmetic keeps a large count from wrapping the window-end check.
      if (std::uint64_t{address} + 4ull * count > RECEIVE_WINDOW_END) {
        return std::unexpected(ExchangeError::address(address));
      }
    }
    return plan;
  };
  auto placed = [&](std::uint16_t sender, const std::vector<std::uint16_t>& receivers, std::uint32_t count,
                    const MulticastPlacement& placement) -> std::expected<MulticastPlan, ExchangeError> {
    MulticastPlan plan;
    // Rows and timings left from an earlier multicast are replaced.
    plan.receivers.assign(2, ExchangeRow{ENTRY_WORD, 1, 2, 3});
    // The stale row and timing counts differ from the lists' receiver counts, so a result that
    // overwrote without resizing would be caught.
    std::vector<RowTiming> timings(3, RowTiming{1, 1, 1, 1});
    if (auto r =
            board.placed_multicast_into(sender, receivers, count, placement, plan.sender, plan.receivers, &timings);
        !r) {
      return std::unexpected(r.error());
    }
    // Each receiver row comes with its own timing.
    EXPECT_EQ(timings.size(), plan.receivers.size());
    // std::min keeps the loop in bounds when the size check above has failed.
    for (std::size_t i = 0; i < std::min(timings.size(), plan.receivers.size()); ++i) {
      const auto expected = row_timing(plan.receivers[i]);
      EXPECT_TRUE(expected && timings[i] == *expected) << "receiver " << i << ": " << vorn_support::debug(timings[i]);
    }
    return plan;
  };

  // One receiver on every physical row (logical tiles 2k sit on rows k and
  // 22 - k), in ascending order, and the same list out of order.
  std::vector<std::uint16_t> every_row;
  // Odd logical ids 1 to 91, 46 receivers.
  for (std::uint16_t logical = 1; logical < 92; logical += 2) every_row.push_back(logical);
  std::vector<std::uint16_t> out_of_order = every_row;
  // Swapping the two ends alone breaks the ascending order.
  std::swap(out_of_order.front(), out_of_order.back());
  struct Receivers {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> tiles;
  };
  const std::vector<Receivers> lists = {
      {"every row", 0, every_row},      {"out of order", 0, out_of_order},
      {"one far receiver", 1400, {3}},  {"sender among the receivers", 5, {3, 5, 7}},
      {"repeated receiver", 0, {3, 3}}, {"unknown receiver", 0, {3, 1472}},
      {"no receiver", 0, {}},
  };
  struct Addresses {
    const char* name;
    std::uint32_t source;
    std::uint32_t first_receiver;  // the others receive at 0x50000
  };
  const std::vector<Addresses> addresses = {
      {"fitting", 0x62000, 0x52000},           {"window end", 0x62000, 0x57FFC},
      {"below the window", 0x62000, 0x4FFFC},  {"misaligned receiver", 0x62000, 0x50002},
      {"misaligned source", 0x62002, 0x52000}, {"source beyond the word field", 0x100000, 0x52000},
  };
  // The grid is 7 lists × 9 counts × 5 offsets × 6 addresses = 1890 comparisons.
  int compared = 0;
  int succeeded = 0;
  for (const auto& list : lists) {
    for (const std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, MAX_TRANSFER_WORDS, MAX_TRANSFER_WORDS + 1}) {
      // 524288 is the longest delay a delay word holds and 524289 one too long, as in the
      // offset_plan cases; MAX_TRANSFER_WORDS + 1 is one count too many.
      for (const std::uint32_t offset : {0u, 1u, 4000u, 524288u, 524289u}) {
        for (const auto& a : addresses) {
          std::vector<std::uint32_t> receive_at(list.tiles.size(), 0x50000);
          // Only the first receiver takes the address under test; the others use 0x50000, the
          // lowest window address the patch accepts.
          if (!receive_at.empty()) receive_at.front() = a.first_receiver;
          const MulticastPlacement placement{offset, a.source, receive_at};
          const auto expected = composed(list.sender, list.tiles, count, placement);
          ASSERT_EQ(placed(list.sender, list.tiles, count, placement), expected)
              << list.name << ", count " << count << ", offset " << offset << ", " << a.name;
          ++compared;
          if (expected) ++succeeded;
        }
      }
    }
  }
  // Both rows and errors were compared in numbers.
  EXPECT_GT(succeeded, 50) << compared;
  // Together the two checks ensure the grid reaches both successful placements and failures.
  EXPECT_GT(compared - succeeded, 50) << compared;
}

// Boards other than tarsk: ids whose position bits exceed the fabric's
// eleven, or rows beyond the board's timing reach.
TEST(PlansOnOtherBoards, TimingAndIdLimits) {
  // row 31, raw column 8 to row 0: time to mux 130, sender delay -19
  const auto far = Topology::from_list({2016, 0});
  ASSERT_TRUE(far);
  // Logical 0 sits at physical 2016 and logical 1 at physical 0. The 130-cycle time to mux makes
  // the sender delay 111 − 130 = −19, which point_to_point refuses, while the reverse transfer and
  // a multicast from 0 are both built.
  EXPECT_EQ(time_to_mux(2016, 0), 130);
  EXPECT_EQ(far->point_to_point(0, 1, 1), std::unexpected(schedule_error("sender delay")));
  EXPECT_TRUE(far->point_to_point(1, 0, 1));
  EXPECT_TRUE(far->multicast(0, std::vector<std::uint16_t>{1}, 1, 0));

  // id 0x800 has no place on the fabric (its receive phase would overflow the
  // PIC advance field and its selector would be cut), so no board holds it
  EXPECT_EQ(Topology::from_list({0, 0x800}), std::unexpected(ExchangeError::tile(1)));
}

TEST(PatchSenderAddress, WritesTheWordAddressIntoTheFirstSendWord) {
  // The row has a leading delay and a continuation, so the patch must find the first send word at
  // index 2 and leave index 3 alone.
  const ExchangeRow row = row_of({E, delay(139), 0x7FE00001u, send_off(35, 1, 0), R});
  struct Case {
    std::uint32_t byte_address;
    std::expected<std::uint32_t, ExchangeError> send_word;
  };
  // A byte address must be four-aligned, and a quarter of it must fit the 18-bit base field:
  // 0xFFFFC gives 0x3FFFF, the largest, while 0x62002 is misaligned and 0x100000 too large. The
  // error carries the byte address, 401410 being 0x62002.
  const std::vector<Case> cases = {
      {0x62000, 0x7FEC4001u},
      {0, 0x7FE00001u},
      {0xFFFFC, 0x7FFFFFF9u},
      {0x62002, std::unexpected(ExchangeError::address(401410))},
      {0x100000, std::unexpected(ExchangeError::address(0x100000))},
      {0xFFFFFFFCu, std::unexpected(ExchangeError::address(0xFFFFFFFCu))},
  };
  for (const auto& c : cases) {
    ExchangeRow patched = row;
    const auto result = patch_sender_address(patched, c.byte_address);
    if (c.send_word) {
      ASSERT_TRUE(result) << c.byte_address;
      ExchangeRow expected = row;
      expected[2] = *c.send_word;
      EXPECT_EQ(patched, expected) << c.byte_address << ": the continuation word stays untouched";
    } else {
      EXPECT_EQ(result, std::unexpected(c.send_word.error())) << c.byte_address;
      // A refused patch leaves the row as it was.
      EXPECT_EQ(patched, row) << c.byte_address;
    }
  }
  ExchangeRow no_send = row_of({E, delay(4), R});
  // A row without a send word is refused with the address it was given.
  EXPECT_EQ(patch_sender_address(no_send, 0x62000), std::unexpected(ExchangeError::address(0x62000)));
  EXPECT_EQ(no_send, row_of({E, delay(4), R}));
}

TEST(PatchReceiverAddress, WritesTheWindowWordAndFlagsIntoTheFirstPicDelay) {
  const ExchangeRow row = row_of({E, 0x641C0000u, 0x6403C640u, 0x61180000u, 0x40A00014u, R});
  struct Case {
    std::uint32_t byte_address;
    std::expected<std::uint32_t, ExchangeError> pic_word;
  };
  // The window runs from 0x50000 to 0x57FFC in four-byte steps, and the PIC's control field
  // becomes the byte address divided by four, 0x52000 giving 0x14800.
  const std::vector<Case> cases = {
      {0x52000, 0x61194800u},
      {0x50000, 0x61194000u},
      {0x57FFC, 0x61195FFFu},
      {0x4FFFC, std::unexpected(ExchangeError::address(0x4FFFC))},
      {0x58000, std::unexpected(ExchangeError::address(0x58000))},
      {0x50002, std::unexpected(ExchangeError::address(0x50002))},
      {0, std::unexpected(ExchangeError::address(0))},
  };
  for (const auto& c : cases) {
    ExchangeRow patched = row;
    const auto result = patch_receiver_address(patched, c.byte_address);
    if (c.pic_word) {
      ASSERT_TRUE(result) << c.byte_address;
      ExchangeRow expected = row;
      expected[3] = *c.pic_word;
      EXPECT_EQ(patched, expected) << c.byte_address;
    } else {
      EXPECT_EQ(result, std::unexpected(c.pic_word.error())) << c.byte_address;
      EXPECT_EQ(patched, row) << c.byte_address;
    }
  }
  // patching again replaces the window
  ExchangeRow twice = row;
  ASSERT_TRUE(patch_receiver_address(twice, 0x57FFC));
  ASSERT_TRUE(patch_receiver_address(twice, 0x50004));
  // The second patch replaces the whole control field: 0x50004 / 4 = 0x14001.
  EXPECT_EQ(twice[3], 0x61194001u);

  ExchangeRow no_pic = row_of({E, 0x79E00001u, R});
  EXPECT_EQ(patch_receiver_address(no_pic, 0x52000), std::unexpected(ExchangeError::address(0x52000)));
  EXPECT_EQ(no_pic, row_of({E, 0x79E00001u, R}));
}

TEST(FinalizePointReceiver, DropsThePatchIndexAndWritesTheSource) {
  const ExchangeRow row = row_of({1, E, 0x641C0000u, 0x6403C640u, 0x61180000u, 0x40A00014u, R});
  // 0x1FFF is the largest source the 13-bit selector holds. It is written into word 1 of the
  // finalized row, the position the leading index 1 names.
  const auto widest = finalize_point_receiver(row, 0x1FFF);
  ASSERT_TRUE(widest);
  EXPECT_EQ(*widest, row_of({E, 0x641C1FFFu, 0x6403C640u, 0x61180000u, 0x40A00014u, R}));
  EXPECT_EQ(finalize_point_receiver(row, 0x2000), std::unexpected(schedule_error("point receiver patch index")));

  ExchangeRow last = row;
  last[0] = 7;
  // Index 7 names the last word after the index is dropped: the word at 8 moves to 7, its low 13
  // bits become the source (0xFFFFFFFF → 0xFFFFE005), and slot 8 fills with zero.
  last[8] = 0xFFFFFFFFu;
  const auto patched_last = finalize_point_receiver(last, 5);
  ASSERT_TRUE(patched_last);
  EXPECT_EQ((*patched_last)[7], 0xFFFFE005u);
  EXPECT_EQ((*patched_last)[8], 0u);

  // Index 8 is beyond the words a finalized row can patch, so it is refused.
  last[0] = 8;
  EXPECT_EQ(finalize_point_receiver(last, 5), std::unexpected(schedule_error("point receiver patch index")));
}

TEST(OffsetPlan, InsertsALeadingDelay) {
  const ExchangeRow finalized = row_of({E, 0x641C0000u, 0x6403C640u, 0x61194800u, 0x40A00014u, R});
  struct Case {
    const char* name;
    ExchangeRow row;
    std::uint32_t cycles;
    std::expected<ExchangeRow, ExchangeError> expected;
  };
  // Zero cycles changes nothing, even on a row still led by its patch index. Otherwise the row
  // must begin with the entry word and hold a return word; n cycles become delay(n − 1) in the
  // slot after the entry, and each later word moves one place. A return word already in the last
  // slot leaves no room.
  const std::vector<Case> cases = {
      {"zero cycles", finalized, 0, finalized},
      {"zero cycles on a point-receiver row", row_of({1, E, R}), 0, row_of({1, E, R})},
      {"finalized receiver", finalized, 3,
       row_of({E, delay(2), 0x641C0000u, 0x6403C640u, 0x61194800u, 0x40A00014u, R})},
      {"longest delay", row_of({E, 0x79E00001u, R}), 524288, row_of({E, 0x40A7FFFFu, 0x79E00001u, R})},
      {"too long", row_of({E, 0x79E00001u, R}), 524289, std::unexpected(schedule_error("plan offset range"))},
      {"return word last", row_of({E, 1, 2, 3, 4, 5, 6, 7, R}), 1,
       std::unexpected(schedule_error("plan offset range"))},
      {"return word at 7", row_of({E, 1, 2, 3, 4, 5, 6, R}), 1, row_of({E, delay(0), 1, 2, 3, 4, 5, 6, R})},
      {"no entry word", row_of({1, E, R}), 1, std::unexpected(schedule_error("plan offset entry"))},
      {"no return word", row_of({E, 0x79E00001u}), 1, std::unexpected(schedule_error("plan offset return"))},
  };
  for (const auto& c : cases) {
    ExchangeRow row = c.row;
    const auto result = offset_plan(row, c.cycles);
    if (c.expected) {
      ASSERT_TRUE(result) << c.name << ": " << vorn_support::debug(result.error());
      EXPECT_EQ(row, *c.expected) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(c.expected.error())) << c.name;
      EXPECT_EQ(row, c.row) << c.name;
    }
  }
  ExchangeRow shifted = finalized;
  ASSERT_TRUE(offset_plan(shifted, 40));
  // Inserting 40 cycles lengthens the row's timeline by exactly 40.
  EXPECT_EQ(cycles_of(shifted), cycles_of(finalized) + 40);
}

// A sink that accepts every level and target and stores owned copies of each event's message and
// fields, so the test can compare them after the logging calls.
class CaptureSink : public vorn_support::log::Sink {
 public:
  struct Captured {
    vorn_support::log::Level level;
    vorn_support::log::Target target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    bool operator==(const Captured&) const = default;
  };
  [[nodiscard]] bool enabled(vorn_support::log::Level, vorn_support::log::Target) const noexcept override {
    return true;
  }
  void emit(const vorn_support::log::Event& event) override {
    Captured captured{event.level, event.target, std::string(event.message), {}};
    for (const auto& field : event.fields) captured.fields.emplace_back(std::string(field.name), field.value);
    events.push_back(std::move(captured));
  }
  std::vector<Captured> events;
};

TEST_F(Plans, BuildersEmitOneDebugEventPerPlan) {
  using vorn_support::log::Level;
  using vorn_support::log::Target;
  CaptureSink sink;
  {
    const vorn_support::log::ScopedSink scope(sink);
    ASSERT_TRUE(board.point_to_point(0, 1, 16));
    ASSERT_TRUE(board.multicast(2, std::vector<std::uint16_t>{3, 4, 5}, 7, 9));
    ASSERT_FALSE(board.point_to_point(0, 0, 16));
    ASSERT_FALSE(board.multicast(2, std::vector<std::uint16_t>{}, 7, 9));
  }
  const std::vector<CaptureSink::Captured> expected = {
      {Level::Debug,
       Target::vorn_exchange,
       "assembled point-to-point exchange",
       {{"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "16"}}},
      {Level::Debug,
       Target::vorn_exchange,
       "assembled multicast exchange",
       {{"sender_logical", "2"}, {"receiver_logical", "[3, 4, 5]"}, {"count", "7"}, {"schedule_offset", "9"}}},
  };
  // Only the two successful builds log; the duplicate-tile and empty-list failures emit no event.
  EXPECT_EQ(sink.events, expected);
}

TEST(PlanDebugForms, PrintRecordsWithTheirFields) {
  Plan plan{row_of({E, R}), row_of({1, E, R})};
  // Rows print as nine decimal words: 1098907651 is 0x41800003, the entry word, and 1134559232 is
  // 0x43A00000, the return word.
  EXPECT_EQ(vorn_support::debug(plan),
            "Plan { sender: [1098907651, 1134559232, 0, 0, 0, 0, 0, 0, 0], "
            "receiver: [1, 1098907651, 1134559232, 0, 0, 0, 0, 0, 0] }");
  MulticastPlan multicast{row_of({E, R}), {row_of({E, R})}};
  EXPECT_EQ(vorn_support::debug(multicast),
            "MulticastPlan { sender: [1098907651, 1134559232, 0, 0, 0, 0, 0, 0, 0], "
            "receivers: [[1098907651, 1134559232, 0, 0, 0, 0, 0, 0, 0]] }");
}

}  // namespace
}  // namespace vorn_exchange
