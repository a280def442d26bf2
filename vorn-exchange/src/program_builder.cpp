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

std::expected<RowTiming, ExchangeError> row_timing(const ExchangeRow& row) {
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  // One pass over the body (the words strictly between the entry and the
  // first return word, at most seven); the sum of its advances cannot wrap:
  // no word advances by more than 2^19 cycles.
  RowTiming timing;
  std::size_t end = 1;
  for (; end < row.size() && row[end] != RETURN_WORD; ++end) {
    const std::uint32_t advance = word_fields::advance_of(row[end]);
    if (timing.first_timed == 0 && advance != 0) {
      timing.first_timed = static_cast<std::uint8_t>(end);
      timing.first_advance = advance;
    }
    timing.cycles += advance;
  }
  if (end == row.size()) return std::unexpected(ExchangeError::schedule("exchange row return"));
  timing.body_end = static_cast<std::uint8_t>(end);
  return timing;
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  VORN_TRY(const RowTiming timing, row_timing(row));
  return append_timed_row(row, timing);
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
