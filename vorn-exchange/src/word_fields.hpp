// The bit layout of exchange instruction words: opcodes, the masks that
// recognise each word family and the widths of their fields. Shared by the
// word encoders, the plans that patch words in place and the program builder.
#pragma once

#include <cstdint>

namespace vorn_exchange::word_fields {

inline constexpr std::uint32_t DELAY_MASK = 0xFFF80000u;
inline constexpr std::uint32_t DELAY_OPCODE = 0x40A00000u;
inline constexpr std::uint32_t SIX_BIT_MASK = 0xFC000000u;
inline constexpr std::uint32_t PIC_OPCODE = 0x60000000u;
inline constexpr std::uint32_t XPIC_OPCODE = 0x64000000u;
inline constexpr std::uint32_t FIVE_BIT_MASK = 0xF8000000u;
inline constexpr std::uint32_t SEND_OFF_OPCODE = 0x70000000u;
inline constexpr std::uint32_t SEND_OPCODE = 0x78000000u;

// Largest immediate of a delay word; the word waits one cycle more.
inline constexpr std::uint32_t DELAY_FIELD_MAX = 0x7FFFFu;
inline constexpr std::uint32_t PIC_FIELD_MAX = 0x7Fu;
inline constexpr std::uint32_t XPIC_FIELD_MAX = 0xFFFu;
// The 18-bit word address of a send, at bit 3.
inline constexpr std::uint32_t SEND_BASE_FIELD_MAX = 0x3FFFFu;
inline constexpr unsigned SEND_BASE_SHIFT = 3;

constexpr bool is_delay(std::uint32_t w) noexcept { return (w & DELAY_MASK) == DELAY_OPCODE; }
constexpr bool is_pic(std::uint32_t w) noexcept { return (w & SIX_BIT_MASK) == PIC_OPCODE; }
constexpr bool is_xpic(std::uint32_t w) noexcept { return (w & SIX_BIT_MASK) == XPIC_OPCODE; }
constexpr bool is_send(std::uint32_t w) noexcept { return (w & FIVE_BIT_MASK) == SEND_OPCODE; }

// The rule of instruction_advance, inline for the loops that apply it to
// every word of a program.
constexpr std::uint32_t advance_of(std::uint32_t w) noexcept {
  if (is_delay(w)) return (w & DELAY_FIELD_MAX) + 1;
  if (is_pic(w)) return ((w >> 19) & PIC_FIELD_MAX) + 1;
  if (is_xpic(w)) return ((w >> 14) & XPIC_FIELD_MAX) + 1;
  switch (w & FIVE_BIT_MASK) {
    case SEND_OFF_OPCODE: return (((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6)) + 1;
    case SEND_OPCODE: return ((w >> 21) & 0x3Fu) + 1;
    default: return 0;
  }
}

}  // namespace vorn_exchange::word_fields
