// Schedule::lower_tile_programs: the tile-major step lists, resolved
// addresses, idle markers and rows, and the order in which failures surface.
#include <gtest/gtest.h>

#include "test_printing.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_compiler {
namespace {

using vorn_exchange::Topology;

const Topology& tarsk() {
  static const Topology topology = Topology::tarsk();
  return topology;
}

Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t live_until = 4) {
  return Allocation{TensorId{tensor}, tile, address, 64, 0, live_until, AllocationKind{AllocationKind::Home{}}};
}

KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs, std::string label) {
  return KernelCommand{tile,
                       TensorId{output},
                       std::move(inputs),
                       {tile, 7},
                       SpecializationKey{"copy_u64", {16}, 1, "body", 16},
                       {{"label", std::move(label)}}};
}

LoweredTileStep compute_step(const KernelCommand& c, OpId op, std::uint64_t phase, std::uint32_t output_address,
                             std::vector<std::uint32_t> input_addresses) {
  return LoweredTileStep{LoweredTileStep::Compute{LoweredComputeCommand{
      op, phase, c.output, c.inputs, output_address, std::move(input_addresses), c.arguments, c.specialization,
      c.metadata}}};
}

LoweredTileStep idle_step(OpId op, std::uint64_t phase) { return LoweredTileStep{LoweredTileStep::IdleCompute{op, phase}}; }

LoweredTileStep exchange_step(std::uint64_t phase, std::vector<std::uint32_t> row) {
  return LoweredTileStep{LoweredTileStep::Exchange{phase, 0, std::move(row)}};
}

// Four tiles: a compute phase listing tile 3 before tile 1's two commands, an
// exchange phase without transfers, an exchange of tensor 1 from tile 1 to
// tile 2, and a compute phase on tile 2 that reads the received copy.
TEST(LowerTilePrograms, WalksEveryTileThroughEveryPhase) {
  const KernelCommand on_three = command(3, 2, {}, "three");
  const KernelCommand first_on_one = command(1, 0, {}, "first");
  const KernelCommand second_on_one = command(1, 1, {TensorId{0}}, "second");
  const KernelCommand on_two = command(2, 3, {TensorId{1}, TensorId{3}}, "reader");
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {
      Phase{Phase::Compute{OpId{7}, {on_three, first_on_one, second_on_one}}},
      Phase{Phase::Exchange{{}}},
      Phase{Phase::Exchange{{Transfer{1, 2, TensorId{1}, 64}}}},
      Phase{Phase::Compute{OpId{9}, {on_two}}},
  };
  schedule.allocations = {
      home(0, 1, 0x60000),
      home(1, 1, 0x60100),
      home(2, 3, 0x60200),
      home(3, 2, 0x60300),
      Allocation{TensorId{1}, 2, 0x50000, 64, 2, 3, AllocationKind{AllocationKind::ExchangeStaging{2}}},
  };

  const auto exchanges = schedule.lower_exchanges(tarsk());
  ASSERT_TRUE(exchanges.has_value()) << fmt::format("{}", exchanges.error());
  ASSERT_EQ(exchanges->size(), 2u);
  const LoweredExchangeEpoch& epoch = (*exchanges)[1].epochs.at(0);
  const std::vector<std::uint32_t> idle(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());

  const std::vector<LoweredTileProgram> expected{
      {0, {idle_step(OpId{7}, 0), exchange_step(2, idle), idle_step(OpId{9}, 3)}},
      {1,
       {compute_step(first_on_one, OpId{7}, 0, 0x60000, {}),
        compute_step(second_on_one, OpId{7}, 0, 0x60100, {0x60000}), exchange_step(2, epoch.tile_rows.at(1)),
        idle_step(OpId{9}, 3)}},
      {2,
       {idle_step(OpId{7}, 0), exchange_step(2, epoch.tile_rows.at(2)),
        compute_step(on_two, OpId{9}, 3, 0x60300, {0x50000, 0x60300})}},
      {3, {compute_step(on_three, OpId{7}, 0, 0x60200, {}), exchange_step(2, idle), idle_step(OpId{9}, 3)}},
  };
  const auto programs = schedule.lower_tile_programs(tarsk());
  ASSERT_TRUE(programs.has_value()) << fmt::format("{}", programs.error());
  EXPECT_EQ(*programs, expected);
}

TEST(LowerTilePrograms, ASchedulewithoutPhasesGivesEmptyPrograms) {
  Schedule schedule;
  schedule.tile_count = 3;
  const auto programs = schedule.lower_tile_programs(tarsk());
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ(*programs, (std::vector<LoweredTileProgram>{{0, {}}, {1, {}}, {2, {}}}));
}

TEST(LowerTilePrograms, ReportsTheFirstFailureOfTheTileMajorWalk) {
  struct Case {
    const char* name;
    Schedule schedule;
    CompileError expected;
  };
  // Tile 1 fails in phase 0, tile 0 only in phase 1: tile 0 is walked first.
  Schedule by_tile;
  by_tile.tile_count = 2;
  by_tile.phases = {Phase{Phase::Compute{OpId{0}, {command(1, 1, {}, "a")}}},
                    Phase{Phase::Compute{OpId{1}, {command(0, 2, {}, "b")}}}};
  // An exchange failure comes before any compute address.
  Schedule exchange_first = by_tile;
  exchange_first.phases.push_back(Phase{Phase::Exchange{{Transfer{0, 1, TensorId{4}, 4}}}});
  // A missing input is reported like a missing output.
  Schedule missing_input;
  missing_input.tile_count = 1;
  missing_input.phases = {Phase{Phase::Compute{OpId{0}, {command(0, 1, {TensorId{5}}, "c")}}}};
  missing_input.allocations = {home(1, 0, 0x60000)};
  Schedule too_many_tiles;
  too_many_tiles.tile_count = 5;

  const std::vector<Case> cases{
      {"tile-major order", by_tile, CompileError::memory("missing home allocation for tensor 2 on tile 0")},
      {"exchange first", exchange_first, CompileError::graph("exchange staging dependencies contain a cycle")},
      {"missing input", missing_input, CompileError::memory("missing home allocation for tensor 5 on tile 0")},
      {"tile count", too_many_tiles, CompileError::graph("exchange topology has too few tiles")},
  };
  const Topology four = *Topology::from_list({0, 1, 2, 3});
  for (const Case& c : cases) {
    const auto programs = c.schedule.lower_tile_programs(c.schedule.tile_count > 4 ? four : tarsk());
    ASSERT_FALSE(programs.has_value()) << c.name;
    EXPECT_EQ(programs.error(), c.expected) << c.name << ": " << fmt::format("{}", programs.error());
  }
}

}  // namespace
}  // namespace vorn_compiler
