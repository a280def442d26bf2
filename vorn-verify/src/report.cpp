/*
 * Turns a verification result into text. violation_line formats one violation with its phase,
 * epoch, kind, tiles and optional cycle. report_text lists at most LISTED_VIOLATIONS of the
 * recorded violations, one per line, and counts any further ones. It ends with a single verdict
 * line carrying the phase, group, receive block and word totals.
 */
#include "vorn_verify/report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vorn_verify {

std::string violation_line(const Violation& v) {
  // Structure violations are added with phase 0, epoch 0 and no tiles, so only their message is
  // printed.
  if (v.kind == ViolationKind::Structure) return fmt::format("structure: {}", v.message);
  std::string text =
      fmt::format("phase {} epoch {} {}: tiles {}", v.phase, v.epoch, kind_name(v.kind), fmt::join(v.tiles, ","));
  if (v.cycle) text += fmt::format(" cycle {}", *v.cycle);
  return text + fmt::format(": {}", v.message);
}

std::string report_text(const ExchangeVerification& result) {
  // The listing is capped by what was recorded, while the "more" count comes from violation_count.
  // For example, 3 recorded of 60 lists 3 lines and reports 57 more.
  const std::size_t listed = std::min(result.violations.size(), LISTED_VIOLATIONS);
  std::string text;
  for (std::size_t i = 0; i < listed; ++i) text += violation_line(result.violations[i]) + '\n';
  if (result.violation_count > listed) {
    text += fmt::format("... and {} more violations\n", result.violation_count - listed);
  }
  if (result.proven()) {
    return text + fmt::format("proven: {} exchange phases, {} groups, {} receive blocks, {} words, 0 violations\n",
                              result.phases, result.groups, result.receive_blocks, result.words);
  }
  return text + fmt::format("NOT proven: {} violations in {} exchange phases, {} groups, {} receive blocks, {} words\n",
                            result.violation_count, result.phases, result.groups, result.receive_blocks, result.words);
}

}  // namespace vorn_verify
