#include "vorn_emulator/half.hpp"

#include <bit>

namespace vorn_emulator {

float half_to_float(std::uint16_t bits) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  std::uint32_t mantissa = bits & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal: shift the leading one into the implicit position.
  std::uint32_t shifted_exponent = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --shifted_exponent;
  }
  return std::bit_cast<float>(sign | (shifted_exponent << 23) | ((mantissa & 0x3ffu) << 13));
}

std::uint16_t float_to_half(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xffu;
  const std::uint32_t mantissa = bits & 0x7fffffu;
  if (exponent == 0xff) {
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7c00u);
    return static_cast<std::uint16_t>(sign | 0x7e00u | (mantissa >> 13));
  }
  // Values of at least 65520 round to infinity.
  if (exponent >= 143) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (exponent >= 113) {
    // Normal binary16: drop 13 mantissa bits with round to nearest even. A
    // carry out of the mantissa correctly bumps the exponent (up to infinity).
    const std::uint32_t half_bits = ((exponent - 112u) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1fffu;
    const bool round_up = rest > 0x1000u || (rest == 0x1000u && (half_bits & 1u) != 0);
    return static_cast<std::uint16_t>(sign | (half_bits + (round_up ? 1u : 0u)));
  }
  if (exponent < 102) return sign;  // below half the smallest subnormal: rounds to zero
  // Subnormal binary16: the full significand shifted right, rounded to even.
  const std::uint32_t significand = mantissa | 0x800000u;
  const std::uint32_t shift = 126u - exponent;  // 14..24
  const std::uint32_t half_bits = significand >> shift;
  const std::uint32_t rest = significand & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1u);
  const bool round_up = rest > halfway || (rest == halfway && (half_bits & 1u) != 0);
  return static_cast<std::uint16_t>(sign | (half_bits + (round_up ? 1u : 0u)));
}

}  // namespace vorn_emulator
