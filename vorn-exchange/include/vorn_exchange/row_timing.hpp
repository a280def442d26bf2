// The timing of one exchange row: what a program builder needs to know of a
// row besides its words to append it (see PlanProgramBuilder). row_timing
// reads it off the row; a plan that makes many rows from one template knows
// it without reading them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <type_traits>

#include "vorn_exchange/error.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_exchange {

struct RowTiming {
  // Position of the row's first return word (1..8).
  std::uint8_t body_end = 0;
  // Position of the first word of the body with a non-zero advance, or 0
  // when the body has none.
  std::uint8_t first_timed = 0;
  // That word's advance (0 without one).
  std::uint32_t first_advance = 0;
  // The sum of the advances of the body's words.
  std::uint32_t cycles = 0;

  bool operator==(const RowTiming&) const = default;
};

// The timing of an executable row (nine words, as ExchangeRow). Schedule
// ("exchange row entry") when the row does not start with the entry word,
// Schedule("exchange row return") when it holds no return word.
[[nodiscard]] std::expected<RowTiming, ExchangeError> row_timing(const std::array<std::uint32_t, 9>& row);

constexpr auto describe(std::type_identity<RowTiming>) {
  using namespace vorn_support::describing;
  using T = RowTiming;
  return record<T>("RowTiming", member("body_end", &T::body_end), member("first_timed", &T::first_timed),
                   member("first_advance", &T::first_advance), member("cycles", &T::cycles));
}

}  // namespace vorn_exchange
