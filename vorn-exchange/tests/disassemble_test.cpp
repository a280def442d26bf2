/*
 * Checks disassemble and layout_stream, which walk an entry-to-return word stream, give each word
 * its start cycle, and group words into send runs and receive blocks with their timing, count and
 * window, listing defects where the stream breaks the rules. The worked point-to-point rows are
 * traced by hand. Plan rows of every count are checked against the topology's time to mux, and
 * hand-built broken streams are checked against their expected defects, in order.
 */
#include "vorn_exchange/disassemble.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"

namespace vorn_exchange {
namespace {

// The words of a row up to and including its return word.
std::vector<std::uint32_t> stream_of(const ExchangeRow& row) {
  // Rows are fixed-size and zero-padded, so the words after the first return word are cut off; a
  // row with no return word is kept whole.
  std::vector<std::uint32_t> out;
  for (const std::uint32_t w : row) {
    out.push_back(w);
    if (w == RETURN_WORD) break;
  }
  return out;
}

std::vector<StreamDefectKind> defect_kinds(const StreamLayout& layout) {
  // Only the kinds are compared, in the order the layout reports them.
  std::vector<StreamDefectKind> out;
  for (const auto& d : layout.defects) out.push_back(d.kind);
  return out;
}

TEST(Disassemble, WorkedPointToPointRowsLayOutInTime) {
  // point_to_point(0, 1, 16): physical 0 to physical 2, time to mux -28.
  const std::vector<std::uint32_t> sender = {0x41800003u, 0x40A0008Bu, 0x79EC4001u, 0x43A00000u};
  const std::vector<std::uint32_t> receiver = {0x41800003u, 0x641C0000u, 0x6403C640u,
                                               0x61194800u, 0x40A00014u, 0x43A00000u};
  const Disassembly send = disassemble(sender, 0);
  EXPECT_TRUE(send.layout.defects.empty());
  ASSERT_EQ(send.layout.sends.size(), 1u);
  // The delay's advance 140 puts the send at cycle 140, and its 16 words bring the return word to
  // cycle 156.
  EXPECT_EQ(
      send.layout.sends[0],
      (SendRun{.word = 2, .start_cycle = 140, .count = 16, .head_count = 16, .base_word = 0x18800, .direction = 1}));
  EXPECT_EQ(send.layout.cycles, 156u);
  ASSERT_EQ(send.words.size(), 4u);
  EXPECT_EQ(send.words[2].start_cycle, 140u);
  EXPECT_EQ(send.words[2].send, std::optional<std::size_t>{0});
  EXPECT_EQ(send.words[3].start_cycle, 156u);

  // The second argument is the stream's own physical tile, here 2.
  const Disassembly receive = disassemble(receiver, 2);
  EXPECT_TRUE(receive.layout.defects.empty()) << fmt::format("{}", receive.layout.defects);
  ASSERT_EQ(receive.layout.receives.size(), 1u);
  const ReceiveBlock& block = receive.layout.receives[0];
  EXPECT_TRUE(block.well_formed);
  EXPECT_EQ(block.first_cycle, 112u);  // 140 - 28
  EXPECT_EQ(block.sender, 0u);
  EXPECT_EQ(block.count, 16u);
  EXPECT_EQ(block.window, 0x52000u);
  // The span, 73, is the advance of the selecting XPIC, the PIC and the trailing delay (16 + 36 +
  // 21). The same 73 takes the first XPIC's 113 cycles up to the stream's 186.
  EXPECT_EQ(block.span(), 16u + 57u);
  EXPECT_EQ(receive.layout.cycles, 186u);
  // Words 1 to 4 (both XPICs, the PIC and the trailing delay) belong to block 0; the return word
  // does not.
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(receive.words[i].receive, std::optional<std::size_t>{0}) << i;
  EXPECT_FALSE(receive.words[5].receive);
}

TEST(Disassemble, PlanRowsOfEveryCountGiveTheirCountWindowAndArrival) {
  // Receivers on rows 0, 1 and 22 so every receive phase form is met.
  const Topology topology = Topology::tarsk();
  const std::array<std::uint16_t, 3> receivers = {1, 2, 1400};
  for (std::uint32_t count = 1; count <= MAX_TRANSFER_WORDS; ++count) {
    auto plan = topology.multicast(0, receivers, count, 5);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(patch_sender_address(plan->sender, 0x62000));
    const StreamLayout sender = layout_stream(stream_of(plan->sender), 0);
    ASSERT_TRUE(sender.defects.empty()) << count;
    ASSERT_EQ(sender.sends.size(), 1u);
    ASSERT_EQ(sender.sends[0].count, count);
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      const std::uint16_t physical = *topology.physical(receivers[r]);
      ASSERT_TRUE(patch_receiver_address(plan->receivers[r], 0x50040));
      const StreamLayout layout = layout_stream(stream_of(plan->receivers[r]), physical);
      ASSERT_TRUE(layout.defects.empty()) << count << " " << fmt::format("{}", layout.defects);
      ASSERT_EQ(layout.receives.size(), 1u);
      const ReceiveBlock& block = layout.receives[0];
      ASSERT_EQ(block.count, count);
      ASSERT_EQ(block.window, 0x50040u);
      // The arrival is the sender's start cycle plus the time to mux, compared in 64 bits because
      // the time to mux can be negative.
      ASSERT_EQ(static_cast<std::int64_t>(block.first_cycle),
                static_cast<std::int64_t>(sender.sends[0].start_cycle) + time_to_mux(0, physical));
    }
    auto point = topology.point_to_point(3, 1400, count);
    ASSERT_TRUE(point);
    auto row = finalize_point_receiver(point->receiver, *topology.physical(3));
    ASSERT_TRUE(row);
    ASSERT_TRUE(patch_receiver_address(*row, 0x57FFC));
    const StreamLayout layout = layout_stream(stream_of(*row), *topology.physical(1400));
    ASSERT_TRUE(layout.defects.empty()) << count;
    ASSERT_EQ(layout.receives.size(), 1u);
    ASSERT_EQ(layout.receives[0].count, count);
    // A finalized point-to-point receiver listens from cycle 112 at every count.
    ASSERT_EQ(layout.receives[0].first_cycle, 112u);
  }
}

TEST(Disassemble, BrokenStreamsListTheirDefects) {
  const std::uint32_t send = *encode_send(3, 1, 0);
  const std::uint32_t select = delay_xpic(10, 0, 5);
  const std::uint32_t closing4 = delay_xpic(3, 0, CLOSING_SELECTOR);
  const std::uint32_t pic4 = delay_pic(47, 0, 0x14000);  // 52 - 4 on row 0
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    std::vector<StreamDefectKind> expected;
  };
  using K = StreamDefectKind;
  const std::vector<Case> cases = {
      {"well formed", {ENTRY_WORD, select, closing4, pic4, delay(60), send, RETURN_WORD}, {}},
      {"empty", {}, {K::MissingEntry, K::MissingReturn}},
      {"no return", {ENTRY_WORD, delay(3)}, {K::MissingReturn}},
      {"two returns", {ENTRY_WORD, RETURN_WORD, RETURN_WORD}, {K::RepeatedReturn}},
      {"two entries", {ENTRY_WORD, ENTRY_WORD, RETURN_WORD}, {K::RepeatedEntry}},
      {"orphan continuation", {ENTRY_WORD, delay(1), send_off(3, 3, 0), RETURN_WORD}, {K::OrphanContinuation}},
      {"stray PIC", {ENTRY_WORD, pic4, RETURN_WORD}, {K::StrayReceiveWord}},
      {"stray closing XPIC", {ENTRY_WORD, closing4, RETURN_WORD}, {K::StrayReceiveWord}},
      {"unknown word", {ENTRY_WORD, 0x12345678u, RETURN_WORD}, {K::UnknownWord}},
      {"zero word", {ENTRY_WORD, 0u, RETURN_WORD}, {}},
      {"no trailing delay", {ENTRY_WORD, select, closing4, pic4, RETURN_WORD}, {K::UnterminatedBlock}},
      {"no PIC", {ENTRY_WORD, select, closing4, delay(60), RETURN_WORD}, {K::MalformedBlock}},
      {"two PICs", {ENTRY_WORD, select, pic4, pic4, delay(60), RETURN_WORD}, {K::MalformedBlock}},
      {"PIC one short",
       {ENTRY_WORD, select, closing4, delay_pic(46, 0, 0x14000), delay(61), RETURN_WORD},
       {K::BlockPicAdvance}},
      {"trailing delay one short", {ENTRY_WORD, select, closing4, pic4, delay(6), RETURN_WORD}, {K::BlockTooShort}},
      {"receive not enabled",
       {ENTRY_WORD, select, closing4, delay_pic(47, 0, 0x4000), delay(60), RETURN_WORD},
       {K::ReceiveNotEnabled}},
  };
  for (const auto& c : cases) {
    // The raw word lists go straight to layout_stream, not through stream_of, so the empty case
    // and the words after a second return are seen. A zero word inside a stream raises no defect,
    // unlike 0x12345678.
    EXPECT_EQ(defect_kinds(layout_stream(c.words, 0)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorn_exchange
