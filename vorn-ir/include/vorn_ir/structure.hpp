// The structural rules a schedule must keep before it can be lowered or run,
// held once: the schedule reader refuses a document that breaks one, and the
// verifier reports them for a schedule that came from elsewhere.
//
// Rules, in the order they are checked (and listed):
// - TileCount: 1 <= tile_count <= the board's VORN21_TILE_COUNT tiles.
// - TileRange: every layout tile, command tile, transfer source and
//   destination, allocation tile and peak_sram tile is below tile_count.
// - Sram: every allocation lies inside tile SRAM, 0..VORN21_SRAM_LIMIT, and
//   every peak_sram entry fits it.
// - TransferSize: every transfer moves whole 32-bit words, at least one and
//   at most vorn_exchange::MAX_TRANSFER_WORDS (what one exchange row carries).
// - ExchangeWindow: every receive buffer (ExchangeStaging allocation) names an
//   exchange phase of the schedule, and one that a transfer from another tile
//   fills lies inside the exchange window (a tile's transfer to itself is a
//   copy in place, whose region may lie anywhere).
// - Operands: a command's output has a Home allocation on its tile and each
//   input the buffer the lowering reads (a staging buffer live into the
//   phase, else a Home allocation), each live in the command's phase; a
//   transfer's source holds the tensor in a region of at least its bytes, and
//   its destination has a receive buffer of this phase that large.
//
// Paths are those of the schedule's JSON form ("phases[3].commands[0].tile",
// "allocations[7].kind.phase"), so a refusal names the field to fix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn_ir/schedule.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_compiler {

enum class StructureRule : std::uint8_t { TileCount, TileRange, Sram, TransferSize, ExchangeWindow, Operands };

struct StructureViolation {
  StructureRule rule = StructureRule::TileCount;
  std::string path;     // the field at fault, as the JSON form names it
  std::string message;  // the rule and the values that break it
  bool operator==(const StructureViolation&) const = default;
};

constexpr auto describe(std::type_identity<StructureRule>) {
  using namespace vorn_support::describing;
  return enumeration(named(StructureRule::TileCount, "TileCount"), named(StructureRule::TileRange, "TileRange"),
                     named(StructureRule::Sram, "Sram"), named(StructureRule::TransferSize, "TransferSize"),
                     named(StructureRule::ExchangeWindow, "ExchangeWindow"),
                     named(StructureRule::Operands, "Operands"));
}

constexpr auto describe(std::type_identity<StructureViolation>) {
  using namespace vorn_support::describing;
  using V = StructureViolation;
  return record<V>("StructureViolation", member("rule", &V::rule), member("path", &V::path),
                   member("message", &V::message));
}

// Every rule `schedule` breaks, in rule order and within a rule in field
// order; empty when it keeps them all. Tile rules are held to the board's
// tile count when tile_count itself is out of range, so one wrong count is
// one violation. Linear in the schedule's size (plus a sort of its
// allocations); never fails.
[[nodiscard]] std::vector<StructureViolation> check_structure(const Schedule& schedule);

// "phases[3].commands[0].tile: tile 1000 is not below the tile count 64".
[[nodiscard]] std::string structure_line(const StructureViolation& violation);

// Lowercase name of a rule: "tile count", "tile range", "sram", ...
[[nodiscard]] std::string_view rule_name(StructureRule rule) noexcept;

}  // namespace vorn_compiler
