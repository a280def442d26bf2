#include "numbers.hpp"

namespace vornc {

std::expected<std::uint64_t, NumberFailure> parse_u64(std::string_view text) {
  // A minus sign before a number: say that, rather than "not a number".
  if (text.size() >= 2 && text[0] == '-' && text[1] >= '0' && text[1] <= '9') {
    auto magnitude = parse_u64(text.substr(1));
    if (magnitude || magnitude.error() == NumberFailure::TooLarge) return std::unexpected(NumberFailure::Negative);
    return std::unexpected(NumberFailure::NotANumber);
  }
  int base = 10;
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  // from_chars would accept nothing else anyway, but say so plainly for an
  // empty text, a sign or a space.
  const auto is_digit = [base](char c) {
    if (c >= '0' && c <= '9') return true;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  };
  if (digits.empty() || !is_digit(digits.front())) return std::unexpected(NumberFailure::NotANumber);
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  if (ec == std::errc::result_out_of_range) {
    // Only a run of valid digits overflows; anything else is reported first.
    for (char c : digits) {
      if (!is_digit(c)) return std::unexpected(NumberFailure::NotANumber);
    }
    return std::unexpected(NumberFailure::TooLarge);
  }
  if (ec != std::errc() || ptr != end) return std::unexpected(NumberFailure::NotANumber);
  return value;
}

}  // namespace vornc
