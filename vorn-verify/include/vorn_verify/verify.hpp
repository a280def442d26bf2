// The exchange verifier: proves a lowered schedule's exchanges right at the
// cycle level, or lists what is wrong with them. It reads only the finished
// per-tile word streams and the groups' rows (through the stream layout of
// vorn_exchange), the schedule's transfers and allocations, and the fabric's
// geometry (time to mux, directions, physical ids); it shares nothing with
// the code that lowered the schedule, so a clean result is independent
// evidence that every word arrives where and when it should.
//
// Timing model (cycles from 0 within one epoch): a send starting at s pushes
// its data word i at s + i, which reaches the multiplexer of physical tile Q
// at s + i + time_to_mux(sender, Q). A receive block that selects sender S
// takes the words arriving at A .. A+count-1 (A: the last cycle of its
// selecting XPIC) and writes them from its window byte address onward.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_exchange/topology.hpp"
#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_verify {

// Which property a violation breaks.
enum class ViolationKind : std::uint8_t {
  // Entry first, return last, one of each, no orphan continuation or stray
  // receive word, no word of no family.
  Streams,
  // Streams span the epoch's estimated cycles, the phase cost equals the
  // epoch cost, tile_rows names exactly the tiles that send or receive.
  Spans,
  // Each receive block is well formed and fed by exactly one send of the
  // tile it selects, arriving at its first cycle with its count, in a
  // direction that reaches it, with no other send landing inside it.
  Receives,
  // Sends pair up with their tile's groups in timeline order and reach
  // exactly the group's destinations; every transfer is carried by a group;
  // the groups' rows agree with the tile streams.
  Deliveries,
  // A receive writes at its tensor's staging allocation for the phase, inside
  // the receive window and that allocation, over no data held in the phase
  // and no other receive of the epoch.
  Addresses,
  // A tile's receive blocks never overlap in time, nor do its sends.
  Exclusivity,
  // A send reads only data its tile holds when the send starts.
  Relays,
  // A send reads from the group's source address, inside an allocation of
  // the group's tensor on its tile.
  Sources,
  // The schedule breaks a structural rule of vorn_ir/structure.hpp (a tile
  // past the tile count, an allocation past the end of SRAM, an operand with
  // no live allocation): the message starts with the field's path. A schedule
  // with such a fault is not checked further.
  Structure,
};

struct Violation {
  ViolationKind kind = ViolationKind::Streams;
  std::uint64_t phase = 0;             // index in Schedule::phases
  std::uint64_t epoch = 0;             // index in the lowered phase's epochs
  std::vector<std::uint16_t> tiles;    // logical tiles concerned
  std::optional<std::uint64_t> cycle;  // epoch cycle, when one applies
  std::string message;

  bool operator==(const Violation&) const = default;
};

struct VerifyOptions {
  // How many violations are kept with their messages; all are counted.
  std::size_t recorded_violations = 10000;
};

// What was read and what was found.
struct ExchangeVerification {
  std::uint64_t phases = 0;          // lowered exchange phases read
  std::uint64_t groups = 0;          // groups of their epochs
  std::uint64_t receive_blocks = 0;  // receive blocks of the tile streams
  std::uint64_t words = 0;           // words of the tile streams
  std::uint64_t violation_count = 0;
  // The first `recorded_violations`, in phase, epoch and check order.
  std::vector<Violation> violations;

  bool operator==(const ExchangeVerification&) const = default;

  [[nodiscard]] bool proven() const noexcept { return violation_count == 0; }
};

// Checks the schedule's structure, then every lowered phase against the
// schedule and the topology. Never fails: anything malformed in the input is
// a violation. A schedule that breaks a structural rule gets one Structure
// violation per broken rule and no further checks, since its tiles and
// addresses cannot be trusted to index anything.
[[nodiscard]] ExchangeVerification verify_exchanges(const vorn_compiler::Schedule& schedule,
                                                    std::span<const vorn_compiler::LoweredExchangePhase> lowered,
                                                    const vorn_exchange::Topology& topology,
                                                    const VerifyOptions& options = {});

// Lowercase name of a kind: "streams", "spans", "receives", ..., "structure".
[[nodiscard]] std::string_view kind_name(ViolationKind kind) noexcept;

}  // namespace vorn_verify

VORN_DEBUG_FORMATTER(vorn_verify::ViolationKind);
VORN_DEBUG_FORMATTER(vorn_verify::Violation);
VORN_DEBUG_FORMATTER(vorn_verify::ExchangeVerification);
