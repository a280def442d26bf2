// vornc disasm and vornc verify: reading and proving the exchange programs a
// schedule lowers to.
#include "verify_commands.hpp"

#include <memory>
#include <optional>

#include "command_families.hpp"
#include "vorn_exchange/decode.hpp"
#include "vorn_exchange/disassemble.hpp"
#include "vorn_ir/structure.hpp"
#include "vorn_json/json.hpp"
#include "vorn_verify/report.hpp"
#include "vorn_verify/verify.hpp"

namespace vornc {

using namespace vorn_compiler;

// Runs the verifier with violations listed and returns its text report with whether everything was
// proven; run_verify below turns that flag into the exit status.
Verification verify_lowered(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges,
                            const vorn_exchange::Topology& topology) {
  const auto result = vorn_verify::verify_exchanges(schedule, exchanges, topology,
                                                    vorn_verify::VerifyOptions{vorn_verify::LISTED_VIOLATIONS});
  return {vorn_verify::report_text(result), result.proven()};
}

namespace {

using vorn_exchange::Instruction;
using vorn_exchange::Opcode;

// The mnemonic and operands of one word.
std::string operands(const Instruction& in) {
  // Formats one decoded word by opcode. A Pic or Xpic shows ", flag" only when its flag is
  // nonzero, and an Xpic shows "close" instead of its selector when it closes a receive.
  const std::string_view name = vorn_exchange::mnemonic(in.opcode);
  switch (in.opcode) {
    case Opcode::Delay: return fmt::format("{} {}", name, in.advance);
    case Opcode::Pic:
      return fmt::format("{} {}, window {:#x}, control {:#x}{}", name, in.advance, in.window_byte_address(),
                         in.receive_control, in.flag != 0 ? ", flag" : "");
    case Opcode::Xpic:
      if (in.closes_receive()) return fmt::format("{} {}, close{}", name, in.advance, in.flag != 0 ? ", flag" : "");
      return fmt::format("{} {}, select {}{}", name, in.advance, in.selector, in.flag != 0 ? ", flag" : "");
    case Opcode::Send:
      // base_word counts 32-bit words, so it is scaled by 4 to a byte address; for example,
      // base_word 0x16000 prints as 0x58000.
      return fmt::format("{} {}, from {:#x}, direction {}", name, in.advance, 4ull * in.base_word, in.direction);
    case Opcode::ContinuationSend: return fmt::format("{} {}, direction {}", name, in.advance, in.direction);
    case Opcode::Entry:
    case Opcode::Return:
    case Opcode::Unknown: return std::string(name);
  }
  // This covers opcode values outside the enum's named cases.
  return std::string(name);
}

// The logical tile of a physical id, or none.
std::optional<std::uint16_t> logical_of(const vorn_exchange::Topology& topology, std::uint16_t physical) {
  // A linear scan of the logical-to-physical map; the first logical id mapped to `physical` is
  // returned.
  const auto map = topology.logical_to_physical();
  for (std::size_t t = 0; t < map.size(); ++t) {
    if (map[t] == physical) return static_cast<std::uint16_t>(t);
  }
  return std::nullopt;
}

// The destinations of the tile's sends: its groups, in timeline order.
std::vector<const LoweredExchangeGroup*> groups_sent_by(const LoweredExchangeEpoch& epoch, std::uint16_t tile) {
  std::vector<const LoweredExchangeGroup*> out;
  for (const auto& group : epoch.groups) {
    if (group.source_tile == tile) out.push_back(&group);
  }
  return out;
}

std::string listing(const LoweredExchangeEpoch& epoch, std::uint16_t tile, std::uint16_t physical,
                    const std::vector<std::uint32_t>& words, const vorn_exchange::Topology& topology) {
  // Each output line holds the start cycle right-aligned in 8 columns, the word as 8 hex digits
  // and its operands, and notes on the first word of each receive block or send run.
  const vorn_exchange::Disassembly d = vorn_exchange::disassemble(words, physical);
  const auto groups = groups_sent_by(epoch, tile);
  std::string text;
  for (const vorn_exchange::DisassembledWord& w : d.words) {
    std::string line = fmt::format("{:>8}  {:08x}  {}", w.start_cycle, w.word, operands(w.instruction));
    // A receive block is noted once, on the word where it starts. Its cycles run from first_cycle
    // to first_cycle + count - 1, so 256 words from cycle 112 cover 112..367.
    if (w.receive && d.layout.receives[*w.receive].word == w.index) {
      const vorn_exchange::ReceiveBlock& block = d.layout.receives[*w.receive];
      // A sender missing from the topology's map is shown by its physical id.
      const auto sender = logical_of(topology, block.sender);
      if (!block.well_formed) {
        line += "    ; malformed receive block";
      } else {
        line += fmt::format("    ; receive {} words from tile {} at cycles {}..{} into {:#x}", block.count,
                            sender ? fmt::format("{}", *sender) : fmt::format("(physical {})", block.sender),
                            block.first_cycle, block.first_cycle + block.count - 1, block.window);
      }
    }
    if (w.send && d.layout.sends[*w.send].word == w.index) {
      const vorn_exchange::SendRun& run = d.layout.sends[*w.send];
      line +=
          fmt::format("    ; {} words at cycles {}..{}", run.count, run.start_cycle, run.start_cycle + run.count - 1);
      // The n-th send run is paired with the n-th group this tile sends; a run with no group at
      // that position gets no destination list.
      if (*w.send < groups.size())
        line += fmt::format(" to tiles {}", fmt::join(groups[*w.send]->destination_tiles, ","));
    }
    text += line + '\n';
  }
  // Defects found while decoding follow the word lines, one per line.
  for (const auto& defect : d.layout.defects) {
    text += fmt::format("    ; word {}: {}\n", defect.word, vorn_exchange::describe(defect.kind));
  }
  return text;
}

struct DisasmFlags {
  std::string file;
  std::string tile;
  std::string phase;
};

int run_disasm(const DisasmFlags& f) {
  const auto tile = number<std::uint16_t>("--tile", f.tile);
  const bool one_phase = !f.phase.empty();
  // Only used when --phase is given; without it every phase is listed.
  const std::uint64_t wanted = one_phase ? number<std::uint64_t>("--phase", f.phase) : 0;
  const Schedule schedule = read_schedule_input(f.file);
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  const auto physical = topology.physical(tile);
  // The tile is checked against the board before the schedule is lowered, so a bad --tile is a
  // usage error (exit 2) whatever the schedule holds.
  if (!physical) throw UsageError(fmt::format("--tile: {} is not a tile of the board", tile));
  // The phase must index the schedule and name an exchange phase; compute phases have no exchange
  // programs to list.
  if (one_phase && (wanted >= schedule.phases.size() || !schedule.phases[wanted].is_exchange())) {
    throw UsageError(fmt::format("--phase: {} is not an exchange phase of the schedule", wanted));
  }
  const auto exchanges = require(schedule.lower_exchanges(topology));
  std::string text;
  for (const LoweredExchangePhase& phase : exchanges) {
    if (one_phase && phase.phase != wanted) continue;
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      const LoweredExchangeEpoch& epoch = phase.epochs[e];
      const auto it = epoch.tile_rows.find(tile);
      // Epochs where this tile has no program are skipped, and they give no header.
      if (it == epoch.tile_rows.end()) continue;
      text += fmt::format("phase {} epoch {}: tile {} (physical {}), {} words, {} cycles\n", phase.phase, e, tile,
                          *physical, it->second.size(), epoch.cost.estimated_cycles);
      text += listing(epoch, tile, *physical, it->second, topology);
    }
  }
  // A tile on the board that takes part in no epoch gets this line, not an error.
  if (text.empty()) text = fmt::format("tile {} takes part in no exchange epoch\n", tile);
  deliver("", [&](Output& out) { out.write(text); });
  return 0;
}

struct VerifyFlags {
  std::string file;
  std::string exchanges;
};

int run_verify(const VerifyFlags& f) {
  // A schedule that breaks a structural rule is not refused here: the
  // verifier lists every rule it breaks as a violation, and nothing of it is
  // lowered.
  const Schedule schedule = read_schedule_input(f.file, false);
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  std::vector<LoweredExchangePhase> exchanges;
  if (f.exchanges.empty()) {
    // Lowering runs only for a structurally sound schedule; otherwise the exchange list stays
    // empty and the report's counts are all 0.
    if (vorn_compiler::check_structure(schedule).empty()) exchanges = require(schedule.lower_exchanges(topology));
  } else {
    auto read = vorn_json::read_exchanges(read_input(f.exchanges));
    // An unreadable exchanges file is a usage error naming its input.
    if (!read) throw UsageError(fmt::format("{}: {}", input_name(f.exchanges), read.error().message));
    exchanges = std::move(*read);
  }
  const Verification verification = verify_lowered(schedule, exchanges, topology);
  deliver("", [&](Output& out) { out.write(verification.text); });
  // Exit 0 when proven and 1 when any violation is listed; usage errors thrown above exit
  // separately.
  return verification.proven ? 0 : 1;
}

}  // namespace

Command disasm_command() {
  return {"disasm", "list one tile's exchange programs in time (schedule FILE, or - for standard input)",
          [](CLI::App& command) -> Runner {
            // The flags live in a shared_ptr so the runner can read what CLI11 parsed into them
            // after this setup lambda returns.
            auto f = std::make_shared<DisasmFlags>();
            command.add_option("file", f->file, "the schedule's JSON, or - for standard input")->required();
            command.add_option("--tile", f->tile, "the logical tile to list")->required();
            command.add_option("--phase", f->phase, "only this exchange phase");
            return [f] { return run_disasm(*f); };
          }};
}

Command verify_command() {
  return {"verify", "prove a schedule's lowered exchanges cycle by cycle (FILE, or - for standard input)",
          [](CLI::App& command) -> Runner {
            // As with disasm, the shared flags outlive this setup lambda, which only registers the
            // options.
            auto f = std::make_shared<VerifyFlags>();
            command.add_option("file", f->file, "the schedule's JSON, or - for standard input")->required();
            command.add_option("--exchanges", f->exchanges,
                               "verify these lowered phases (from --emit exchanges) instead of lowering the schedule");
            return [f] { return run_verify(*f); };
          }};
}

}  // namespace vornc
