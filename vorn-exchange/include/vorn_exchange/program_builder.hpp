// The per-tile exchange program of one epoch: PlanProgramBuilder joins all
// rows a tile takes part in into one instruction stream on one timeline,
// keeping every event at its absolute cycle, and pads the stream to the
// epoch's common end (the horizon). plan_event_cycles measures rows and
// streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vorn_exchange/error.hpp"
#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/row_timing.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_exchange {

// Total advance of `row` (any length). Schedule("plan event horizon
// overflow") when the sum does not fit 32 bits.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row);

class PlanProgramBuilder {
 public:
  // An empty program: the entry word alone, ending at cycle 0.
  PlanProgramBuilder() = default;
  [[nodiscard]] static PlanProgramBuilder default_builder() { return PlanProgramBuilder{}; }
  // The same, with room for `words` words in all (see reserve), taken in
  // one allocation.
  [[nodiscard]] static PlanProgramBuilder with_room_for(std::size_t words) {
    return with_storage(std::vector<std::uint32_t>{}, words);
  }
  // The same, built in `storage` (emptied, its room kept): a caller that
  // builds one program after another can hand each finished list back.
  [[nodiscard]] static PlanProgramBuilder with_storage(std::vector<std::uint32_t> storage, std::size_t words) {
    storage.clear();
    PlanProgramBuilder builder(std::move(storage));
    builder.reserve(words);
    builder.words_.push_back(ENTRY_WORD);
    return builder;
  }

  // Appends the body of an executable row (the words between its entry word
  // and its first return word). Once the timeline is non-empty, the row's
  // first timed word must be a delay-type word that ends after the current
  // timeline; it is shortened so that every event of the row keeps its
  // absolute cycle. Rows are therefore appended in increasing order of their
  // first event. The builder is unchanged on failure.
  [[nodiscard]] std::expected<void, ExchangeError> append_scheduled_row(const ExchangeRow& row);
  // The same for a row whose timing is known: `timing` must equal
  // row_timing(row), as the timings a plan gives with its rows do. Appends
  // exactly what append_scheduled_row(row) appends, with the same errors,
  // without reading the row's timing off its words again. A timing that
  // points outside the row is Schedule("exchange row timing"), and the
  // builder is unchanged.
  [[nodiscard]] std::expected<void, ExchangeError> append_timed_row(const ExchangeRow& row, const RowTiming& timing);

  // Pads the stream with delay words to exactly `horizon` cycles and closes it
  // with the return word. Schedule("plan horizon precedes tile events") when
  // the timeline already ends after `horizon`. Consumes the builder.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) &&;

  // Makes room for `words` words in all, so that appending them never moves
  // the stream.
  void reserve(std::size_t words) { words_.reserve(words); }

  [[nodiscard]] const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  // The cycle at which the tile's timeline currently ends.
  [[nodiscard]] std::uint32_t event_cycles() const noexcept { return event_cycles_; }

  bool operator==(const PlanProgramBuilder&) const = default;

 private:
  explicit PlanProgramBuilder(std::vector<std::uint32_t> words) : words_(std::move(words)) {}

  std::vector<std::uint32_t> words_{ENTRY_WORD};
  std::uint32_t event_cycles_ = 0;
};

// Inline: a lowering appends one row per receiver of every multicast.
inline std::expected<void, ExchangeError> PlanProgramBuilder::append_timed_row(const ExchangeRow& row,
                                                                               const RowTiming& timing) {
  if (timing.body_end == 0 || timing.body_end >= row.size() || timing.first_timed >= timing.body_end) {
    return std::unexpected(ExchangeError::schedule("exchange row timing"));
  }
  std::uint32_t first_word = row[timing.first_timed];
  if (event_cycles_ > 0) {
    // The row's first timed event must end after the current timeline; its
    // delay is shortened by the cycles already on it, so it still ends at the
    // same absolute cycle, and the timeline then ends where the row does.
    if (timing.first_timed == 0) return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    if (timing.first_advance <= event_cycles_) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    // Shorter than the word's own advance: only a word of another family
    // fails ("first scheduled event is not a delay").
    if (auto shortened = set_instruction_advance(first_word, timing.first_advance - event_cycles_); !shortened) {
      return shortened;
    }
  }
  const std::size_t length = words_.size();
  words_.insert(words_.end(), row.begin() + 1, row.begin() + timing.body_end);
  // Without a timed word, first_timed is 0 and the entry word is left alone.
  if (timing.first_timed != 0) words_[length + timing.first_timed - 1] = first_word;
  event_cycles_ = timing.cycles;
  return {};
}

}  // namespace vorn_exchange

template <>
struct fmt::formatter<vorn_exchange::PlanProgramBuilder> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::PlanProgramBuilder& builder,
                                       fmt::format_context& ctx) const;
};
