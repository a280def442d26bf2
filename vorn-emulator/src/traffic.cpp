/*
 * Turns one tile's exchange instruction words into the send runs and receive blocks it performs,
 * each stamped with a cycle. A running cycle counter adds each word's advance. Send words start a
 * run, a continuation word extends the send just before it, and an opening XPIC hands control to
 * read_receive, which consumes the PIC and closing XPIC words after it. Decoding stops at a Return
 * word or at the end of the words. Misplaced words and counters past 2^32 produce an error text.
 */
#include "traffic.hpp"

#include <fmt/format.h>

#include "vorn_exchange/decode.hpp"

namespace vorn_emulator::detail {

namespace {

using vorn_exchange::Instruction;
using vorn_exchange::Opcode;

[[nodiscard]] bool closing_xpic(const Instruction& instruction) {
  return instruction.opcode == Opcode::Xpic && instruction.closes_receive();
}

// The receive block that starts with the selecting XPIC at `index` (which
// ends at cycle `first_cycle`): its PIC and closing-XPIC words up to the next
// plain delay give the word count and the window. `index` is left on the
// block's last word and `cycle` at the end of it.
[[nodiscard]] std::expected<ReceiveBlock, std::string> read_receive(std::span<const std::uint32_t> words,
                                                                    std::size_t& index, std::uint64_t& cycle,
                                                                    std::uint32_t sender, std::uint32_t phase) {
  // `cycle` already includes the opening XPIC's advance, so the block's first cycle is one before
  // that point.
  const auto first_cycle = static_cast<std::uint32_t>(cycle - 1);
  std::vector<Instruction> body;
  // Only PIC and closing XPIC words are taken into the block, so the first word of any other kind
  // is left for the main loop to decode.
  while (index + 1 < words.size()) {
    const Instruction next = vorn_exchange::decode(words[index + 1]);
    if (next.opcode != Opcode::Pic && !closing_xpic(next)) break;
    body.push_back(next);
    cycle += next.advance;
    ++index;
  }
  const auto where = [&] {
    return fmt::format("the receive block selecting physical tile {} at cycle {}", sender, first_cycle);
  };
  std::uint32_t count = 0;
  const Instruction* pic = nullptr;
  // A lone PIC receives one word, and a closing XPIC before the PIC gives the count as its own
  // advance. A PIC followed by a closing XPIC gives the count as the combined advance minus the
  // row phase. For example, advances of 10 and 6 with phase 6 give 10 words.
  if (body.size() == 1 && body[0].opcode == Opcode::Pic) {
    pic = &body[0];
    count = 1;
  } else if (body.size() == 2 && closing_xpic(body[0]) && body[1].opcode == Opcode::Pic) {
    pic = &body[1];
    count = body[0].advance;
  } else if (body.size() == 2 && body[0].opcode == Opcode::Pic && closing_xpic(body[1])) {
    pic = &body[0];
    const std::uint32_t cycles = body[0].advance + body[1].advance;
    if (cycles <= phase) return std::unexpected(fmt::format("{} spans too few cycles for any word", where()));
    count = cycles - phase;
  } else {
    return std::unexpected(fmt::format("{} is not a PIC and closing XPIC pair", where()));
  }
  if (!pic->receive_enabled()) {
    return std::unexpected(fmt::format("{} has a PIC without the receive enable flags", where()));
  }
  return ReceiveBlock{first_cycle, sender, count, pic->window_byte_address()};
}

}  // namespace

std::expected<TileTraffic, std::string> read_traffic(std::span<const std::uint32_t> words, std::uint16_t physical) {
  // A receiver's block timing shifts with its physical row.
  const std::uint32_t phase = 2u * ((physical >> 6) & 0x1fu);
  TileTraffic traffic;
  std::uint64_t cycle = 0;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const Instruction instruction = vorn_exchange::decode(words[index]);
    const std::uint64_t start = cycle;
    cycle += instruction.advance;
    // The check runs after every advance, so every cycle later cast to 32 bits fits.
    if (cycle > UINT32_MAX) return std::unexpected(std::string("the program runs past 2^32 cycles"));
    switch (instruction.opcode) {
      case Opcode::Return: return traffic;
      case Opcode::Send:
        traffic.sends.push_back(
            {static_cast<std::uint32_t>(start), instruction.advance, 4 * instruction.base_word, instruction.direction});
        break;
      case Opcode::ContinuationSend: {
        // Continues the data of the send word right before it, in its own
        // direction.
        if (index == 0 || vorn_exchange::decode(words[index - 1]).opcode != Opcode::Send) {
          return std::unexpected(fmt::format("word {} continues a send that is not there", index));
        }
        const SendRun& send = traffic.sends.back();
        // The run resumes after the previous run's words: a base of 0x100 with 8 words continues
        // at 0x120.
        traffic.sends.push_back({static_cast<std::uint32_t>(start), instruction.advance,
                                 send.base_address + 4 * send.words, instruction.direction});
        break;
      }
      case Opcode::Xpic: {
        if (instruction.closes_receive()) {
          return std::unexpected(fmt::format("word {} closes a receive that was never opened", index));
        }
        const std::size_t opening = index;
        // `index` and `cycle` are passed by reference, so the loop resumes after the receive
        // block's last word.
        auto receive = read_receive(words, index, cycle, instruction.selector, phase);
        if (!receive) return std::unexpected(fmt::format("word {}: {}", opening, receive.error()));
        traffic.receives.push_back(*receive);
        break;
      }
      case Opcode::Pic: return std::unexpected(fmt::format("word {} is a PIC outside a receive block", index));
      case Opcode::Entry:
      case Opcode::Delay:
      // These words only advance the cycle counter.
      case Opcode::Unknown: break;
    }
  }
  return traffic;
}

}  // namespace vorn_emulator::detail
