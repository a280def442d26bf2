/*
 * Checks that decode and encode invert each other for every instruction family. It uses
 * hand-written words with their expected fields, exhaustive or edge sweeps of each encoder, every
 * word of real point-to-point, multicast and joined-program rows, a stride over the whole 32-bit
 * space, and fields that encode must refuse. round_trips is the shared check, and it also ties the
 * decoded advance to instruction_advance.
 */
#include "vorn_exchange/decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"

namespace vorn_exchange {
namespace {

// decode then encode gives the word back, and the decoded advance is the
// one the timeline rule gives.
::testing::AssertionResult round_trips(std::uint32_t word) {
  const Instruction decoded = decode(word);
  if (decoded.advance != instruction_advance(word)) {
    return ::testing::AssertionFailure() << fmt::format("{:#x}: advance {} but instruction_advance {}", word,
                                                        decoded.advance, instruction_advance(word));
  }
  const auto encoded = encode(decoded);
  // A failed encode counts as a mismatch, so a word that decode accepts but encode refuses is
  // caught as well.
  if (!encoded || *encoded != word) {
    return ::testing::AssertionFailure() << fmt::format("{:#x} decodes to {} which does not encode back", word,
                                                        decoded);
  }
  return ::testing::AssertionSuccess();
}

TEST(Decode, WordsOfEveryFamilyGiveTheirFields) {
  struct Case {
    std::uint32_t word;
    Instruction expected;
  };
  // Each family appears at its edges. 0x40A7FFFF is the largest delay, advance 524288, and
  // 0x40A80000 is that word plus one, a bit above the delay field, so it decodes as Unknown with
  // the whole word in stray_bits. Bits outside any field of a known family, as in 0x70100000, are
  // kept the same way so that encode can rebuild the word.
  const std::vector<Case> cases = {
      {ENTRY_WORD, {.opcode = Opcode::Entry}},
      {RETURN_WORD, {.opcode = Opcode::Return}},
      {0x40A0008Bu, {.opcode = Opcode::Delay, .advance = 140}},
      {0x40A7FFFFu, {.opcode = Opcode::Delay, .advance = 524288}},
      {0x61194800u, {.opcode = Opcode::Pic, .advance = 36, .receive_control = 0x14800}},
      {delay_pic(127, 1, 0x3FFFF), {.opcode = Opcode::Pic, .advance = 128, .flag = 1, .receive_control = 0x3FFFF}},
      {0x641C0000u, {.opcode = Opcode::Xpic, .advance = 113}},
      {0x6403C640u, {.opcode = Opcode::Xpic, .advance = 16, .selector = 1600}},
      {delay_xpic(4095, 1, 0x1FFF), {.opcode = Opcode::Xpic, .advance = 4096, .flag = 1, .selector = 0x1FFF}},
      {0x79EC4001u, {.opcode = Opcode::Send, .advance = 16, .base_word = 0x18800, .direction = 1}},
      {0x7FFFFFFAu, {.opcode = Opcode::Send, .advance = 64, .base_word = 0x3FFFF, .direction = 2}},
      {0x77EFC003u, {.opcode = Opcode::ContinuationSend, .advance = 4096, .direction = 3}},
      {send_off(35, 3, 0x7FF), {.opcode = Opcode::ContinuationSend, .advance = 36, .base_word = 0x7FF, .direction = 3}},
      {0x70100000u, {.opcode = Opcode::ContinuationSend, .advance = 1, .stray_bits = 0x100000u}},
      {0u, {.opcode = Opcode::Unknown}},
      {0x40A80000u, {.opcode = Opcode::Unknown, .stray_bits = 0x40A80000u}},
      {0x12345678u, {.opcode = Opcode::Unknown, .stray_bits = 0x12345678u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.word), c.expected) << fmt::format("{:#x}", c.word);
    EXPECT_TRUE(round_trips(c.word));
  }
  // The window here is four times the control field, 0x14800 × 4 = 0x52000. In 0x61180000 the
  // 18-bit control field is zero and receiving is off.
  EXPECT_EQ(decode(0x61194800u).window_byte_address(), 0x52000u);
  EXPECT_TRUE(decode(0x61194800u).receive_enabled());
  EXPECT_FALSE(decode(0x61180000u).receive_enabled());
  // The XPIC selecting 1600 closes the receive; the one with selector 0 does not.
  EXPECT_TRUE(decode(0x6403C640u).closes_receive());
  EXPECT_FALSE(decode(0x641C0000u).closes_receive());
}

TEST(Decode, EveryEncoderWordRoundTrips) {
  // Exhaustive over each encoder's fields where the product stays small,
  // each field swept with the others at their edges otherwise.
  for (std::uint32_t n = 0; n <= 0x7FFFFu; ++n) ASSERT_TRUE(round_trips(delay(n)));
  // Control values at the bottom, top and inside of the range are tried with every PIC advance
  // field and both flags; the full 18-bit control sweep follows at one fixed advance.
  const std::array<std::uint32_t, 5> controls = {0, 1, 0x14000, 0x15FFF, 0x3FFFF};
  for (std::uint32_t a = 0; a < 128; ++a) {
    for (std::uint32_t b = 0; b < 2; ++b) {
      for (const std::uint32_t c : controls) ASSERT_TRUE(round_trips(delay_pic(a, b, c)));
    }
  }
  for (std::uint32_t c = 0; c <= 0x3FFFFu; ++c) ASSERT_TRUE(round_trips(delay_pic(50, 0, c)));
  // The same pattern for XPIC: every 12-bit advance field value 0 to 4095 against five selectors,
  // then all 13-bit selectors at one advance.
  const std::array<std::uint32_t, 5> selectors = {0, 1, 1471, CLOSING_SELECTOR, 0x1FFF};
  for (std::uint32_t a = 0; a < 4096; ++a) {
    for (std::uint32_t b = 0; b < 2; ++b) {
      for (const std::uint32_t c : selectors) ASSERT_TRUE(round_trips(delay_xpic(a, b, c)));
    }
  }
  for (std::uint32_t c = 0; c <= 0x1FFFu; ++c) ASSERT_TRUE(round_trips(delay_xpic(112, 0, c)));
  const std::array<std::uint32_t, 4> bases = {0, 1, 0x18800, 0x3FFFF};
  // Counts stop at 63, the most encode_send accepts, so every dereference of its result holds a
  // value; the later base loop covers all 18 bits.
  for (std::uint32_t count = 0; count < 64; ++count) {
    for (std::uint32_t d = 0; d < 8; ++d) {
      for (const std::uint32_t base : bases) ASSERT_TRUE(round_trips(*encode_send(count, d, base)));
    }
  }
  for (std::uint32_t base = 0; base <= 0x3FFFFu; ++base) ASSERT_TRUE(round_trips(*encode_send(15, 1, base)));
  // send_off carries 12 bits of count across its two six-bit pieces, so 0 to 4095 meets every
  // split.
  for (std::uint32_t count = 0; count < 4096; ++count) {
    for (std::uint32_t d = 0; d < 8; ++d) {
      for (const std::uint32_t base : {0u, 0x7FFu}) ASSERT_TRUE(round_trips(send_off(count, d, base)));
    }
  }
  for (std::uint32_t base = 0; base <= 0x7FFu; ++base) ASSERT_TRUE(round_trips(send_off(100, 3, base)));
}

TEST(Decode, EveryWordOfRealPlansAndProgramsRoundTrips) {
  const Topology topology = Topology::tarsk();
  // ASSERT_TRUE inside this void lambda returns from the lambda only, so a failing row ends its
  // own check while the loops go on.
  const auto check_row = [](const ExchangeRow& row) {
    for (const std::uint32_t w : row) ASSERT_TRUE(round_trips(w));
  };
  const std::array<std::uint16_t, 4> pairs = {0, 1, 780, 1471};
  for (std::uint32_t count = 1; count <= MAX_TRANSFER_WORDS; ++count) {
    for (const std::uint16_t sender : pairs) {
      // Pairs span the logical range: 0 sends to 1471, and each of the others sends to 0.
      const std::uint16_t receiver = sender == 0 ? 1471 : 0;
      auto plan = topology.point_to_point(sender, receiver, count);
      ASSERT_TRUE(plan);
      // The steps follow the plan operations: the sender gets its source address, then the point
      // receiver row is finalized (its leading patch index dropped and the sender's physical id
      // written) before its window is patched, and offset_plan then inserts a leading delay.
      ASSERT_TRUE(patch_sender_address(plan->sender, 0x62000));
      auto receiver_row = finalize_point_receiver(plan->receiver, *topology.physical(sender));
      ASSERT_TRUE(receiver_row);
      ASSERT_TRUE(patch_receiver_address(*receiver_row, 0x57FFC));
      ASSERT_TRUE(offset_plan(*receiver_row, 7));
      check_row(plan->sender);
      check_row(*receiver_row);
    }
    const std::array<std::uint16_t, 3> receivers = {2, 64, 1400};
    auto multicast = topology.multicast(0, receivers, count, 3);
    ASSERT_TRUE(multicast);
    check_row(multicast->sender);
    for (auto& row : multicast->receivers) {
      ASSERT_TRUE(patch_receiver_address(row, 0x50000));
      check_row(row);
    }
  }
  // A joined stream: a send, then a receive, padded to a horizon.
  PlanProgramBuilder builder;
  auto plan = topology.point_to_point(0, 1, 16);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(builder.append_scheduled_row(plan->sender));
  auto later = topology.multicast(5, std::array<std::uint16_t, 1>{0}, 100, 400);
  ASSERT_TRUE(later);
  ASSERT_TRUE(patch_receiver_address(later->receivers[0], 0x50100));
  ASSERT_TRUE(builder.append_scheduled_row(later->receivers[0]));
  const auto stream = std::move(builder).finish(5000);
  ASSERT_TRUE(stream);
  for (const std::uint32_t w : *stream) EXPECT_TRUE(round_trips(w));
}

TEST(Decode, AnyWordRoundTrips) {
  // A stride through the whole 32-bit space that visits every family.
  std::uint64_t w = 0;
  // A 64-bit counter lets the loop pass 0xFFFFFFFF and stop, whereas a 32-bit one would wrap and
  // never end. The stride does not land on 0xFFFFFFFF, so that word is checked afterwards.
  for (; w <= 0xFFFFFFFFull; w += 4093) ASSERT_TRUE(round_trips(static_cast<std::uint32_t>(w)));
  EXPECT_TRUE(round_trips(0xFFFFFFFFu));
}

TEST(Decode, EncodeRejectsFieldsTheirWordCannotHold) {
  // Each entry breaks one rule: a field its family has no room for must be zero, an advance of 0
  // has no stored form, a value lies one past its field's range, or an Unknown holds stray bits
  // that would read as a delay word. All of them give the same error.
  const std::vector<Instruction> bad = {
      {.opcode = Opcode::Entry, .advance = 1},
      {.opcode = Opcode::Return, .selector = 1},
      {.opcode = Opcode::Delay, .advance = 0},
      {.opcode = Opcode::Delay, .advance = 524289},
      {.opcode = Opcode::Delay, .advance = 5, .flag = 1},
      {.opcode = Opcode::Pic, .advance = 129},
      {.opcode = Opcode::Pic, .advance = 1, .flag = 2},
      {.opcode = Opcode::Pic, .advance = 1, .receive_control = 0x40000},
      {.opcode = Opcode::Pic, .advance = 1, .selector = 1},
      {.opcode = Opcode::Xpic, .advance = 4097},
      {.opcode = Opcode::Xpic, .advance = 1, .selector = 0x2000},
      {.opcode = Opcode::Xpic, .advance = 1, .receive_control = 1},
      {.opcode = Opcode::Send, .advance = 65},
      {.opcode = Opcode::Send, .advance = 1, .base_word = 0x40000},
      {.opcode = Opcode::Send, .advance = 1, .direction = 8},
      {.opcode = Opcode::Send, .advance = 1, .stray_bits = 1},
      {.opcode = Opcode::ContinuationSend, .advance = 4097},
      {.opcode = Opcode::ContinuationSend, .advance = 1, .base_word = 0x800},
      {.opcode = Opcode::ContinuationSend, .advance = 1, .stray_bits = 1},
      {.opcode = Opcode::Unknown, .stray_bits = 0x40A00000u},  // a delay word
      {.opcode = Opcode::Unknown, .advance = 1},
  };
  for (const auto& instruction : bad) {
    EXPECT_EQ(encode(instruction), std::unexpected(ExchangeError::schedule("instruction field out of range")))
        << fmt::format("{}", instruction);
  }
}

}  // namespace
}  // namespace vorn_exchange
