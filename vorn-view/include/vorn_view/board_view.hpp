// The board view (`vornc view`): one self-contained HTML page that draws the
// board as its physical grid of tiles, coloured by a chosen per-tile measure,
// with a phase stepper that shows which tiles compute, send and receive and
// the transfers as lines, and a strip chart of every phase's exchange
// cycles. The page carries its data as compact base64 arrays and needs no
// network access; opened with the fragment #selftest it checks itself and
// writes the outcome into the element #selftest.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vorn_support/output.hpp"
#include "vorn_view/summary.hpp"
#include "vorn_view/timeline.hpp"

namespace vorn_view {

// Writes the page of `schedule`, whose exchanges were lowered into
// `exchanges`. Nothing is written when the schedule cannot be timed.
[[nodiscard]] std::expected<void, std::string> write_board_view(
    vorn_support::Output& out, const Workload& workload, const vorn_compiler::Schedule& schedule,
    std::span<const vorn_compiler::LoweredExchangePhase> exchanges, const vorn_exchange::Topology& topology,
    const CostModel& model);

// The page around the data: the text before and after the JSON data object.
[[nodiscard]] std::string_view board_view_page_head();
[[nodiscard]] std::string_view board_view_page_tail();

}  // namespace vorn_view
