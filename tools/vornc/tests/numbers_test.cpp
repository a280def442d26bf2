// Strict parsing of the numbers given on the command line.
#include <gtest/gtest.h>

#include <optional>

#include "numbers.hpp"

namespace vornc {
namespace {

// Decimal may carry leading zeros and is not read as octal. Hexadecimal needs 0x or 0X and at
// least one digit. The largest value, 18446744073709551615, parses in either base, and one more is
// refused.
TEST(Numbers, DecimalAndHexadecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"0x50000", 0x50000},
      {"0XfF", 255},
      {"18446744073709551615", 18446744073709551615ull},
      {"0xffffffffffffffff", 18446744073709551615ull},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"0xg", std::nullopt},
      {"1e3", std::nullopt},
      {"12abc", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_u64(c.text);
    if (c.value) {
      // Stops the test here, so *parsed is never read from a failed result.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
  // Overflow of pure digits is TooLarge. Once any non-digit follows, the result is NotANumber,
  // however long the digits before it.
  EXPECT_EQ(parse_u64("18446744073709551616").error(), NumberFailure::TooLarge);
  EXPECT_EQ(parse_u64("99999999999999999999x").error(), NumberFailure::NotANumber);
}

// Messages carry the flag name and the text exactly as typed. The width and maximum come from the
// target type: 16 bits allows at most 65535, so 70000 and 0x10000 (65536) fail.
TEST(Numbers, FieldWidthIsChecked) {
  EXPECT_EQ(parse_number<std::uint16_t>("--tiles", "65535").value(), 65535);
  EXPECT_EQ(parse_number<std::uint16_t>("--tiles", "70000").error(),
            "--tiles: 70000 does not fit 16 bits (at most 65535)");
  EXPECT_EQ(parse_number<std::uint16_t>("--tiles", "0x10000").error(),
            "--tiles: 0x10000 does not fit 16 bits (at most 65535)");
  EXPECT_EQ(parse_number<std::uint32_t>("--data-base", "0x100000000").error(),
            "--data-base: 0x100000000 does not fit 32 bits (at most 4294967295)");
  EXPECT_EQ(parse_number<std::uint64_t>("--sequence", "99999999999999999999").error(),
            "--sequence: 99999999999999999999 does not fit 64 bits (at most 18446744073709551615)");
  EXPECT_EQ(parse_number<std::uint16_t>("--rows", "ten").error(), "--rows: 'ten' is not a number");
  // A minus sign followed by a well-formed number in either base gets the "must not be negative"
  // message. This holds even when the magnitude would overflow, so the sign is checked before the
  // range.
  EXPECT_EQ(parse_number<std::uint16_t>("--tile", "-1").error(), "--tile must not be negative, got -1");
  EXPECT_EQ(parse_number<std::uint16_t>("--tile", "-0x10").error(), "--tile must not be negative, got -0x10");
  EXPECT_EQ(parse_number<std::uint16_t>("--tile", "-99999999999999999999").error(),
            "--tile must not be negative, got -99999999999999999999");
  // A minus followed by something that is not a number, or a bare minus, falls back to the
  // ordinary "is not a number" message with the whole text quoted.
  EXPECT_EQ(parse_number<std::uint16_t>("--tile", "-1x").error(), "--tile: '-1x' is not a number");
  EXPECT_EQ(parse_number<std::uint16_t>("--tile", "-").error(), "--tile: '-' is not a number");

  // Each comma-separated element is parsed like a single value, and hex is allowed per element. An
  // empty element anywhere, including after a trailing comma, is reported as ''.
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "3,0x4,5").value(), (std::vector<std::uint16_t>{3, 4, 5}));
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "3,,5").error(), "--receivers: '' is not a number");
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "3,").error(), "--receivers: '' is not a number");
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "1,65536").error(),
            "--receivers: 65536 does not fit 16 bits (at most 65535)");
}

}  // namespace
}  // namespace vornc
