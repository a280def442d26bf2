/*
 * Checks lowered exchange phases against a schedule. Any structural fault in the schedule is
 * reported and ends the run. Otherwise a physical-to-logical tile map is built, and one
 * EpochVerifier is reused for every epoch of every lowered phase. Each lowered phase must name a
 * distinct exchange phase of the schedule and is checked for its cost, then its epochs are run.
 * Afterwards, exchange phases that have transfers but were never lowered are reported. Findings
 * and the verifier write into the same result, which is returned together with its phase and group
 * totals. kind_name and the fmt formatters give the names used in text.
 */
#include "vorn_verify/verify.hpp"

#include "epoch_verifier.hpp"
#include "vorn_ir/structure.hpp"

namespace vorn_verify {

using detail::EpochVerifier;
using detail::Findings;
using detail::LOGICAL_IDS;
using detail::PHYSICAL_IDS;
using vorn_compiler::LoweredExchangePhase;
using vorn_compiler::Schedule;

ExchangeVerification verify_exchanges(const Schedule& schedule, std::span<const LoweredExchangePhase> lowered,
                                      const vorn_exchange::Topology& topology, const VerifyOptions& options) {
  ExchangeVerification out;
  Findings findings(out, options.recorded_violations);
  const auto structure = vorn_compiler::check_structure(schedule);
  // On a structural fault only those faults are reported, and phases and groups stay zero.
  if (!structure.empty()) {
    for (const auto& fault : structure) {
      findings.add(ViolationKind::Structure, 0, 0, {}, std::nullopt, "{}", vorn_compiler::structure_line(fault));
    }
    return out;
  }
  // A -1 entry marks a physical id with no logical tile. Map entries at or beyond PHYSICAL_IDS are
  // dropped rather than written. If two logical tiles share a physical id, the higher logical
  // index wins.
  std::vector<std::int32_t> logical_of_physical(PHYSICAL_IDS, -1);
  const auto map = topology.logical_to_physical();
  for (std::size_t logical = 0; logical < map.size(); ++logical) {
    if (map[logical] < PHYSICAL_IDS) logical_of_physical[map[logical]] = static_cast<std::int32_t>(logical);
  }
  const AllocationTable allocations(schedule.allocations);
  HeldNearWindow held(schedule.allocations);
  EpochVerifier verifier(allocations, held, topology, logical_of_physical, findings, out);
  // Marks schedule phases already lowered. This catches a second lowering of the same phase here,
  // and exchange phases never lowered in the final loop.
  std::vector<bool> lowered_once(schedule.phases.size(), false);
  for (const LoweredExchangePhase& phase : lowered) {
    // Counted before any check, so rejected phases (unknown or lowered twice) are included in
    // phases.
    ++out.phases;
    // The bounds test comes first, so the schedule is indexed only with a phase number inside it.
    const bool known = phase.phase < schedule.phases.size() && schedule.phases[phase.phase].is_exchange();
    if (!known) {
      findings.add(ViolationKind::Deliveries, phase.phase, 0, {}, std::nullopt,
                   "lowered phase {} is no exchange phase of the schedule", phase.phase);
      continue;
    }
    // A duplicate is reported and skipped, so only the first lowering of a phase has its cost and
    // epochs checked.
    if (lowered_once[phase.phase]) {
      findings.add(ViolationKind::Deliveries, phase.phase, 0, {}, std::nullopt, "phase {} is lowered twice",
                   phase.phase);
      continue;
    }
    lowered_once[phase.phase] = true;
    const auto& transfers = schedule.phases[phase.phase].exchange()->transfers;
    detail::check_phase_cost(phase, findings);
    // A phase with no epochs is accepted when it has no transfers.
    if (phase.epochs.empty() && !transfers.empty()) {
      findings.add(ViolationKind::Deliveries, phase.phase, 0, {}, std::nullopt,
                   "phase {} has {} transfers but no epoch", phase.phase, transfers.size());
    }
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      out.groups += phase.epochs[e].groups.size();
      // With several epochs a transfer may be carried by any of them; the
      // lowering makes one, so each epoch is held to all transfers.
      verifier.run(phase.phase, e, phase.epochs[e], transfers);
    }
  }
  // Phases with an empty transfer list, and non-exchange phases (exchange() is null), need no
  // lowering.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange = schedule.phases[p].exchange();
    if (exchange != nullptr && !exchange->transfers.empty() && !lowered_once[p]) {
      findings.add(ViolationKind::Deliveries, p, 0, {}, std::nullopt,
                   "exchange phase {} with {} transfers is not lowered", p, exchange->transfers.size());
    }
  }
  return out;
}

// These lowercase names are the kind shown in violation_line. Any value outside the enumerators
// yields "unknown".
std::string_view kind_name(ViolationKind kind) noexcept {
  switch (kind) {
    case ViolationKind::Streams: return "streams";
    case ViolationKind::Spans: return "spans";
    case ViolationKind::Receives: return "receives";
    case ViolationKind::Deliveries: return "deliveries";
    case ViolationKind::Addresses: return "addresses";
    case ViolationKind::Exclusivity: return "exclusivity";
    case ViolationKind::Relays: return "relays";
    case ViolationKind::Sources: return "sources";
    case ViolationKind::Structure: return "structure";
  }
  return "unknown";
}

}  // namespace vorn_verify

using fmt::format_context;

format_context::iterator fmt::formatter<vorn_verify::ViolationKind>::format(const vorn_verify::ViolationKind& kind,
                                                                            format_context& ctx) const {
  using K = vorn_verify::ViolationKind;
  // Starts as "Streams", so a value outside the enumerators prints as Streams.
  std::string_view name = "Streams";
  switch (kind) {
    case K::Streams: name = "Streams"; break;
    case K::Spans: name = "Spans"; break;
    case K::Receives: name = "Receives"; break;
    case K::Deliveries: name = "Deliveries"; break;
    case K::Addresses: name = "Addresses"; break;
    case K::Exclusivity: name = "Exclusivity"; break;
    case K::Relays: name = "Relays"; break;
    case K::Sources: name = "Sources"; break;
    case K::Structure: name = "Structure"; break;
  }
  return fmt::format_to(ctx.out(), "{}", name);
}

format_context::iterator fmt::formatter<vorn_verify::Violation>::format(const vorn_verify::Violation& v,
                                                                        format_context& ctx) const {
  // Doubled braces print literal braces, and {:?} prints the message quoted with escapes.
  return fmt::format_to(ctx.out(),
                        "Violation {{ kind: {}, phase: {}, epoch: {}, tiles: {}, cycle: {}, message: {:?} }}", v.kind,
                        v.phase, v.epoch, v.tiles, vorn_support::DebugOptional<std::uint64_t>{v.cycle}, v.message);
}

format_context::iterator fmt::formatter<vorn_verify::ExchangeVerification>::format(
    const vorn_verify::ExchangeVerification& v, format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "ExchangeVerification {{ phases: {}, groups: {}, receive_blocks: {}, words: {}, "
                        "violation_count: {}, violations: {} }}",
                        v.phases, v.groups, v.receive_blocks, v.words, v.violation_count, v.violations);
}
