/*
 * Checks and builds UTF-8 byte sequences. utf8_sequence_length sorts the lead byte into a sequence
 * length and a range for the second byte, then tests each continuation byte. append_utf8 splits a
 * code point into six-bit groups behind a lead byte that marks the length.
 */
#include "utf8.hpp"

namespace vorn_json::detail {

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // A byte below 0x80 is a whole one-byte sequence.
  if (lead < 0x80) return 1;
  // The range of the second byte, which rules out overlong forms,
  // surrogates and code points above U+10FFFF; later bytes are 0x80..0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    low = 0xA0, length = 3;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    high = 0x9F, length = 3;
  } else if (lead == 0xF0) {
    low = 0x90, length = 4;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    high = 0x8F, length = 4;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the view gives 0, so no byte past the end is read.
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < low || c > high) return 0;
    // Only the second byte has a narrowed range; from the third byte on, every byte must be
    // 0x80..0xBF.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // Example: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace vorn_json::detail
