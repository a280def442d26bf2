/*
 * Tests for the instruction word helpers and the fabric geometry. The encoders are pinned to exact
 * words, and instruction_advance must read back the cycles each word takes, with zero for words it
 * does not treat as timed. encode_send and validate_count must refuse out-of-range operands.
 * set_instruction_advance must rewrite only the advance of delay-type words and leave the word
 * untouched when it fails. The routing helpers are checked on worked pairs, over every board pair,
 * and against the per-source MuxTimes table.
 */
#include "vorn_exchange/words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "vorn_exchange/topology.hpp"
#include "word_fields.hpp"
#include "exchange_rows.hpp"

namespace vorn_exchange {
namespace {

using namespace vorn_exchange::testing;

// One encoder case: word is what the encoder produced, expected is the exact word it must equal,
// and advance is the number of cycles instruction_advance must report.
struct WordCase {
  const char* name;
  std::uint32_t word;
  std::uint32_t expected;
  std::uint32_t advance;
};

TEST(InstructionWords, EncodersGiveExactWordsAndAdvances) {
  // Each timed word advances its field plus one, so delay(0) takes 1 cycle and delay(0x7FFFF)
  // takes 524288. The PIC field is 7 bits (127 gives 128, 0x80 wraps to 0), and the XPIC and send
  // counts are 12 bits (4095 gives 4096). Operands wider than their fields are cut off, not
  // refused.
  const std::vector<WordCase> cases = {
      {"delay(0)", delay(0), 0x40A00000u, 1},
      {"delay(0x7FFFF)", delay(0x7FFFF), 0x40A7FFFFu, 524288},
      {"delay keeps only 19 bits", delay(0x80005), 0x40A00005u, 6},
      {"delay_pic(127, 0, 0)", delay_pic(127, 0, 0), 0x63F80000u, 128},
      {"delay_pic drops excess bits", delay_pic(0x80, 3, 0xFFFFF), 0x6007FFFFu, 1},
      {"delay_xpic(4095, 0, 0)", delay_xpic(4095, 0, 0), 0x67FFC000u, 4096},
      {"delay_xpic(112, 0, 0)", delay_xpic(112, 0, 0), 0x641C0000u, 113},
      {"delay_xpic drops excess bits", delay_xpic(0x1000, 2, 0x3FFF), 0x64001FFFu, 1},
      {"delay_xpic(15, 0, 1600)", delay_xpic(15, 0, 1600), 0x6403C640u, 16},
      {"send_off(4095, 3, 0)", send_off(4095, 3, 0), 0x77EFC003u, 4096},
      {"send_off(4083, 1, 0)", send_off(4083, 1, 0), 0x766FC001u, 4084},
      {"send_off(35, 3, 0)", send_off(35, 3, 0), 0x74600003u, 36},
      {"send_off drops excess bits", send_off(4096, 8, 0x800), 0x70000000u, 1},
      {"entry word", 0x41800003u, 0x41800003u, 0},
      {"return word", 0x43A00000u, 0x43A00000u, 0},
      {"zero word", 0, 0, 0},
      {"near-delay word (bit 19 set)", 0x40A80000u, 0x40A80000u, 0},
      {"unknown word", 0x12345678u, 0x12345678u, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.word, c.expected) << c.name;
    EXPECT_EQ(instruction_advance(c.word), c.advance) << c.name;
  }
  EXPECT_EQ(ENTRY_WORD, 0x41800003u);
  EXPECT_EQ(RETURN_WORD, 0x43A00000u);
}

TEST(InstructionWords, EncodeSendChecksEveryOperand) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
    std::expected<std::uint32_t, ExchangeError> expected;
  };
  const auto rejected = std::unexpected(schedule_error("send instruction operand"));
  // The count minus one must be at most 63, the direction at most 7 and the base word below
  // 0x40000. Each rejected case pushes exactly one operand one past its limit.
  const std::vector<Case> cases = {
      {63, 2, 0x3FFFF, 0x7FFFFFFAu}, {15, 1, 0, 0x79E00001u}, {0, 7, 0, 0x78000007u},    {0, 0, 1, 0x78000008u},
      {64, 1, 0, rejected},          {0, 8, 0, rejected},     {0, 1, 0x40000, rejected},
  };
  for (const auto& c : cases) {
    const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
    EXPECT_EQ(word, c.expected) << c.count_minus_one << ", " << c.direction << ", " << c.base_word;
  }
  // A send's advance is its word count, here 63 + 1 = 64 cycles.
  EXPECT_EQ(instruction_advance(*encode_send(63, 2, 0x3FFFF)), 64u);
}

TEST(InstructionWords, ValidateCountAcceptsOneToMaxTransferWords) {
  EXPECT_EQ(MAX_TRANSFER_WORDS, 4148u);
  EXPECT_TRUE(validate_count(1));
  EXPECT_TRUE(validate_count(MAX_TRANSFER_WORDS));
  // Zero, one past MAX_TRANSFER_WORDS and the largest 32-bit value all fail, with the count
  // carried in the error.
  EXPECT_EQ(validate_count(0), std::unexpected(ExchangeError::count(0)));
  EXPECT_EQ(validate_count(4149), std::unexpected(ExchangeError::count(4149)));
  EXPECT_EQ(validate_count(0xFFFFFFFFu), std::unexpected(ExchangeError::count(0xFFFFFFFFu)));
}

TEST(InstructionWords, SetInstructionAdvanceRewritesOnlyTheAdvanceField) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t advance;
    std::expected<std::uint32_t, ExchangeError> expected;  // the rewritten word
  };
  const std::uint32_t send = 0x79E00001u;
  // An advance must be at least 1 and at most the field range plus one: 524288 for delays, 128 for
  // PIC delays and 4096 for XPIC delays. The field is set to advance − 1, so delay(9) given 1
  // becomes delay(0), while the flag and control or selector operands stay as they were. Sends and
  // all other words are refused as not being delays.
  const std::vector<Case> cases = {
      {"zero advance", delay(9), 0, std::unexpected(schedule_error("zero event advance"))},
      {"delay to 1", delay(9), 1, delay(0)},
      {"delay to 524288", delay(9), 524288, 0x40A7FFFFu},
      {"delay to 524289", delay(9), 524289, std::unexpected(schedule_error("delay advance overflow"))},
      {"PIC keeps flag and control", delay_pic(3, 1, 0x15800), 10, delay_pic(9, 1, 0x15800)},
      {"PIC to 128", delay_pic(0, 0, 0), 128, 0x63F80000u},
      {"PIC to 129", delay_pic(0, 0, 0), 129, std::unexpected(schedule_error("PIC delay advance overflow"))},
      {"XPIC keeps flag and selector", delay_xpic(5, 1, 1600), 100, delay_xpic(99, 1, 1600)},
      {"XPIC to 4096", delay_xpic(0, 0, 0), 4096, 0x67FFC000u},
      {"XPIC to 4097", delay_xpic(0, 0, 0), 4097, std::unexpected(schedule_error("XPIC delay advance overflow"))},
      {"send word", send, 4, std::unexpected(schedule_error("first scheduled event is not a delay"))},
      {"continuation send word", send_off(3, 1, 0), 2,
       std::unexpected(schedule_error("first scheduled event is not a delay"))},
      {"entry word", ENTRY_WORD, 1, std::unexpected(schedule_error("first scheduled event is not a delay"))},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.expected) {
      ASSERT_TRUE(result) << c.name << ": " << vorn_support::debug(result.error());
      EXPECT_EQ(word, *c.expected) << c.name;
      EXPECT_EQ(instruction_advance(word), c.advance) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected.error()) << c.name;
      // A refused rewrite must leave the word exactly as it was.
      EXPECT_EQ(word, c.word) << c.name << ": word changed on failure";
    }
  }
}

TEST(FabricGeometry, WorkedPairs) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux;
  };
  // Swapping source and destination 0 and 32 flips the sign of the displacement and the direction,
  // yet the mux times differ: 68 against −4.
  const std::vector<Case> cases = {
      {32, 0, -47, 2, 68}, {0, 32, 47, 1, -4}, {0, 2, 2, 1, -28}, {0, 64, 1, 1, -31}, {1440, 0, -47, 2, 112},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement) << c.source << " -> " << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction) << c.source << " -> " << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux) << c.source << " -> " << c.destination;
  }
}

// Every point-to-point sender delay (111 - time to mux) on the board is at
// least -1, so no transfer of the board is rejected for its timing.
TEST(FabricGeometry, TimeToMuxOverEveryOrderedPairOfTheBoard) {
  const Topology board = Topology::tarsk();
  const auto physical = board.logical_to_physical();
  // The first pair seeds both bounds, so the starting zeros are never treated as observed values.
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  bool first = true;
  for (const std::uint16_t source : physical) {
    for (const std::uint16_t destination : physical) {
      // A tile does not route to itself, so equal ids are skipped.
      if (source == destination) continue;
      const std::int32_t mux = time_to_mux(source, destination);
      if (first || mux < lowest) lowest = mux;
      if (first || mux > highest) highest = mux;
      first = false;
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

// The per-source form that multicasts use, with its table of destination
// terms, gives time_to_mux for every pair of fabric positions.
TEST(FabricGeometry, MuxTimesFromOneSourceEqualTimeToMux) {
  std::size_t differing = 0;
  // Both loops cover every fabric position from 0 to MAX_PHYSICAL_ID, not only the board's ids.
  for (std::uint32_t source = 0; source <= MAX_PHYSICAL_ID; ++source) {
    const word_fields::MuxTimes from_source(source);
    for (std::uint32_t destination = 0; destination <= MAX_PHYSICAL_ID; ++destination) {
      if (from_source.to(destination) != time_to_mux(source, destination)) {
        ADD_FAILURE_AT(__FILE__, __LINE__) << source << " -> " << destination;
        // Stops after ten mismatches to keep the failure output short.
        if (++differing == 10) return;
      }
    }
  }
}

}  // namespace
}  // namespace vorn_exchange
