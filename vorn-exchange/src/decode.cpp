/*
 * Converts between raw exchange words and the Instruction record in both directions. decode checks
 * a word against the entry and return words and then each family pattern in a fixed order, and
 * unpacks that family's fields; each family's advance is stored in its word as advance - 1. encode
 * first checks that only the opcode's own fields are set and that they fit their widths. It then
 * rebuilds the word with the encoders from words.hpp, so no field is silently truncated. For the
 * continuation send and for unknown words, bits that belong to no field travel in stray_bits.
 * mnemonic and the fmt formatters give short and full names for printing.
 */
#include "vorn_exchange/decode.hpp"

#include "vorn_exchange/words.hpp"
#include "word_fields.hpp"

namespace vorn_exchange {

namespace {

using namespace word_fields;

// Continuation send: count bits 5..0 at 26..21, bits 11..6 at 19..14.
constexpr std::uint32_t CONTINUATION_STRAY_BIT = 1u << 20;
// Field widths of the continuation base (11 bits), PIC receive control (18 bits) and XPIC selector
// (13 bits); the two count limits below are advances, not stored values.
constexpr std::uint32_t CONTINUATION_BASE_MAX = 0x7FFu;
constexpr std::uint32_t PIC_CONTROL_MAX = 0x3FFFFu;
constexpr std::uint32_t XPIC_SELECTOR_MAX = 0x1FFFu;
constexpr std::uint32_t DIRECTION_MAX = 7u;
constexpr std::uint32_t SEND_COUNT_MAX = 64u;
constexpr std::uint32_t CONTINUATION_COUNT_MAX = 4096u;

// Every encode rejection returns this one error, whichever field is at fault; an error from
// encode_send is also replaced by it.
std::unexpected<ExchangeError> out_of_range() {
  return std::unexpected(ExchangeError::schedule("instruction field out of range"));
}

// An advance the family's field can hold (the field stores advance - 1).
bool fits_advance(std::uint32_t advance, std::uint32_t largest) noexcept { return advance >= 1 && advance <= largest; }

// The opcode an unknown word must not be mistaken for on re-decoding.
bool is_known_pattern(std::uint32_t w) noexcept { return decode(w).opcode != Opcode::Unknown; }

}  // namespace

Instruction decode(std::uint32_t w) noexcept {
  Instruction out;
  // Entry and return are whole-word matches tested before any family, so these two exact words
  // never reach the family tests below.
  if (w == ENTRY_WORD) {
    out.opcode = Opcode::Entry;
  } else if (w == RETURN_WORD) {
    out.opcode = Opcode::Return;
  } else if (is_delay(w)) {
    out.opcode = Opcode::Delay;
    // The delay field stores advance - 1: a field value of 9 decodes to an advance of 10.
    out.advance = (w & DELAY_FIELD_MAX) + 1;
  } else if (is_pic(w)) {
    out.opcode = Opcode::Pic;
    // PIC layout: advance - 1 from bit 19 up, flag at bit 18, receive control in bits 17..0.
    out.advance = ((w >> 19) & PIC_FIELD_MAX) + 1;
    out.flag = (w >> 18) & 1u;
    out.receive_control = w & PIC_CONTROL_MAX;
  } else if (is_xpic(w)) {
    out.opcode = Opcode::Xpic;
    // XPIC layout: advance - 1 from bit 14 up, flag at bit 13, selector in bits 12..0.
    out.advance = ((w >> 14) & XPIC_FIELD_MAX) + 1;
    out.flag = (w >> 13) & 1u;
    out.selector = w & XPIC_SELECTOR_MAX;
  } else if (is_send(w)) {
    out.opcode = Opcode::Send;
    // Send count - 1 sits in bits 26..21, so the advance is 1..64; the direction is bits 2..0.
    out.advance = ((w >> 21) & 0x3Fu) + 1;
    out.base_word = (w >> SEND_BASE_SHIFT) & SEND_BASE_FIELD_MAX;
    out.direction = w & DIRECTION_MAX;
  } else if ((w & FIVE_BIT_MASK) == SEND_OFF_OPCODE) {
    out.opcode = Opcode::ContinuationSend;
    // The two six-bit halves of count - 1 are joined: bits 26..21 = 5 and bits 19..14 = 2 give (5
    // | 2 << 6) + 1 = 134 words.
    out.advance = (((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6)) + 1;
    out.base_word = (w >> 3) & CONTINUATION_BASE_MAX;
    out.direction = w & DIRECTION_MAX;
    // Bit 20 lies between the two count halves and belongs to no field; keeping it here lets
    // encode put it back.
    out.stray_bits = w & CONTINUATION_STRAY_BIT;
  } else {
    // A word of no family keeps all of its bits here, and encode returns them unchanged.
    out.stray_bits = w;
  }
  return out;
}

std::expected<std::uint32_t, ExchangeError> encode(const Instruction& in) noexcept {
  // Each flag is true when a field that some families leave unused is empty; every case below
  // requires the flags of the fields its family does not use.
  const bool no_receive = in.receive_control == 0;
  const bool no_selector = in.selector == 0;
  const bool no_send_fields = in.base_word == 0 && in.direction == 0;
  const bool no_flag = in.flag == 0;
  const bool no_stray = in.stray_bits == 0;
  switch (in.opcode) {
    case Opcode::Entry:
    case Opcode::Return:
      if (in.advance != 0 || !no_flag || !no_receive || !no_selector || !no_send_fields || !no_stray) {
        return out_of_range();
      }
      return in.opcode == Opcode::Entry ? ENTRY_WORD : RETURN_WORD;
    case Opcode::Delay:
      if (!fits_advance(in.advance, DELAY_FIELD_MAX + 1) || !no_flag || !no_receive || !no_selector ||
          !no_send_fields || !no_stray) {
        return out_of_range();
      }
      // fits_advance guarantees advance >= 1, so advance - 1 cannot wrap before it is handed to
      // the encoder.
      return delay(in.advance - 1);
    case Opcode::Pic:
      if (!fits_advance(in.advance, PIC_FIELD_MAX + 1) || in.flag > 1 || in.receive_control > PIC_CONTROL_MAX ||
          !no_selector || !no_send_fields || !no_stray) {
        return out_of_range();
      }
      return delay_pic(in.advance - 1, in.flag, in.receive_control);
    case Opcode::Xpic:
      if (!fits_advance(in.advance, XPIC_FIELD_MAX + 1) || in.flag > 1 || in.selector > XPIC_SELECTOR_MAX ||
          !no_receive || !no_send_fields || !no_stray) {
        return out_of_range();
      }
      return delay_xpic(in.advance - 1, in.flag, in.selector);
    case Opcode::Send: {
      if (!fits_advance(in.advance, SEND_COUNT_MAX) || !no_flag || !no_receive || !no_selector || !no_stray) {
        return out_of_range();
      }
      // The base and direction ranges are checked by encode_send, and its rejection becomes the
      // common error.
      const auto word = encode_send(in.advance - 1, in.direction, in.base_word);
      if (!word) return out_of_range();
      return *word;
    }
    case Opcode::ContinuationSend:
      // Only bit 20 may be set in stray_bits; it is ORed back after send_off has built the fields.
      if (!fits_advance(in.advance, CONTINUATION_COUNT_MAX) || in.base_word > CONTINUATION_BASE_MAX ||
          in.direction > DIRECTION_MAX || (in.stray_bits & ~CONTINUATION_STRAY_BIT) != 0 || !no_flag || !no_receive ||
          !no_selector) {
        return out_of_range();
      }
      return send_off(in.advance - 1, in.direction, in.base_word) | in.stray_bits;
    case Opcode::Unknown:
      // An Unknown record is refused when its stray_bits decode as a known family, so it cannot
      // encode into a word that reads back as another opcode.
      if (in.advance != 0 || !no_flag || !no_receive || !no_selector || !no_send_fields ||
          is_known_pattern(in.stray_bits)) {
        return out_of_range();
      }
      return in.stray_bits;
  }
  // Reached only for an opcode value outside the enumerators, since the switch has no default.
  return out_of_range();
}

// Short lowercase names for listings; the formatter below prints the enumerator names instead.
std::string_view mnemonic(Opcode opcode) noexcept {
  switch (opcode) {
    case Opcode::Entry: return "entry";
    case Opcode::Return: return "return";
    case Opcode::Delay: return "delay";
    case Opcode::Pic: return "pic";
    case Opcode::Xpic: return "xpic";
    case Opcode::Send: return "send";
    case Opcode::ContinuationSend: return "send.cont";
    case Opcode::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace vorn_exchange

fmt::format_context::iterator fmt::formatter<vorn_exchange::Opcode>::format(vorn_exchange::Opcode opcode,
                                                                            fmt::format_context& ctx) const {
  using vorn_exchange::Opcode;
  switch (opcode) {
    case Opcode::Entry: return fmt::format_to(ctx.out(), "Entry");
    case Opcode::Return: return fmt::format_to(ctx.out(), "Return");
    case Opcode::Delay: return fmt::format_to(ctx.out(), "Delay");
    case Opcode::Pic: return fmt::format_to(ctx.out(), "Pic");
    case Opcode::Xpic: return fmt::format_to(ctx.out(), "Xpic");
    case Opcode::Send: return fmt::format_to(ctx.out(), "Send");
    case Opcode::ContinuationSend: return fmt::format_to(ctx.out(), "ContinuationSend");
    case Opcode::Unknown: return fmt::format_to(ctx.out(), "Unknown");
  }
  return ctx.out();
}

fmt::format_context::iterator fmt::formatter<vorn_exchange::Instruction>::format(const vorn_exchange::Instruction& i,
                                                                                 fmt::format_context& ctx) const {
  // Every field is printed whatever the opcode, including those the opcode does not use.
  return fmt::format_to(ctx.out(),
                        "Instruction {{ opcode: {}, advance: {}, flag: {}, receive_control: {}, selector: {}, "
                        "base_word: {}, direction: {}, stray_bits: {} }}",
                        i.opcode, i.advance, i.flag, i.receive_control, i.selector, i.base_word, i.direction,
                        i.stray_bits);
}
