// The verification report, as vornc verify (and --verify) prints it and the
// Python module's ExchangeVerification.text gives it: the first violations,
// one line each, how many more there are, and a summary line.
#pragma once

#include <cstddef>
#include <string>

#include "vorn_verify/verify.hpp"

namespace vorn_verify {

// The violations a report lists in full; the rest are counted.
inline constexpr std::size_t LISTED_VIOLATIONS = 50;

// One violation as the report lists it, without the newline:
// "phase 3 epoch 0 receives: tiles 5,6 cycle 17: <message>" (the cycle only
// when one applies); "structure: <path>: <rule>" for a structural fault.
[[nodiscard]] std::string violation_line(const Violation& violation);

// The report of `verification`: its first min(LISTED_VIOLATIONS, recorded)
// violations, "... and N more violations" when there are more, and the
// verdict: "proven: P exchange phases, G groups, R receive blocks, W words,
// 0 violations", or "NOT proven: N violations in P exchange phases, G
// groups, R receive blocks, W words"; every line ends in a newline.
[[nodiscard]] std::string report_text(const ExchangeVerification& verification);

}  // namespace vorn_verify
