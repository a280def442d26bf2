/*
 * Reads JSON text straight into described records, such as a Schedule or a list of lowered
 * exchange phases, without building a document tree. A Lexer produces tokens on demand; a Reader
 * picks at compile time how to read each type (unsigned integers, text, lists, fixed lists,
 * integer-keyed maps, metadata, enums, variants and records) and walks the text once, except where
 * a variant object is read twice. A record error becomes a Failure while reading still goes on to
 * the end, so a later malformation is still found; only malformed text throws, and only then is
 * nlohmann asked for its message. The first repeated key anywhere is reported ahead of any record
 * error, and validate runs the same checks with no target type.
 */
#include "json_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json_writer.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_support/describe.hpp"

namespace vornc::json_reader {

namespace {

using vorn_compiler::TextMap;

// --- Lexing --------------------------------------------------------------------

// Thrown when the text is not JSON; the message is nlohmann's, asked for later.
struct Malformed {};

// Integers that fit 64 bits are Unsigned or Negative; every other number, including an integer too
// large for 64 bits, is a Fraction.
enum class Kind { Null, Boolean, Unsigned, Negative, Fraction, Text, List, Object };

// Only the member that matches kind holds a value.
struct Number {
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double fraction = 0;
};

class Lexer {
 public:
  // A leading UTF-8 byte order mark is skipped; a text whose first byte is the mark's first byte
  // but which lacks the rest of the mark is malformed.
  explicit Lexer(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      position_ = 3;
    } else if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      throw Malformed{};
    }
  }

  // The kind of the next value, after white space.
  Kind peek() {
    skip_space();
    if (position_ >= text_.size()) throw Malformed{};
    switch (text_[position_]) {
      case '{': return Kind::Object;
      case '[': return Kind::List;
      case '"': return Kind::Text;
      case 't':
      case 'f': return Kind::Boolean;
      case 'n': return Kind::Null;
      // A number is lexed in full to learn its kind and the position is then restored, so the
      // caller lexes it again; "-1.5" peeks as Fraction, and a lone "-" throws here.
      case '-': {
        // Classify without consuming.
        const std::size_t at = position_;
        const Kind kind = number().kind;
        position_ = at;
        return kind;
      }
      default:
        if (text_[position_] >= '0' && text_[position_] <= '9') {
          const std::size_t at = position_;
          const Kind kind = number().kind;
          position_ = at;
          return kind;
        }
        throw Malformed{};
    }
  }

  // The next character after white space ('\0' at the end).
  char next() {
    skip_space();
    return peek_char();
  }

  // The literal is chosen by its first letter, so "fals" or "trux" fail inside literal.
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

  void end() {
    skip_space();
    if (position_ != text_.size()) throw Malformed{};
  }

  // Positions to come back to (a variant object read twice).
  [[nodiscard]] std::size_t position() const { return position_; }
  void rewind(std::size_t position) { position_ = position; }

  // A number token, classified as nlohmann's lexer does: integers that fit
  // 64 bits are unsigned (or negative), everything else a fraction.
  Number number() {
    skip_space();
    const std::size_t start = position_;
    bool negative = false;
    if (peek_char() == '-') {
      negative = true;
      ++position_;
    }
    // A leading zero is taken alone, so "012" lexes as 0 and the "12" after it fails wherever the
    // caller expects a comma, a bracket or the end.
    if (peek_char() == '0') {
      ++position_;
    } else if (peek_char() >= '1' && peek_char() <= '9') {
      while (peek_char() >= '0' && peek_char() <= '9') ++position_;
    } else {
      throw Malformed{};
    }
    bool integral = true;
    if (peek_char() == '.') {
      integral = false;
      ++position_;
      if (!(peek_char() >= '0' && peek_char() <= '9')) throw Malformed{};
      while (peek_char() >= '0' && peek_char() <= '9') ++position_;
    }
    if (peek_char() == 'e' || peek_char() == 'E') {
      integral = false;
      ++position_;
      if (peek_char() == '+' || peek_char() == '-') ++position_;
      if (!(peek_char() >= '0' && peek_char() <= '9')) throw Malformed{};
      while (peek_char() >= '0' && peek_char() <= '9') ++position_;
    }
    const std::string_view token = text_.substr(start, position_ - start);
    Number result;
    if (integral && !negative) {
      std::uint64_t value = 0;
      bool fits = true;
      for (char c : token) {
        // Once a multiply or add overflows, fits stays false for the rest of the digits;
        // 18446744073709551616 (2^64) overflows and is read below as a Fraction.
        fits = fits && !__builtin_mul_overflow(value, 10u, &value) &&
               !__builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value);
      }
      if (fits) {
        result.kind = Kind::Unsigned;
        result.unsigned_value = value;
        return result;
      }
    } else if (integral) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (char c : token.substr(1)) {
        fits = fits && !__builtin_mul_overflow(magnitude, 10u, &magnitude) &&
               !__builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude);
      }
      // A magnitude of 2^63 is allowed because -2^63 is the smallest int64; it is assigned
      // directly, since negating 2^63 as an int64 would overflow.
      constexpr std::uint64_t limit = std::uint64_t{1} << 63;
      if (fits && magnitude <= limit) {
        result.kind = Kind::Negative;
        result.negative_value =
            magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
        return result;
      }
    }
    const std::string copy(token);
    result.kind = Kind::Fraction;
    result.fraction = std::strtod(copy.c_str(), nullptr);
    // strtod returns infinity for a token such as "1e400", which is refused rather than kept.
    if (!std::isfinite(result.fraction)) throw Malformed{};  // nlohmann: "number overflow"
    return result;
  }

  // A text token, decoded. The view points into the JSON text when the text
  // holds no escape, else into `scratch`.
  std::string_view text(std::string& scratch) {
    // When the string holds no escape, control byte or non-ASCII byte, the view points into the
    // JSON text and nothing is copied; at the first such byte the plain prefix is copied to
    // scratch and decode_rest finishes. The view stays valid only while the text and scratch live.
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
    // substr clamps at the end of the text, so a truncated literal compares unequal and fails.
    if (text_.substr(position_, word.size()) != word) throw Malformed{};
    position_ += word.size();
  }

 private:
  [[nodiscard]] char peek_char() const { return position_ < text_.size() ? text_[position_] : '\0'; }

  void skip_space() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      // Only the four white-space characters JSON allows are skipped.
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++position_;
    }
  }

  // Exactly four hex digits of either case are read; "00e9" gives 0xE9.
  unsigned hex4() {
    if (position_ + 4 > text_.size()) throw Malformed{};
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[position_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else throw Malformed{};
    }
    return value;
  }

  // Values come only from hex4 or from a surrogate pair, so they are at most 0x10FFFF; 0xE9 is
  // written as C3 A9.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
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

  // The continuation bytes of one UTF-8 sequence whose first byte is `lead`,
  // in the ranges RFC 3629 allows.
  void utf8_sequence(std::string& out, unsigned char lead) {
    struct Range {
      unsigned char low, high;
    };
    // Only the second byte's range narrows, for leads E0, ED, F0 and F4, which refuses overlong
    // forms, encoded surrogates and code points above 0x10FFFF; the later bytes are 80..BF, and
    // leads C0, C1, F5 and above, or a stray continuation byte, are refused.
    Range second{0x80, 0xBF};
    int continuation = 0;
    if (lead >= 0xC2 && lead <= 0xDF) continuation = 1;
    else if (lead == 0xE0) second = {0xA0, 0xBF}, continuation = 2;
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) continuation = 2;
    else if (lead == 0xED) second = {0x80, 0x9F}, continuation = 2;
    else if (lead == 0xF0) second = {0x90, 0xBF}, continuation = 3;
    else if (lead >= 0xF1 && lead <= 0xF3) continuation = 3;
    else if (lead == 0xF4) second = {0x80, 0x8F}, continuation = 3;
    else throw Malformed{};
    out += static_cast<char>(lead);
    for (int i = 0; i < continuation; ++i) {
      if (position_ >= text_.size()) throw Malformed{};
      const auto c = static_cast<unsigned char>(text_[position_]);
      const Range range = i == 0 ? second : Range{0x80, 0xBF};
      if (c < range.low || c > range.high) throw Malformed{};
      out += static_cast<char>(c);
      ++position_;
    }
  }

  void decode_rest(std::string& out) {
    while (position_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[position_++]);
      if (c == '"') return;
      if (c < 0x20) throw Malformed{};
      if (c >= 0x80) {
        utf8_sequence(out, c);
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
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
    // Reaching the end of the text before the closing quote means the string never ended.
    throw Malformed{};
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// --- Where a value sits, rendered only when an error names it ------------------

struct Path {
  // Path nodes live on the stack and point to their parent, so a path costs no allocation until an
  // error renders it; the root node has no parent and contributes nothing.
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  [[nodiscard]] Path field(std::string_view name) const { return Path{this, name, 0, false}; }
  [[nodiscard]] Path at(std::size_t i) const { return Path{this, {}, i, true}; }

  [[nodiscard]] std::string render() const {
    std::vector<const Path*> chain;
    // The root is left out; a field "phases", index 2 and field "words" render as
    // "phases[2].words".
    for (const Path* p = this; p != nullptr && (p->parent != nullptr); p = p->parent) chain.push_back(p);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Path& p = **it;
      if (p.is_index) {
        text += fmt::format("[{}]", p.index);
      } else {
        if (!text.empty()) text += '.';
        text += p.key;
      }
    }
    return text.empty() ? std::string("the document") : text;
  }
};

// A record error; empty when the value was read.
using Failure = std::optional<std::string>;

// Every record error reads "path: message".
Failure fail(const Path& path, std::string_view message) { return path.render() + ": " + std::string(message); }

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Unsigned: return "an unsigned integer";
    case Kind::Negative: return "a negative integer";
    case Kind::Fraction: return "a fractional number";
    case Kind::Text: return "a text";
    case Kind::List: return "a list";
    case Kind::Object: return "an object";
  }
  return "an unknown value";
}

// The keys of one object, to find the first repeated key. Objects are
// small; a large one is searched through a hash set, never in square time.
class KeySet {
 public:
  // Whether `key` was already seen; records it otherwise.
  bool repeats(std::string_view key) {
    // After 16 distinct keys the keys move into the hash set, and from then on only the set is
    // searched.
    if (!many_.empty()) return !many_.emplace(key).second;
    if (std::find(few_.begin(), few_.end(), key) != few_.end()) return true;
    few_.emplace_back(key);
    if (few_.size() > 16) {
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    return false;
  }

 private:
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// --- Reading ---------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view text) : lexer_(text) {}

  Lexer& lexer() { return lexer_; }
  [[nodiscard]] const std::optional<std::string>& repeated_key() const { return repeated_; }
  // Set when the top-level object has an unknown "schedule" key; read passes it on with the
  // refusal.
  bool top_level_schedule_field = false;

  void note_repeat(std::string_view key) {
    // Only the first repeated key is kept, and that is the one reported.
    if (!repeated_) repeated_ = std::string(key);
  }

  // Consumes any value, checking it is well-formed and has no repeated key.
  void skip() {
    // skip does not recurse for nested containers: it keeps its own stack of open containers, and
    // each object on it records its keys to catch a repeat.
    std::string scratch;
    // Open containers: for each, whether it is an object, with its keys.
    struct Open {
      bool object;
      KeySet keys;
    };
    std::vector<Open> open;
    bool expect_value = true;
    while (true) {
      if (expect_value) {
        switch (lexer_.peek()) {
          case Kind::Object:
            lexer_.expect('{');
            // An empty {} or [] is a complete value and falls through to the step that continues
            // its container.
            if (lexer_.accept('}')) break;
            open.push_back(Open{true, {}});
            read_skipped_key(open.back().keys, scratch);
            // An object's first key is read as it opens, so the loop resumes expecting that key's
            // value.
            continue;
          case Kind::List:
            lexer_.expect('[');
            if (lexer_.accept(']')) break;
            open.push_back(Open{false, {}});
            continue;
          default: scalar(); break;
        }
      }
      // A value ended: continue its container.
      if (open.empty()) return;
      Open& top = open.back();
      if (lexer_.accept(',')) {
        if (top.object) read_skipped_key(top.keys, scratch);
        expect_value = true;
        continue;
      }
      // When neither a comma nor the container's closing bracket follows, expect throws Malformed.
      lexer_.expect(top.object ? '}' : ']');
      open.pop_back();
      expect_value = false;
    }
  }

  template <typename T>
  Failure read(T& out, const Path& path);

 private:
  void read_skipped_key(KeySet& keys, std::string& scratch) {
    const std::string_view key = lexer_.text(scratch);
    if (keys.repeats(key)) note_repeat(key);
    lexer_.expect(':');
  }

  void scalar() {
    switch (lexer_.peek()) {
      case Kind::Null: lexer_.literal("null"); return;
      case Kind::Boolean: lexer_.boolean(); return;
      case Kind::Text: {
        std::string scratch;
        (void)lexer_.text(scratch);
        return;
      }
      case Kind::Object:
      case Kind::List: skip(); return;
      default: (void)lexer_.number(); return;
    }
  }

  // "expected X, found Y" for a value of the wrong kind, consuming it.
  Failure wrong_kind(const Path& path, std::string_view expected) {
    // The kind is taken before skip consumes the value, so the message names what was there and
    // reading continues after it.
    const Kind kind = lexer_.peek();
    skip();
    return fail(path, fmt::format("expected {}, found {}", expected, kind_name(kind)));
  }

  template <typename T>
  Failure read_unsigned(T& out, const Path& path) {
    const char c = lexer_.next();
    // A '-' is let through so that a negative integer is named by its value, "expected an unsigned
    // integer, found -3"; other kinds give messages such as "found a text".
    if (c != '-' && !(c >= '0' && c <= '9')) return wrong_kind(path, "an unsigned integer");
    const Number n = lexer_.number();
    if (n.kind == Kind::Negative) {
      return fail(path, fmt::format("expected an unsigned integer, found {}", n.negative_value));
    }
    if (n.kind == Kind::Fraction) {
      // Integers beyond 64 bits are fractions too, as the parser reads them.
      return fail(path, fmt::format("expected an unsigned integer, found {}", JsonWriter::fraction_text(n.fraction)));
    }
    // The range check uses the target's width; 70000 read into a 16-bit field gives "70000 does
    // not fit 16 bits".
    if (n.unsigned_value > std::numeric_limits<T>::max()) {
      return fail(path, fmt::format("{} does not fit {} bits", n.unsigned_value, std::numeric_limits<T>::digits));
    }
    out = static_cast<T>(n.unsigned_value);
    return std::nullopt;
  }

  Failure read_text(std::string& out, const Path& path) {
    if (lexer_.next() != '"') return wrong_kind(path, "a text");
    std::string scratch;
    // The view is copied into out because it may point into scratch, which dies here.
    out = lexer_.text(scratch);
    return std::nullopt;
  }

  // Reads a list, handing each element's path to `element` until one
  // fails; the elements after a failure are only checked.
  template <typename Element>
  Failure each_element(const Path& path, Element&& element);
  template <typename T>
  Failure read_list(std::vector<T>& out, const Path& path);
  template <typename T, std::size_t N>
  Failure read_fixed_list(std::array<T, N>& out, const Path& path);
  template <typename K, typename V>
  Failure read_pairs(std::map<K, V>& out, const Path& path);
  Failure read_metadata(TextMap& out, const Path& path);
  template <typename T>
  Failure read_enum(T& out, const Path& path);
  template <typename T>
  Failure read_fields(T& out, const Path& path, std::size_t first_key_position, bool type_seen);
  template <typename T>
  Failure read_alternatives(T& out, const Path& path);

  Lexer lexer_;
  std::optional<std::string> repeated_;
};

template <typename T>
Failure Reader::read(T& out, const Path& path) {
  // The branch is chosen at compile time; a type that matches none stops compilation at the
  // static_assert.
  if constexpr (std::is_unsigned_v<T>) {
    return read_unsigned(out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(out, path);
  } else if constexpr (std::is_same_v<T, TextMap>) {
    return read_metadata(out, path);
  } else if constexpr (is_std_vector<T>) {
    return read_list(out, path);
  } else if constexpr (is_std_array<T>) {
    return read_fixed_list(out, path);
  } else if constexpr (is_std_map<T>) {
    return read_pairs(out, path);
  } else if constexpr (vorn_support::DescribedEnum<T>) {
    return read_enum(out, path);
  } else if constexpr (vorn_support::DescribedAlternatives<T>) {
    return read_alternatives(out, path);
  } else if constexpr (vorn_support::DescribedRecord<T>) {
    constexpr auto d = vorn_support::description_of<T>;
    if constexpr (d.form == vorn_support::RecordForm::Identifier) {
      // A record of the Identifier form is read as the bare value of its single field.
      return read(out.*(std::get<0>(d.fields).member), path);
    } else {
      if (lexer_.next() != '{') return wrong_kind(path, "an object");
      // next() has only skipped white space, so the position is that of '{', where read_fields
      // rewinds before reading.
      return read_fields(out, path, lexer_.position(), false);
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <typename Element>
Failure Reader::each_element(const Path& path, Element&& element) {
  // next() looks at the first character without consuming it; expect then takes the bracket.
  if (lexer_.next() != '[') return wrong_kind(path, "a list");
  lexer_.expect('[');
  if (lexer_.accept(']')) return std::nullopt;
  Failure failure;
  std::size_t index = 0;
  do {
    // After the first failure the remaining elements are only skipped, which still checks them for
    // malformation and repeated keys, so the failure returned is the first by position.
    if (failure) {
      skip();
    } else {
      failure = element(path.at(index));
    }
    ++index;
  } while (lexer_.accept(','));
  lexer_.expect(']');
  return failure;
}

template <typename T>
Failure Reader::read_list(std::vector<T>& out, const Path& path) {
  out.clear();
  return each_element(path, [&](const Path& at) {
    // An element is pushed even when it failed, so out may hold partial values; read discards the
    // value whenever a failure is returned.
    T element{};
    Failure failure = read(element, at);
    out.push_back(std::move(element));
    return failure;
  });
}

// A list of exactly N elements (an exchange row of N words); a list of
// another length is refused before any of its elements.
template <typename T, std::size_t N>
Failure Reader::read_fixed_list(std::array<T, N>& out, const Path& path) {
  out = {};
  std::size_t count = 0;
  Failure failure = each_element(path, [&](const Path& at) -> Failure {
    const std::size_t index = count++;
    // Elements past N are counted but not read, so the length message gives the full count: five
    // elements for an array of four give "expected 4 words, found 5".
    if (index >= N) {
      skip();
      return std::nullopt;
    }
    return read(out[index], at);
  });
  // A wrong length replaces any failure inside the elements.
  if (count != N) return fail(path, fmt::format("expected {} words, found {}", N, count));
  return failure;
}

// A map keyed by an integer: [[key, value], ...] with strictly ascending keys.
template <typename K, typename V>
Failure Reader::read_pairs(std::map<K, V>& out, const Path& path) {
  out.clear();
  return each_element(path, [&](const Path& entry) -> Failure {
    if (lexer_.next() != '[') {
      skip();
      return fail(entry, "expected a [key, value] pair");
    }
    // The shape is checked before either member, as the old reader did.
    lexer_.expect('[');
    std::size_t members = 0;
    Failure inner;
    K key{};
    V value{};
    if (!lexer_.accept(']')) {
      do {
        if (members == 0) {
          inner = read(key, entry.at(0));
        } else if (members == 1 && !inner) {
          inner = read(value, entry.at(1));
        } else {
          skip();
        }
        ++members;
      } while (lexer_.accept(','));
      lexer_.expect(']');
    }
    // The shape check wins over a member's failure: [1] and [1, 2, 3] both give "expected a [key,
    // value] pair" at that entry.
    if (members != 2) return fail(entry, "expected a [key, value] pair");
    if (inner) return inner;
    // Because keys must rise strictly, each is compared only with the largest so far and inserted
    // at the end with a hint; [[2, ...], [1, ...]] is refused at the second entry's key.
    if (!out.empty() && key <= out.rbegin()->first) {
      return fail(entry.at(0), fmt::format("key {} repeats or is out of ascending order", key));
    }
    out.emplace_hint(out.end(), key, value);
    return std::nullopt;
  });
}

Failure Reader::read_metadata(TextMap& out, const Path& path) {
  if (lexer_.next() != '{') return wrong_kind(path, "an object");
  lexer_.expect('{');
  if (lexer_.accept('}')) {
    out = TextMap{};
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  KeySet keys;
  Failure failure;
  std::string scratch;
  do {
    // The key is copied because scratch is reused for the next text.
    std::string key(lexer_.text(scratch));
    lexer_.expect(':');
    // Repeated keys are still recorded after a failure, since a repeat is reported ahead of it.
    if (keys.repeats(key)) note_repeat(key);
    if (failure) {
      skip();
      continue;
    }
    std::string value;
    failure = read_text(value, path.field(key));
    entries.emplace_back(std::move(key), std::move(value));
  } while (lexer_.accept(','));
  lexer_.expect('}');
  if (failure) return failure;
  // The views point into entries, which live until this function returns.
  std::vector<TextMap::value_type> views;
  views.reserve(entries.size());
  for (const auto& [key, value] : entries) views.emplace_back(key, value);
  out = TextMap(views);
  return std::nullopt;
}

template <typename T>
Failure Reader::read_enum(T& out, const Path& path) {
  constexpr auto d = vorn_support::description_of<T>;
  std::string name;
  if (Failure failure = read_text(name, path)) return failure;
  if (const auto value = d.from_name(name)) {
    out = *value;
    return std::nullopt;
  }
  std::string expected;
  // Every name in the description is listed, giving messages such as: unknown variant "x"
  // (expected one of "a", "b").
  for (const auto& [value, n] : d.names) expected += fmt::format("{}\"{}\"", expected.empty() ? "" : ", ", n);
  return fail(path, fmt::format("unknown variant \"{}\" (expected one of {})", name, expected));
}

// Reads the object at `start` into the fields of `out`. With `type_seen`, the
// object is a variant whose "type" key was already checked and is skipped.
template <typename T>
Failure Reader::read_fields(T& out, const Path& path, std::size_t start, bool type_seen) {
  constexpr auto d = vorn_support::description_of<T>;
  constexpr std::size_t size = d.size;
  lexer_.rewind(start);
  lexer_.expect('{');
  // Fields are numbered by their order in the description; index size means the key names no
  // field.
  std::array<bool, size + 1> seen{};
  // The best error so far, ranked as the old reader ranked them.
  enum Stage { Unknown = 1, Missing = 2, Inside = 3 };
  // Errors are ranked by (stage, index) and the lower pair wins: an unknown key, by its position
  // among the keys, beats a missing field, which beats an error inside a field, by field order; an
  // unknown third key outranks a missing second field.
  std::optional<std::pair<int, std::size_t>> rank;
  Failure best;
  const auto offer = [&](int stage, std::size_t index, Failure failure) {
    const std::pair<int, std::size_t> r{stage, index};
    if (!rank || r < *rank) {
      rank = r;
      best = std::move(failure);
    }
  };
  KeySet unknown_keys;
  std::string scratch;
  std::size_t key_number = 0;
  bool type_key_seen = false;
  if (!lexer_.accept('}')) {
    do {
      const std::string_view key = lexer_.text(scratch);
      lexer_.expect(':');
      const std::size_t this_key = key_number++;
      // A variant's "type" key was already read by read_alternatives and is skipped here; a second
      // one counts as a repeat.
      if (type_seen && key == "type") {
        if (type_key_seen) note_repeat(key);
        type_key_seen = true;
        skip();
        continue;
      }
      std::size_t index = size;
      std::size_t i = 0;
      // A linear search of the description by name; the first field with that name wins.
      d.each([&](const auto& f) {
        if (index == size && f.name == key) index = i;
        ++i;
      });
      if (index == size) {
        if (unknown_keys.repeats(key)) note_repeat(key);
        // A node without a parent is the root, so this notes only a "schedule" key in the
        // top-level object.
        if (path.parent == nullptr && key == "schedule") top_level_schedule_field = true;
        offer(Unknown, this_key, fail(path, fmt::format("unknown field \"{}\"", key)));
        skip();
        continue;
      }
      if (seen[index]) note_repeat(key);
      seen[index] = true;
      // When a better-ranked error already exists than any error inside this field could be, the
      // field is only skipped; after an unknown key no further field is read.
      if (rank && *rank < std::pair<int, std::size_t>{Inside, index}) {
        skip();
        continue;
      }
      std::size_t j = 0;
      Failure failure;
      d.each([&](const auto& f) {
        // each visits every field, but only the one at index is read into out.
        if (j++ == index) failure = read(out.*(f.member), path.field(f.name));
      });
      if (failure) offer(Inside, index, std::move(failure));
    } while (lexer_.accept(','));
    lexer_.expect('}');
  }
  std::size_t i = 0;
  d.each([&](const auto& f) {
    // Missing fields are offered after all keys are read, so a missing field still outranks any
    // error inside another field.
    if (!seen[i]) offer(Missing, i, fail(path, fmt::format("missing field \"{}\"", f.name)));
    ++i;
  });
  // best stays empty when the object was read without error.
  return best;
}

template <typename T>
Failure Reader::read_alternatives(T& out, const Path& path) {
  using Variant = typename std::remove_cvref_t<decltype(vorn_support::description_of<T>)>::variant_type;
  if (lexer_.next() != '{') return wrong_kind(path, "an object");
  Variant& slot = out.*(vorn_support::description_of<T>.member);
  // The position before '{' is kept so that read_fields and refuse can come back to the start of
  // the object.
  const std::size_t start = lexer_.position();
  // Where the value of "type" starts; the writer puts it first.
  std::optional<std::size_t> type_at;
  std::string scratch;
  lexer_.expect('{');
  // When "type" is the first key its value's position is known at once; otherwise the object is
  // scanned once, every value skipped, to find it.
  if (lexer_.next() == '"' && lexer_.text(scratch) == "type") {
    lexer_.expect(':');
    type_at = lexer_.position();
  } else {
    lexer_.rewind(start);
    lexer_.expect('{');
    if (!lexer_.accept('}')) {
      do {
        const bool is_type = lexer_.text(scratch) == "type";
        lexer_.expect(':');
        // The first "type" key is the one used; read_fields records a second one as a repeat.
        if (is_type && !type_at) type_at = lexer_.position();
        skip();
      } while (lexer_.accept(','));
      lexer_.expect('}');
    }
  }
  // Every refusal below consumes the whole object first.
  const auto refuse = [&](Failure failure) -> Failure {
    lexer_.rewind(start);
    skip();
    return failure;
  };
  if (!type_at) return refuse(fail(path, "missing field \"type\""));
  lexer_.rewind(*type_at);
  std::string name;
  if (Failure failure = read_text(name, path.field("type"))) return refuse(std::move(failure));
  std::string expected;
  Failure failure;
  bool found = false;
  // One generic lambda per alternative, called from a plain fold: clang 19
  // crashes on a lambda invoked inside the fold of another generic lambda.
  const auto consider = [&]<typename A>(std::type_identity<A>) -> void {
    const std::string_view alternative = vorn_support::description_of<A>.name;
    expected += fmt::format("{}\"{}\"", expected.empty() ? "" : ", ", alternative);
    // Every alternative adds its name before this test, so the unknown-variant message lists all
    // of them.
    if (found || name != alternative) return;
    found = true;
    A value{};
    // read_fields rewinds to the start itself and reads the object's other keys into the chosen
    // alternative; the value is stored even when reading it failed.
    failure = read_fields(value, path, start, true);
    slot = std::move(value);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>)->void {
    (consider(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!found) {
    return refuse(fail(path.field("type"), fmt::format("unknown variant \"{}\" (expected one of {})", name, expected)));
  }
  return failure;
}

// nlohmann's verdict on a text this reader found malformed.
std::string malformed_message(std::string_view text) {
  // The handler accepts every event and keeps only the text of the parse error, so nlohmann builds
  // no document.
  struct Verdict : nlohmann::json_sax<nlohmann::json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
      message = error.what();
      return false;
    }
  } verdict;
  nlohmann::json::sax_parse(text, &verdict);
  // The fallback covers text that nlohmann accepts although this lexer refused it.
  std::string message = verdict.message.empty() ? "the text is not valid JSON" : verdict.message;
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  if (const std::size_t bracket = message.find("] ");
      message.starts_with("[json.exception") && bracket != std::string::npos) {
    message.erase(0, bracket + 2);
  }
  return "malformed JSON: " + message;
}

std::string repeated_message(const std::string& key) {
  return fmt::format("malformed JSON: the key \"{}\" repeats in an object", key);
}

}  // namespace

template <typename T>
std::expected<T, Refusal> read(std::string_view text) {
  T value{};
  Failure failure;
  bool schedule_field = false;
  std::optional<std::string> repeated;
  try {
    Reader reader(text);
    failure = reader.read(value, Path{});
    // end() runs after the value, so any text after it other than white space is malformed.
    reader.lexer().end();
    schedule_field = reader.top_level_schedule_field;
    repeated = reader.repeated_key();
  } catch (const Malformed&) {
    return std::unexpected(Refusal{malformed_message(text), false});
  }
  // Malformed text is reported first, then a repeated key, and only then a record error.
  if (repeated) return std::unexpected(Refusal{repeated_message(*repeated), false});
  if (failure) return std::unexpected(Refusal{std::move(*failure), schedule_field});
  return value;
}

// The reader is instantiated only for these two types; read for any other type has no definition
// to link.
template std::expected<vorn_compiler::Schedule, Refusal> read(std::string_view text);
template std::expected<std::vector<vorn_compiler::LoweredExchangePhase>, Refusal> read(std::string_view text);

std::expected<void, std::string> validate(std::string_view text) {
  try {
    Reader reader(text);
    // The whole text is skipped as one value of any kind, which checks only that it is JSON with
    // no repeated key.
    reader.skip();
    reader.lexer().end();
    if (const auto& repeated = reader.repeated_key()) return std::unexpected(repeated_message(*repeated));
  } catch (const Malformed&) {
    return std::unexpected(malformed_message(text));
  }
  return {};
}

}  // namespace vornc::json_reader
