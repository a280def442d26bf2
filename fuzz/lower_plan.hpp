// Lowering a fuzzed schedule: every schedule a fuzz target obtains is lowered
// into per-tile programs when its size keeps one run short.
#pragma once

#include <string_view>

#include "vorn_compiler/schedule.hpp"

namespace vorn_fuzz {

// Whether lowering `schedule` stays within one fuzz run's budget: the
// per-tile programs have tile_count x phases steps, and every transfer and
// command is encoded or resolved once.
[[nodiscard]] bool small_enough_to_lower(const vorn_compiler::Schedule& schedule) noexcept;

// Lowers a schedule that a planner returned: it must lower into per-tile
// programs on the tarsk board whenever it fits the board; a lowering error is
// a finding of `target`.
void lower_planned(std::string_view target, const vorn_compiler::Schedule& schedule);

}  // namespace vorn_fuzz
