#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "vorn_emulator/half.hpp"

namespace vorn_emulator {
namespace {

TEST(Half, RoundsFloatsToNearestEvenBinary16) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},           // largest finite
      {65519.0f, 0x7bff},           // just below the rounding edge
      {65520.0f, 0x7c00},           // rounds to infinity
      {0x1.0p-24f, 0x0001},         // smallest subnormal
      {0x1.0p-25f, 0x0000},         // half of it: tie to even (0)
      {0x1.8p-24f, 0x0002},         // 1.5 units: tie to even (2)
      {0x1.0p-14f, 0x0400},         // smallest normal
      {0x1.ffcp-15f, 0x0400},       // a tie at the top subnormal rounds into the normals
      {1.0f + 0x1.0p-11f, 0x3c00},  // tie, even stays
      {1.0f + 0x1.8p-10f, 0x3c02},  // tie, odd rounds up
      {-0.0f, 0x8000},
      {std::bit_cast<float>(0x7f800000u), 0x7c00},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_half(c.value), c.bits) << c.value;
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::nanf("")))));
}

TEST(Half, EveryBinary16ValueSurvivesTheRoundTrip) {
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    const float value = half_to_float(half);
    if (std::isnan(value)) continue;
    ASSERT_EQ(float_to_half(value), half) << std::hex << bits;
  }
}

}  // namespace
}  // namespace vorn_emulator
