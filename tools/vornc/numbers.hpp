// Strict parsing of the numbers given on the command line: decimal digits or
// 0x-prefixed hexadecimal, nothing else (no sign, no spaces, no suffix), and
// a value that must fit the field it is meant for. Errors are one-line texts
// naming the flag, ready to print.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vornc {

enum class NumberFailure { NotANumber, Negative, TooLarge };

// Parses `text` into a 64-bit value.
[[nodiscard]] std::expected<std::uint64_t, NumberFailure> parse_u64(std::string_view text);

// Parses the value of flag `flag` into the unsigned type T, checking that it
// fits T's width. The error reads like "--tiles: 70000 does not fit 16 bits
// (at most 65535)", or "--tile must not be negative, got -1".
template <std::unsigned_integral T>
[[nodiscard]] std::expected<T, std::string> parse_number(std::string_view flag, std::string_view text) {
  auto value = parse_u64(text);
  if (!value && value.error() == NumberFailure::NotANumber) {
    return std::unexpected(std::string(flag) + ": '" + std::string(text) + "' is not a number");
  }
  if (!value && value.error() == NumberFailure::Negative) {
    return std::unexpected(std::string(flag) + " must not be negative, got " + std::string(text));
  }
  if (!value || *value > std::numeric_limits<T>::max()) {
    return std::unexpected(std::string(flag) + ": " + std::string(text) + " does not fit " +
                           std::to_string(std::numeric_limits<T>::digits) + " bits (at most " +
                           std::to_string(std::numeric_limits<T>::max()) + ")");
  }
  return static_cast<T>(*value);
}

// A comma-separated list of numbers ("3,4,5"); every item must fit T and the
// list must not be empty or hold empty items.
template <std::unsigned_integral T>
[[nodiscard]] std::expected<std::vector<T>, std::string> parse_number_list(std::string_view flag,
                                                                           std::string_view text) {
  std::vector<T> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto value = parse_number<T>(flag, item);
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace vornc
