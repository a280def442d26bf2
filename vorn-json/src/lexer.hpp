// The pull lexer of the strict reader: tokens of a JSON text held whole in
// memory, read on demand. Malformed text throws Malformed; the reader's entry
// points catch it and ask for the message only then (diagnostics.hpp).
//
// The hot paths (white space, punctuation, plain texts, small integers) are
// inline; escapes, UTF-8 and numbers that are not plain integers are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_json::detail {

// Thrown when the text is not JSON.
struct Malformed {};

enum class Kind { Null, Boolean, Unsigned, Negative, Fraction, Text, List, Object };

// A number token, classified as a JSON document reader classifies it:
// integers that fit 64 bits are unsigned (or negative), everything else a
// fraction.
struct Number {
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double fraction = 0;
};

class Lexer {
 public:
  // Skips a UTF-8 byte order mark.
  explicit Lexer(std::string_view text);

  // The kind of the next value, after white space.
  Kind peek() {
    skip_space();
    if (position_ >= text_.size()) throw Malformed{};
    const char c = text_[position_];
    switch (c) {
      case '{': return Kind::Object;
      case '[': return Kind::List;
      case '"': return Kind::Text;
      case 't':
      case 'f': return Kind::Boolean;
      case 'n': return Kind::Null;
      default: break;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) throw Malformed{};
    // Classified without being consumed.
    const std::size_t at = position_;
    const Kind kind = number().kind;
    position_ = at;
    return kind;
  }

  // The next character after white space ('\0' at the end).
  char next() {
    skip_space();
    return peek_char();
  }

  void boolean() { literal(next() == 't' ? "true" : "false"); }

  // Consumes `c` (after white space) or fails.
  void expect(char c) {
    skip_space();
    if (position_ >= text_.size() || text_[position_] != c) throw Malformed{};
    ++position_;
  }
  // Consumes `c` (after white space) when it is next.
  bool accept(char c) {
    skip_space();
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }

  // Only white space is left.
  void end() {
    skip_space();
    if (position_ != text_.size()) throw Malformed{};
  }

  // Positions to come back to (a variant object read twice).
  [[nodiscard]] std::size_t position() const { return position_; }
  void rewind(std::size_t position) { position_ = position; }

  // A number token. Plain unsigned integers of up to 19 digits are read
  // here; everything else by full_number().
  Number number() {
    skip_space();
    const std::size_t start = position_;
    Number result;
    if (digit_next() && peek_char() != '0') {
      std::uint64_t value = 0;
      for (int digits = 0; digit_next() && digits < 19; ++digits) {
        value = value * 10 + static_cast<std::uint64_t>(text_[position_++] - '0');
      }
      if (!digit_next() && !fraction_next()) {
        result.unsigned_value = value;
        return result;
      }
    } else if (peek_char() == '0') {
      ++position_;
      if (!fraction_next()) return result;
    }
    position_ = start;
    return full_number();
  }

  // A text token, decoded. The view points into the JSON text when the text
  // holds no escape and no byte above 0x7f, else into `scratch`.
  std::string_view text(std::string& scratch) {
    expect('"');
    const std::size_t start = position_;
    while (position_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[position_]);
      if (c == '"') {
        ++position_;
        return text_.substr(start, position_ - 1 - start);
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++position_;
    }
    scratch.assign(text_.substr(start, position_ - start));
    decode_rest(scratch);
    return scratch;
  }

  void literal(std::string_view word) {
    skip_space();
    if (text_.substr(position_, word.size()) != word) throw Malformed{};
    position_ += word.size();
  }

 private:
  [[nodiscard]] char peek_char() const { return position_ < text_.size() ? text_[position_] : '\0'; }
  [[nodiscard]] bool digit_next() const { return peek_char() >= '0' && peek_char() <= '9'; }
  // A fraction or an exponent follows.
  [[nodiscard]] bool fraction_next() const {
    const char c = peek_char();
    return c == '.' || c == 'e' || c == 'E';
  }

  void skip_space() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++position_;
    }
  }

  // Any number token, from its first character.
  Number full_number();
  // Four hexadecimal digits of a \u escape.
  unsigned hex4();
  // The rest of a text after its plain prefix: escapes and UTF-8, up to and
  // including the closing quote.
  void decode_rest(std::string& out);

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace vorn_json::detail
