// Checked unsigned arithmetic. Every helper returns std::nullopt instead of a
// wrapped or truncated value, so each caller can turn an overflow into its own
// named error.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace vorn_support {

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T result{};
  if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// Division by zero is reported like an overflow.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_div(T a, T b) noexcept {
  if (b == 0) return std::nullopt;
  return static_cast<T>(a / b);
}

// Narrowing (or widening) conversion that fails when the value does not fit.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_cast(From value) noexcept {
  To result{};
  if (__builtin_add_overflow(value, From{0}, &result)) return std::nullopt;
  return result;
}

// Round `value` up to a multiple of `alignment` (any non-zero alignment, not
// only powers of two); nullopt on overflow or a zero alignment.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_align_up(T value, T alignment) noexcept {
  if (alignment == 0) return std::nullopt;
  const T remainder = static_cast<T>(value % alignment);
  if (remainder == 0) return value;
  return checked_add<T>(value, static_cast<T>(alignment - remainder));
}

// Ceiling division; nullopt for a zero divisor.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_div_ceil(T a, T b) noexcept {
  if (b == 0) return std::nullopt;
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

}  // namespace vorn_support
