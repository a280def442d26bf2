// The schedule: the record every planner produces and the lowering consumes.
// Its lowering methods return the lowered records, which this header makes
// complete, so that a caller holding a Schedule can use what they return.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <type_traits>
#include <vector>

#include "vorn_ir/error.hpp"
#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_ir/schedule_records.hpp"
#include "vorn_ir/tile_program.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_exchange {
class Topology;
}

namespace vorn_compiler {

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  bool operator==(const Schedule&) const = default;

  // The lowering, as methods of the schedule. They forward to the free
  // functions lower_exchanges and lower_tile_programs of the compiler
  // library (vorn_compiler/lowering/), which defines them: a program that
  // calls them links vorn::compiler.

  // Lowers every exchange phase into encoded per-tile exchange programs.
  [[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const vorn_exchange::Topology& topology) const;

  // Lowers the whole schedule into one step list per tile.
  [[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const vorn_exchange::Topology& topology) const;
};

constexpr auto describe(std::type_identity<Schedule>) {
  using namespace vorn_support::describing;
  using S = Schedule;
  return record<S>("Schedule", member("layouts", &S::layouts), member("phases", &S::phases),
                   member("allocations", &S::allocations), member("tile_count", &S::tile_count),
                   member("peak_sram", &S::peak_sram));
}

}  // namespace vorn_compiler
