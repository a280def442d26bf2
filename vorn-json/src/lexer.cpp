#include "lexer.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "utf8.hpp"

namespace vorn_json::detail {

namespace {

// The value of decimal digits, or false when it does not fit 64 bits.
bool decimal_value(std::string_view digits, std::uint64_t& value) {
  // Expects only the digits '0' to '9'. For example, "18446744073709551616" (2^64) fails on its
  // last addition, because 1844674407370955161 * 10 + 6 passes the 64-bit maximum.
  value = 0;
  for (const char c : digits) {
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Lexer::Lexer(std::string_view text) : text_(text) {
  if (text_.starts_with("\xEF\xBB\xBF")) {
    position_ = 3;
  } else if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
    throw Malformed{};
  }
}

Number Lexer::full_number() {
  skip_space();
  const std::size_t start = position_;
  bool negative = false;
  if (peek_char() == '-') {
    negative = true;
    ++position_;
  }
  // A leading zero takes only the zero, so "01" stops after '0' and leaves '1' for the next read.
  if (peek_char() == '0') {
    ++position_;
  } else if (peek_char() >= '1' && peek_char() <= '9') {
    while (digit_next()) ++position_;
  } else {
    throw Malformed{};
  }
  bool integral = true;
  if (peek_char() == '.') {
    integral = false;
    ++position_;
    if (!digit_next()) throw Malformed{};
    while (digit_next()) ++position_;
  }
  if (peek_char() == 'e' || peek_char() == 'E') {
    integral = false;
    ++position_;
    if (peek_char() == '+' || peek_char() == '-') ++position_;
    if (!digit_next()) throw Malformed{};
    while (digit_next()) ++position_;
  }
  const std::string_view token = text_.substr(start, position_ - start);
  Number result;
  // A non-negative integer too large for 64 bits skips this return and is read as a Fraction by
  // strtod below.
  if (integral && !negative) {
    if (decimal_value(token, result.unsigned_value)) {
      result.kind = Kind::Unsigned;
      return result;
    }
  } else if (integral) {
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    // substr(1) drops the '-'. The magnitude 2^63 ("-9223372036854775808") fits only as the
    // minimum int64, because negating it as an int64 would overflow.
    if (decimal_value(token.substr(1), magnitude) && magnitude <= limit) {
      result.kind = Kind::Negative;
      result.negative_value =
          magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
      return result;
    }
  }
  // strtod needs a NUL-terminated string, which the view into the JSON text does not give.
  const std::string copy(token);
  result.kind = Kind::Fraction;
  result.fraction = std::strtod(copy.c_str(), nullptr);
  // A number beyond the range of a double is malformed ("number overflow").
  if (!std::isfinite(result.fraction)) throw Malformed{};
  return result;
}

unsigned Lexer::hex4() {
  // The bounds are checked once, before the loop, so the four reads of text_ stay in range.
  if (position_ + 4 > text_.size()) throw Malformed{};
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[position_++];
    // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9.
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw Malformed{};
    }
  }
  return value;
}

// `out` already holds the plain prefix; decoded characters are appended after it.
void Lexer::decode_rest(std::string& out) {
  while (position_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[position_]);
    if (c == '"') {
      ++position_;
      return;
    }
    // Raw control characters are refused inside a text; they may appear only as escapes.
    if (c < 0x20) throw Malformed{};
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text_.substr(position_));
      // A length of 0 means the bytes at position_ are not a valid UTF-8 sequence.
      if (length == 0) throw Malformed{};
      out.append(text_.substr(position_, length));
      position_ += length;
      continue;
    }
    ++position_;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // This refuses a backslash that is the last byte of the text.
    if (position_ >= text_.size()) throw Malformed{};
    switch (text_[position_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = hex4();
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (text_.substr(position_, 2) != "\\u") throw Malformed{};
          position_ += 2;
          const unsigned low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) throw Malformed{};
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          throw Malformed{};
        }
        append_utf8(out, code);
        break;
      }
      default: throw Malformed{};
    }
  }
  // The text ended before its closing quote.
  throw Malformed{};
}

}  // namespace vorn_json::detail
