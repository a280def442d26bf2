// The out-of-line parts of JsonWriter: texts and floats.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nlohmann_text.hpp"
#include "vorn_json/writer.hpp"

namespace vorn_json {

namespace {

[[nodiscard]] bool escaped(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || c == '"' || c == '\\';
}

// A word whose every byte is 1: times a byte, that byte in every place.
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101;

// Whether any of the eight bytes of `word` may need escaping. Exact for "any":
// the borrows of the subtractions only mark bytes above one that matches.
[[nodiscard]] bool may_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t high = EVERY_BYTE * 0x80;
  const auto zero_byte = [](std::uint64_t v) { return (v - EVERY_BYTE) & ~v & high; };
  const std::uint64_t control = (word - EVERY_BYTE * 0x20) & ~word & high;
  return (control | zero_byte(word ^ (EVERY_BYTE * '"')) | zero_byte(word ^ (EVERY_BYTE * '\\'))) != 0;
}

template <typename Word>
[[nodiscard]] std::uint64_t load(const char* bytes) noexcept {
  Word word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// One to eight bytes at `bytes` as one word of only those bytes (some twice)
// and spaces, which need no escape; loads overlap rather than loop.
[[nodiscard]] std::uint64_t load_short(const char* bytes, std::size_t count) noexcept {
  constexpr std::uint64_t spaces = EVERY_BYTE * ' ';
  if (count >= 4) return load<std::uint32_t>(bytes) | load<std::uint32_t>(bytes + count - 4) << 32;
  if (count >= 2) {
    return load<std::uint16_t>(bytes) | load<std::uint16_t>(bytes + count - 2) << 16 | (spaces & ~0xffffffffULL);
  }
  return load<std::uint8_t>(bytes) | (spaces & ~0xffULL);
}

// The length of the longest prefix of `value` with nothing to escape, found
// a word at a time; only a word that may hold an escape is read byte by byte.
[[nodiscard]] std::size_t plain_prefix(std::string_view value) noexcept {
  const char* const bytes = value.data();
  const std::size_t size = value.size();
  std::size_t plain = 0;
  for (; size - plain > sizeof(std::uint64_t); plain += sizeof(std::uint64_t)) {
    if (may_escape(load<std::uint64_t>(bytes + plain))) break;
  }
  if (size - plain <= sizeof(std::uint64_t) &&
      (plain == size || !may_escape(load_short(bytes + plain, size - plain)))) {
    return size;
  }
  while (plain < size && !escaped(bytes[plain])) ++plain;
  return plain;
}

// "\u00XX" for a byte.
std::string_view unicode_escape(unsigned char byte, std::array<char, 6>& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
  return std::string_view(out.data(), out.size());
}

}  // namespace

void JsonWriter::float_number(float value) {
  if (!std::isfinite(value)) {
    raw("null");
    return;
  }
  // The shortest decimal that reads back as this float, read as a double.
  std::array<char, 32> shortest{};
  fmt::format_to_n(shortest.data(), shortest.size() - 1, "{}", value);
  raw(detail::number_text(std::strtod(shortest.data(), nullptr)));
}

void JsonWriter::plain_text(std::string_view value) {
  if (value.size() + 2 > capacity - used_) {
    raw('"');
    raw(value);
    raw('"');
    return;
  }
  char* const start = buffer_.get() + used_;
  start[0] = '"';
  std::memcpy(start + 1, value.data(), value.size());
  start[value.size() + 1] = '"';
  used_ += value.size() + 2;
}

void JsonWriter::text(std::string_view value) {
  const std::size_t plain = plain_prefix(value);
  if (plain == value.size()) {
    plain_text(value);
    return;
  }
  raw('"');
  raw(value.substr(0, plain));
  std::array<char, 6> escape{};
  for (std::size_t i = plain; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!escaped(value[i])) {
      raw(value[i]);
      continue;
    }
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\b': raw("\\b"); break;
      case '\f': raw("\\f"); break;
      case '\n': raw("\\n"); break;
      case '\r': raw("\\r"); break;
      case '\t': raw("\\t"); break;
      default: raw(unicode_escape(c, escape)); break;
    }
  }
  raw('"');
}

void JsonWriter::script_text(std::string_view value) {
  raw('"');
  std::array<char, 6> escape{};
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      raw('\\');
      raw(c);
    } else if (byte < 0x20 || c == '<') {
      raw(unicode_escape(byte, escape));
    } else {
      raw(c);
    }
  }
  raw('"');
}

}  // namespace vorn_json
