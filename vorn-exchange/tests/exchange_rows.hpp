// What the exchange tests share: the entry and return words by short names,
// a row written from its leading words, and the schedule error a test
// expects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "vorn_exchange/error.hpp"
#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/words.hpp"

namespace vorn_exchange::testing {

inline constexpr std::uint32_t E = ENTRY_WORD;
inline constexpr std::uint32_t R = RETURN_WORD;

// A row from its leading words, the rest zero.
inline ExchangeRow row_of(std::initializer_list<std::uint32_t> words) {
  ExchangeRow row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

inline ExchangeError schedule_error(std::string_view text) { return ExchangeError::schedule(text); }

}  // namespace vorn_exchange::testing
