#include "vorn_exchange/program_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vorn_support/checked.hpp"
#include "vorn_support/try.hpp"
#include "word_fields.hpp"

namespace vorn_exchange {

namespace {

// Cycles one delay word can hold.
constexpr std::uint32_t LONGEST_DELAY = word_fields::DELAY_FIELD_MAX + 1;

}  // namespace

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : row) {
    const auto sum = vorn_support::checked_add(cycles, word_fields::advance_of(word));
    if (!sum) return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    cycles = *sum;
  }
  return cycles;
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
  if (end == row.end()) return std::unexpected(ExchangeError::schedule("exchange row return"));

  // At most seven words lie strictly between the entry and the return word.
  std::array<std::uint32_t, EXCHANGE_ROW_WORDS> body{};
  const auto body_length = static_cast<std::size_t>(std::copy(row.begin() + 1, end, body.begin()) - body.begin());
  const std::span<std::uint32_t> body_words(body.data(), body_length);

  if (event_cycles_ > 0) {
    // The row's first timed event must end after the current timeline; its
    // delay is shortened by the cycles already on it, so it still ends at the
    // same absolute cycle.
    const auto first_timed = std::find_if(body_words.begin(), body_words.end(),
                                          [](std::uint32_t word) { return word_fields::advance_of(word) != 0; });
    if (first_timed == body_words.end()) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t first_advance = word_fields::advance_of(*first_timed);
    if (first_advance <= event_cycles_) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    VORN_TRY_VOID(set_instruction_advance(*first_timed, first_advance - event_cycles_));
  }

  VORN_TRY(const std::uint32_t body_cycles, plan_event_cycles(body_words));
  const auto total = vorn_support::checked_add(event_cycles_, body_cycles);
  if (!total) return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  // Word by word: a body is a few words, too short to be worth a block copy.
  for (const std::uint32_t word : body_words) words_.push_back(word);
  event_cycles_ = *total;
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles_) return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  // A padding longer than one delay word can hold takes several.
  std::uint32_t padding = horizon - event_cycles_;
  while (padding > 0) {
    const std::uint32_t chunk = std::min(padding, LONGEST_DELAY);
    words_.push_back(delay(chunk - 1));
    padding -= chunk;
  }
  words_.push_back(RETURN_WORD);
  event_cycles_ = horizon;
  return std::move(words_);
}

}  // namespace vorn_exchange

fmt::format_context::iterator fmt::formatter<vorn_exchange::PlanProgramBuilder>::format(
    const vorn_exchange::PlanProgramBuilder& builder, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "PlanProgramBuilder {{ words: {}, event_cycles: {} }}", builder.words(),
                        builder.event_cycles());
}
