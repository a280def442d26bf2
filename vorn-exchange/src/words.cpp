/*
 * Packs schedule instruction words: the delay family (plain delay, PIC and XPIC) stores an advance
 * as advance minus one, while send words hold a count, a base word and a direction.
 * set_instruction_advance rewrites just the advance field of a delay-family word, and the routing
 * queries pass straight through to the fabric functions.
 */
#include "vorn_exchange/words.hpp"

#include "word_fields.hpp"

namespace vorn_exchange {

using namespace word_fields;

// Masking drops bits above the field rather than refusing them; delay(139) reads back as advance
// 140.
std::uint32_t delay(std::uint32_t cycles) noexcept { return DELAY_OPCODE | (cycles & DELAY_FIELD_MAX); }

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  // a (advance minus one) sits at bit 19, b is a one-bit flag at bit 18 and c fills the low 18
  // bits, so delay_pic(127, 1, 0x3FFFF) decodes to advance 128, flag 1, control 0x3FFFF.
  return PIC_OPCODE | ((a & PIC_FIELD_MAX) << 19) | ((b & 1u) << 18) | (c & 0x3FFFFu);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept { return xpic_word(a, b, c); }

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) noexcept {
  // Unlike the masking encoders, out-of-range operands are refused here instead of being cut to
  // fit.
  if (count_minus_one > 63 || direction > 7 || base_word > SEND_BASE_FIELD_MAX) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return SEND_OPCODE | (count_minus_one << 21) | (base_word << SEND_BASE_SHIFT) | direction;
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) noexcept {
  // The count spans two six-bit pieces, the low one at bit 21 and the high one at bit 14: 100 =
  // 1·64 + 36 stores 36 and 1. Only 11 bits of base word fit.
  return SEND_OFF_OPCODE | ((count_minus_one & 0x3Fu) << 21) | (((count_minus_one >> 6) & 0x3Fu) << 14) |
         ((base_word & 0x7FFu) << 3) | (direction & 7u);
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) noexcept {
  if (count < 1 || count > MAX_TRANSFER_WORDS) return std::unexpected(ExchangeError::count(count));
  return {};
}

std::uint32_t instruction_advance(std::uint32_t w) noexcept { return advance_of(w); }

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) noexcept {
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t immediate = advance - 1;
  const std::uint32_t w = instruction;
  if (is_delay(w)) {
    if (immediate > DELAY_FIELD_MAX) return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    // Each branch writes only after its range check, so a refused advance leaves the instruction
    // unchanged.
    instruction = (w & DELAY_MASK) | immediate;
  } else if (is_pic(w)) {
    if (immediate > PIC_FIELD_MAX) return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
    instruction = (w & 0xFC07FFFFu) | (immediate << 19);
  } else if (is_xpic(w)) {
    if (immediate > XPIC_FIELD_MAX) return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
    instruction = (w & 0xFC003FFFu) | (immediate << 14);
  } else {
    return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
  }
  return {};
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  return fabric_route_displacement(source, destination);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  // A displacement of zero maps to 2, as a negative one does.
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  return fabric_time_to_mux(source, destination);
}

}  // namespace vorn_exchange
