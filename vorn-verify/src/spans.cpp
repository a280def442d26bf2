// Spans: every stream spans the epoch's estimated cycles, and a phase's cost
// equals the cost of its epochs. (That tile_rows names exactly the tiles
// that send or receive is checked with the deliveries, which pair groups with
// streams.)
#include "epoch_verifier.hpp"

#include "vorn_support/checked.hpp"

namespace vorn_verify::detail {

namespace {

// The cost of a phase's epochs together; none when a sum does not fit.
std::optional<ExchangeCost> sum_of(std::span<const LoweredExchangeEpoch> epochs) {
  ExchangeCost sum;
  for (const auto& epoch : epochs) {
    const auto launches = vorn_support::checked_add(sum.launches, epoch.cost.launches);
    const auto cycles = vorn_support::checked_add(sum.estimated_cycles, epoch.cost.estimated_cycles);
    const auto words = vorn_support::checked_add(sum.payload_words, epoch.cost.payload_words);
    if (!launches || !cycles || !words) return std::nullopt;
    sum = ExchangeCost{*launches, *cycles, *words};
  }
  return sum;
}

}  // namespace

// A laid-out stream spans the epoch's cycles, and does something.
void EpochVerifier::check_stream_span(std::uint16_t tile) {
  const std::uint64_t horizon = epoch_->cost.estimated_cycles;
  if (layout_.cycles != horizon) {
    violation(ViolationKind::Spans, {tile}, layout_.cycles, "stream of tile {} spans {} cycles, the epoch {}", tile,
              layout_.cycles, horizon);
  }
  if (layout_.sends.empty() && layout_.receives.empty()) {
    violation(ViolationKind::Spans, {tile}, std::nullopt, "tile {} has a stream but neither sends nor receives", tile);
  }
}

void check_phase_cost(const LoweredExchangePhase& phase, Findings& findings) {
  const auto epochs_cost = sum_of(phase.epochs);
  if (!epochs_cost || phase.cost != *epochs_cost) {
    findings.add(ViolationKind::Spans, phase.phase, 0, {}, std::nullopt,
                 "phase cost {} differs from the cost of its epochs {}", phase.cost,
                 vorn_support::DebugOptional<ExchangeCost>{epochs_cost});
  }
}

}  // namespace vorn_verify::detail
