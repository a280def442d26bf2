#include "vorn_exchange/program_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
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
  // One pass over the body (the words strictly between the entry and the
  // first return word, at most seven): its length, its first timed word and
  // its advance, and the sum of its advances, which cannot wrap 64 bits.
  std::size_t end = 1;
  std::size_t first_timed = 0;
  std::uint32_t first_advance = 0;
  std::uint64_t body_cycles = 0;
  for (; end < row.size() && row[end] != RETURN_WORD; ++end) {
    const std::uint32_t advance = word_fields::advance_of(row[end]);
    if (first_timed == 0 && advance != 0) {
      first_timed = end;
      first_advance = advance;
    }
    body_cycles += advance;
  }
  if (end == row.size()) return std::unexpected(ExchangeError::schedule("exchange row return"));

  std::uint32_t first_word = row[first_timed];
  if (event_cycles_ > 0) {
    // The row's first timed event must end after the current timeline; its
    // delay is shortened by the cycles already on it, so it still ends at the
    // same absolute cycle, and the timeline then ends where the row does.
    if (first_timed == 0) return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    if (first_advance <= event_cycles_) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    if (!word_fields::shorten_delay(first_word, first_advance - event_cycles_)) {
      return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
    }
  }
  if (body_cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }

  const std::size_t length = words_.size();
  words_.insert(words_.end(), row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end));
  // Without a timed word, first_timed is 0 and the entry word is left alone.
  if (first_timed != 0) words_[length + first_timed - 1] = first_word;
  event_cycles_ = static_cast<std::uint32_t>(body_cycles);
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
