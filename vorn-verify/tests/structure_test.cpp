// The structural rules of a schedule, one broken at a time in a real GEMM
// schedule: check_structure names the field and the rule, and the verifier
// reports it as a structure violation instead of proving the exchanges.
#include "vorn_ir/structure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/gemm_tuning.hpp"
#include "vorn_verify/report.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_verify {
namespace {

using namespace vorn_compiler;

// 128 x 128 x 128 F32 on 16 tiles: exchange phases of several transfers
// each, compute phases of matrix products.
Schedule real_schedule() {
  // The row block comes from the tuning helper for these sizes on 16 tiles; value() is taken
  // unchecked, so a size the helper cannot block stops the test here.
  const std::uint16_t row_block = choose_gemm_row_block(128, 32, 128, 64, 16).value();
  auto plan =
      plan_blocked_gemm(BlockedGemmConfig{128, 128, 128, 64, 32, row_block, 16, 0xa0000, 0xe8000, GemmDataType::F32});
  // A planner error becomes an exception, so a test never goes on to check a schedule that was not
  // built.
  if (!plan) throw std::runtime_error(fmt::format("{}", plan.error()));
  return std::move(plan->schedule);
}

// Positions in the schedule that the cases edit.
std::size_t first_phase(const Schedule& s, bool exchange) {
  // Returns the lowest matching index and skips phases with an empty list, because the cases edit
  // transfers.front() or commands.front(), which an empty list does not have.
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (exchange ? s.phases[p].is_exchange() && !s.phases[p].exchange()->transfers.empty()
                 : s.phases[p].is_compute() && !s.phases[p].compute()->commands.empty()) {
      return p;
    }
  }
  // Throwing here keeps an out-of-range index from reaching the callers, which index phases with
  // it directly.
  throw std::runtime_error("no such phase");
}

// Returns an index rather than a reference so that callers can erase by position; the first
// allocation of that tensor on that tile whose home flag matches wins.
std::size_t allocation_of(const Schedule& s, TensorId tensor, std::uint16_t tile, bool home) {
  for (std::size_t a = 0; a < s.allocations.size(); ++a) {
    const Allocation& x = s.allocations[a];
    if (x.tensor == tensor && x.tile == tile && x.kind.is_home() == home) return a;
  }
  throw std::runtime_error("no such allocation");
}

// Each call rescans the schedule, so these pick up the same first phase after an edit that changes
// only fields inside it; the references die with the schedule that produced them.
Transfer& first_transfer(Schedule& s) { return s.phases[first_phase(s, true)].exchange()->transfers.front(); }
KernelCommand& first_command(Schedule& s) { return s.phases[first_phase(s, false)].compute()->commands.front(); }

// The send buffer (home on the source tile) and the receive buffer of the
// first transfer.
Allocation& send_buffer(Schedule& s) {
  // Taken by value: the lookup needs only the transfer's tensor and tiles, and the schedule is
  // indexed again below.
  const Transfer t = first_transfer(s);
  return s.allocations[allocation_of(s, t.tensor, t.source_tile, true)];
}
Allocation& receive_buffer(Schedule& s) {
  const Transfer t = first_transfer(s);
  return s.allocations[allocation_of(s, t.tensor, t.destination_tile, false)];
}

// The unedited GEMM schedule is the baseline for every case below: it must pass every structural
// rule and its lowering must be proven.
TEST(Structure, RealSchedulesKeepEveryRule) {
  const Schedule schedule = real_schedule();
  // Comparing with an empty vector makes a failure print whatever violations were found.
  EXPECT_EQ(check_structure(schedule), std::vector<StructureViolation>{});
  // The same tarsk topology is used to lower and to verify, so a proof here depends only on the
  // schedule and its lowering.
  const auto lowered = schedule.lower_exchanges(vorn_exchange::Topology::tarsk());
  ASSERT_TRUE(lowered.has_value());
  EXPECT_TRUE(verify_exchanges(schedule, *lowered, vorn_exchange::Topology::tarsk()).proven());
  // On one tile the accumulators "travel" to their own tile: a copy in place
  // from interleaved memory, not a receive, so outside the exchange window.
  const auto one_tile =
      plan_blocked_gemm(BlockedGemmConfig{24, 32, 64, 64, 32, 24, 1, 0xa0000, 0xe8000, GemmDataType::F32});
  // The one-tile plan is a separate shape: its only movement stays on one tile, and no structural
  // rule may flag that.
  ASSERT_TRUE(one_tile.has_value());
  EXPECT_EQ(check_structure(one_tile->schedule), std::vector<StructureViolation>{});
}

TEST(Structure, EachBrokenRuleIsNamedWithItsField) {
  // Each case pairs an edit that breaks one rule with the rule it must report and the exact line
  // structure_line should print for it.
  struct Case {
    const char* name;
    std::function<void(Schedule&)> edit;
    StructureRule rule;
    // The expected line, given the edited schedule (positions vary with the
    // planner's order).
    std::function<std::string(Schedule&)> line;
  };
  // Recovers an allocation's index from its address inside s.allocations; the expected lines print
  // that index as allocations[i]. This is valid only for references into that same vector.
  const auto at = [](Schedule& s, const Allocation& a) { return std::size_t(&a - s.allocations.data()); };
  // Every edit is applied to a fresh real schedule, so the positions in the expected lines are
  // computed again on the edited copy.
  const std::vector<Case> cases = {
      {"no tiles", [](Schedule& s) { s.tile_count = 0; }, StructureRule::TileCount,
       [](Schedule&) { return std::string("tile_count: must be at least 1, got 0"); }},
      {"more tiles than the board", [](Schedule& s) { s.tile_count = 2000; }, StructureRule::TileCount,
       [](Schedule&) { return std::string("tile_count: 2000 exceeds the board's 1472 tiles"); }},
      {"command on tile 1000", [](Schedule& s) { first_command(s).tile = 1000; }, StructureRule::TileRange,
       [](Schedule& s) {
         // The phase index is recomputed on the edited schedule; changing a command's tile leaves
         // that phase first.
         return fmt::format("phases[{}].commands[0].tile: tile 1000 is not below the tile count 16",
                            first_phase(s, false));
       }},
      {"transfer to tile 16", [](Schedule& s) { first_transfer(s).destination_tile = 16; }, StructureRule::TileRange,
       [](Schedule& s) {
         // 16 is the first value out of range for a tile count of 16, so this is the smallest edit
         // the rule catches.
         return fmt::format("phases[{}].transfers[0].destination_tile: tile 16 is not below the tile count 16",
                            first_phase(s, true));
       }},
      {"allocation on tile 70", [](Schedule& s) { s.allocations[3].tile = 70; }, StructureRule::TileRange,
       [](Schedule&) { return std::string("allocations[3].tile: tile 70 is not below the tile count 16"); }},
      {"layout on tile 16", [](Schedule& s) { s.layouts.push_back(Layout{TensorId{0}, {2, 16}, Sharding::Rows, 0}); },
       StructureRule::TileRange,
       [](Schedule& s) {
         // The layout is appended, so its index is size() - 1; its second tile, 16, is the one
         // reported as tiles[1].
         return fmt::format("layouts[{}].tiles[1]: tile 16 is not below the tile count 16", s.layouts.size() - 1);
       }},
      {"send buffer moved past the end of SRAM", [](Schedule& s) { send_buffer(s).address = 0xf0000; },
       StructureRule::Sram,
       [&](Schedule& s) {
         // The home buffer is found again by tensor and tile, not by address, so the moved buffer
         // is still the one named.
         const Allocation& a = send_buffer(s);
         // The end printed is the new address plus the size, for example 0xf0000 + 0x100 =
         // 0xf0100, which is already past 0xe8000.
         return fmt::format(
             "allocations[{}].address: tensor {} on tile {} at 0xf0000..{:#x} passes the end of tile SRAM at 0xe8000",
             at(s, a), a.tensor.value, a.tile, 0xf0000 + a.size);
       }},
      {"allocation of 10^9 bytes", [](Schedule& s) { send_buffer(s).size = 1000000000; }, StructureRule::Sram,
       [&](Schedule& s) {
         // This size is out of range wherever the buffer starts, so the size field is named, not
         // the address.
         return fmt::format("allocations[{}].size: 1000000000 bytes do not fit the tile's 0xe8000 bytes of SRAM",
                            at(s, send_buffer(s)));
       }},
      {"transfer of 4149 words", [](Schedule& s) { first_transfer(s).bytes = 16596; }, StructureRule::TransferSize,
       [](Schedule& s) {
         // 16596 bytes is 4149 words, one word over the 4148-word (16592-byte) limit of one
         // transfer.
         return fmt::format(
             "phases[{}].transfers[0].bytes: 16596 bytes are not 1 to 4148 whole 32-bit words (16592 bytes), what "
             "one transfer moves",
             first_phase(s, true));
       }},
      {"transfer of part of a word", [](Schedule& s) { first_transfer(s).bytes = 6; }, StructureRule::TransferSize,
       [](Schedule& s) {
         // 6 bytes is not a whole number of 32-bit words, so the same rule fires from the other
         // side of its range.
         return fmt::format(
             "phases[{}].transfers[0].bytes: 6 bytes are not 1 to 4148 whole 32-bit words (16592 bytes), what one "
             "transfer moves",
             first_phase(s, true));
       }},
      {"receive buffer outside the exchange window", [](Schedule& s) { receive_buffer(s).address = 0x60000; },
       StructureRule::ExchangeWindow,
       [&](Schedule& s) {
         // Found by tile and tensor with a non-home kind, so kind.staging() is the staging record
         // whose phase the line prints.
         const Allocation& a = receive_buffer(s);
         // 0x60000 is above the window 0x50000..0x58000, so the buffer's start alone breaks the
         // rule.
         return fmt::format(
             "allocations[{}].address: receive buffer of tensor {} on tile {} for phase {} at 0x60000..{:#x} lies "
             "outside the exchange window 0x50000..0x58000",
             at(s, a), a.tensor.value, a.tile, a.kind.staging()->phase, 0x60000 + a.size);
       }},
      {"receive buffer for a compute phase",
       [](Schedule& s) {
         // std::get throws if the allocation found is not exchange staging; the edit points the
         // buffer at the first compute phase.
         std::get<AllocationKind::ExchangeStaging>(receive_buffer(s).kind.value).phase = first_phase(s, false);
       },
       StructureRule::ExchangeWindow,
       [&](Schedule& s) {
         // The buffer no longer serves its transfer either; that comes later.
         const Allocation& a = *std::find_if(s.allocations.begin(), s.allocations.end(), [&](const Allocation& x) {
           // The edited buffer is the one whose staging phase is now the compute phase, so find_if
           // always finds it and its result is used without a check.
           const auto* staging = x.kind.staging();
           return staging != nullptr && staging->phase == first_phase(s, false);
         });
         // The phase count is printed so the message shows the phase index is valid but of the
         // wrong kind.
         return fmt::format(
             "allocations[{}].kind.phase: receive buffer for phase {}, which is no exchange phase "
             "of the schedule ({} phases)",
             at(s, a), first_phase(s, false), s.phases.size());
       }},
      {"input buffer dropped",
       [](Schedule& s) {
         // Its receive buffer and its home: nothing left to read.
         const KernelCommand c = first_command(s);
         // Removes every allocation of the command's second input on its tile, home and staging
         // alike, so the operand rule finds nothing to read from.
         std::erase_if(s.allocations, [&](const Allocation& a) { return a.tensor == c.inputs[1] && a.tile == c.tile; });
       },
       StructureRule::Operands,
       [](Schedule& s) {
         // first_command and first_phase are unaffected by erasing allocations, so they name the
         // same command that was edited.
         const KernelCommand& c = first_command(s);
         const std::size_t p = first_phase(s, false);
         // The same phase index p appears twice, once as the position and once as the phase the
         // buffer should be live into.
         return fmt::format(
             "phases[{}].commands[0].inputs[1]: input tensor {} has neither a receive buffer live "
             "into phase {} nor a home allocation on tile {}",
             p, c.inputs[1].value, p, c.tile);
       }},
      {"output buffer not live in the phase",
       [](Schedule& s) {
         // The output's home allocation is found by tensor and tile before its live range is
         // changed.
         const KernelCommand& c = first_command(s);
         Allocation& a = s.allocations[allocation_of(s, c.output, c.tile, true)];
         // Moves the live range just past the command's phase: for p = 3 it becomes phases 4..5,
         // which no longer covers 3.
         a.live_from = first_phase(s, false) + 1;
         a.live_until = a.live_from + 1;
       },
       StructureRule::Operands,
       [](Schedule& s) {
         const KernelCommand& c = first_command(s);
         const std::size_t p = first_phase(s, false);
         // p + 1 and p + 2 mirror the live_from and live_until set by the edit.
         return fmt::format(
             "phases[{}].commands[0].output: output tensor {} on tile {} is allocated for phases "
             "{}..{}, not in phase {}",
             p, c.output.value, c.tile, p + 1, p + 2, p);
       }},
      {"receive buffer dropped",
       [](Schedule& s) {
         // Copied before the erase: the erase shifts the allocations, but the transfer itself
         // lives in the phases and stays put.
         const Transfer t = first_transfer(s);
         // Only the destination's staging buffer goes; the sender's home stays, so the transfer,
         // not the source, is flagged.
         s.allocations.erase(s.allocations.begin() +
                             static_cast<std::ptrdiff_t>(allocation_of(s, t.tensor, t.destination_tile, false)));
       },
       StructureRule::Operands,
       [](Schedule& s) {
         // Erasing an allocation leaves the phases alone, so this is the same transfer whose
         // buffer was removed.
         const Transfer& t = first_transfer(s);
         return fmt::format(
             "phases[{}].transfers[0].destination_tile: tile {} has no receive buffer of tensor {} "
             "for phase {} of at least the {} bytes it receives",
             first_phase(s, true), t.destination_tile, t.tensor.value, first_phase(s, true), t.bytes);
       }},
  };
  // Built once; the verifier gets the same topology for every case.
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  for (const Case& c : cases) {
    // A fresh schedule for each case keeps one case's edit from leaking into the next.
    Schedule schedule = real_schedule();
    c.edit(schedule);
    // The edit breaks the case's rule first; a dropped buffer may break
    // another rule of the same kind too (a transfer that sent from it).
    const std::vector<StructureViolation> found = check_structure(schedule);
    // ASSERT stops this case before front() and c.line run on an empty list.
    ASSERT_FALSE(found.empty()) << c.name;
    // The case's own rule must come first; other rules may follow it.
    EXPECT_EQ(found.front().rule, c.rule) << c.name;
    const std::string line = c.line(schedule);
    std::vector<std::string> lines;
    for (const auto& v : found) lines.push_back(structure_line(v));
    // Searched in the whole list because a dropped buffer can trigger more than one line; on
    // failure the first line found is printed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << c.name << ": " << lines.front();
    // The verifier lists every broken rule as a structure violation and
    // checks nothing else, whatever lowering it is handed.
    const ExchangeVerification verified = verify_exchanges(schedule, {}, topology);
    EXPECT_FALSE(verified.proven()) << c.name;
    // The count and the list agree one-to-one with check_structure, with nothing added from
    // exchange checks.
    EXPECT_EQ(verified.violation_count, found.size()) << c.name;
    ASSERT_EQ(verified.violations.size(), found.size()) << c.name;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(verified.violations[i].kind, ViolationKind::Structure) << c.name;
      // Each verifier line is the structure line with a "structure: " prefix, in the same order.
      EXPECT_EQ(violation_line(verified.violations[i]), "structure: " + lines[i]) << c.name;
    }
    // All zero totals confirm no exchange phase, group, block or word was examined.
    EXPECT_TRUE(report_text(verified).ends_with(fmt::format(
        "NOT proven: {} violations in 0 exchange phases, 0 groups, 0 receive blocks, 0 words\n", found.size())))
        << c.name;
  }
}

// A wrong tile count is one fault, not one per tile it leaves out.
TEST(Structure, AWrongTileCountIsOneViolation) {
  // A real schedule, so only the tile count is wrong.
  Schedule schedule = real_schedule();
  schedule.tile_count = 0;
  // Zero tiles would put every tile index out of range; they must not each be reported.
  EXPECT_EQ(check_structure(schedule).size(), 1u);
}

}  // namespace
}  // namespace vorn_verify
