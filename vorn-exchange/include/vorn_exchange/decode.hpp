// Decoding of exchange instruction words: the inverse of the encoders in
// words.hpp. decode() names a word's family and splits it into its fields;
// encode() puts the fields back together. Every 32-bit word decodes, and
// encode(decode(w)) == w for every w, so a decoded stream can be edited field
// by field and written back bit for bit.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "vorn_exchange/error.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_exchange {

// The selector an XPIC delay word carries when it closes a receive (any other
// selector names the physical id of the sending tile).
inline constexpr std::uint32_t CLOSING_SELECTOR = 1600u;
// Byte address of receive-window word 0.
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE = vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
// One past the last byte of the receive window.
inline constexpr std::uint32_t RECEIVE_WINDOW_END = vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
// Bits of a PIC receive-control field that hold the window word address.
inline constexpr std::uint32_t RECEIVE_WINDOW_WORD_MASK = 0x1FFFu;
// Bits 14 and 16 of a PIC receive-control field, set on a receiving PIC.
inline constexpr std::uint32_t RECEIVE_ENABLE_FLAGS = 0x14000u;

enum class Opcode : std::uint8_t {
  Entry,             // exactly ENTRY_WORD
  Return,            // exactly RETURN_WORD
  Delay,             // waits `advance` cycles
  Pic,               // PIC delay: waits, programs the receive window
  Xpic,              // XPIC delay: waits, selects a sender or closes a receive
  Send,              // pushes `advance` (1..64) data words from `base_word`
  ContinuationSend,  // pushes `advance` (1..4096) more data words
  Unknown,           // any other word
};

// One decoded word. Fields that the word's family does not have are 0.
struct Instruction {
  Opcode opcode = Opcode::Unknown;
  // Cycles the word occupies on the tile's timeline, as instruction_advance
  // gives it; for a send or continuation send also the number of data words
  // it pushes. 0 for entry, return and unknown words.
  std::uint32_t advance = 0;
  // PIC bit 18 or XPIC bit 13 (0 as the encoders write them).
  std::uint32_t flag = 0;
  // PIC bits 17..0: window word address in bits 12..0, enable flags 0x14000.
  std::uint32_t receive_control = 0;
  // XPIC bits 12..0: a sender's physical id or CLOSING_SELECTOR.
  std::uint32_t selector = 0;
  // Send: 18-bit word address of the first data word on the sending tile.
  // Continuation send: its 11-bit base field (0 as the encoders write it).
  std::uint32_t base_word = 0;
  // Send and continuation send: 1 or 2 for one side of the sender, 3 for all.
  std::uint32_t direction = 0;
  // Bits outside every field of the family: bit 20 of a continuation send
  // (0 as the encoders write it), the whole word of an unknown word.
  std::uint32_t stray_bits = 0;

  bool operator==(const Instruction&) const = default;

  // Byte address of the receive window a PIC delay word programs.
  [[nodiscard]] std::uint32_t window_byte_address() const noexcept {
    return RECEIVE_WINDOW_BASE + 4u * (receive_control & RECEIVE_WINDOW_WORD_MASK);
  }
  // A PIC whose receive-control field has both enable flags set.
  [[nodiscard]] bool receive_enabled() const noexcept {
    return (receive_control & RECEIVE_ENABLE_FLAGS) == RECEIVE_ENABLE_FLAGS;
  }
  // An XPIC that closes a receive rather than selecting a sender.
  [[nodiscard]] bool closes_receive() const noexcept { return selector == CLOSING_SELECTOR; }
};

// Decodes any word; families are recognised in the order instruction_advance
// tests them.
[[nodiscard]] Instruction decode(std::uint32_t word) noexcept;

// Re-encodes a decoded word. Schedule("instruction field out of range") when
// a field does not fit its family's bits (an advance of 0 or too large, a
// base or selector too wide, stray bits inside a field).
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode(const Instruction& instruction) noexcept;

// Short lowercase name of an opcode: "entry", "return", "delay", "pic",
// "xpic", "send", "send.cont", "unknown".
[[nodiscard]] std::string_view mnemonic(Opcode opcode) noexcept;

}  // namespace vorn_exchange

template <>
struct fmt::formatter<vorn_exchange::Opcode> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(vorn_exchange::Opcode opcode, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<vorn_exchange::Instruction> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::Instruction& instruction, fmt::format_context& ctx) const;
};
