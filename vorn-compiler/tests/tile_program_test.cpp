// Schedule::lower_tile_programs: the tile-major step lists, resolved
// addresses, idle markers and rows, and the order in which failures surface.
#include "vorn_compiler/lowering/tile_programs.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_printing.hpp"
#include "vorn_compiler/compile/memory_plan.hpp"
#include "vorn_compiler/lowering/exchanges.hpp"
#include "vorn_exchange/topology.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

using vorn_exchange::Topology;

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
  LoweredTileStep step{LoweredTileStep::Compute{LoweredComputeCommand{op, phase, c.output, c.inputs, output_address,
                                                                      std::move(input_addresses), c.arguments,
                                                                      c.specialization, c.metadata}}};
  return step;
}

LoweredTileStep idle_step(OpId op, std::uint64_t phase) {
  LoweredTileStep step{LoweredTileStep::IdleCompute{op, phase}};
  return step;
}

LoweredTileStep exchange_step(std::uint64_t phase, std::vector<std::uint32_t> row, std::uint64_t epoch = 0) {
  LoweredTileStep step{LoweredTileStep::Exchange{phase, epoch, std::move(row)}};
  return step;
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
  // Programs are built in batches of tiles, phase by phase: tile 69 fails in
  // phase 0, tile 40 only in phase 1, in another batch than tile 69 but the
  // same one as tile 33, which fails in phase 2.
  Schedule across_batches;
  across_batches.tile_count = 70;
  across_batches.phases = {Phase{Phase::Compute{OpId{0}, {command(69, 1, {}, "a")}}},
                           Phase{Phase::Compute{OpId{1}, {command(40, 2, {}, "b")}}},
                           Phase{Phase::Compute{OpId{2}, {command(33, 3, {}, "c")}}}};

  const std::vector<Case> cases{
      {"tile-major order", by_tile, CompileError::memory("missing home allocation for tensor 2 on tile 0")},
      {"exchange first", exchange_first, CompileError::graph("exchange staging dependencies contain a cycle")},
      {"missing input", missing_input, CompileError::memory("missing home allocation for tensor 5 on tile 0")},
      {"tile count", too_many_tiles, CompileError::graph("exchange topology has too few tiles")},
      {"across batches", across_batches, CompileError::memory("missing home allocation for tensor 3 on tile 33")},
  };
  const Topology four = *Topology::from_list({0, 1, 2, 3});
  for (const Case& c : cases) {
    const Topology& topology = c.schedule.tile_count == 5 ? four : tarsk();
    const auto programs = c.schedule.lower_tile_programs(topology);
    ASSERT_FALSE(programs.has_value()) << c.name;
    EXPECT_EQ(programs.error(), c.expected) << c.name << ": " << fmt::format("{}", programs.error());
    // Given the schedule, every program is built in one pass over the
    // phases; the failure reported is still the tile-major walk's first.
    const auto consumed = lower_tile_programs(Schedule(c.schedule), topology);
    ASSERT_FALSE(consumed.has_value()) << c.name;
    EXPECT_EQ(consumed.error(), c.expected) << c.name << ": " << fmt::format("{}", consumed.error());
  }
}

// The programs as the stream hands them out, one at a time; a failure must
// end the stream. An owning stream is given a copy of the schedule.
enum class Opened { Borrowing, Owning };
Result<std::vector<LoweredTileProgram>> streamed_programs(const Schedule& schedule, const Topology& topology,
                                                          Opened opened) {
  auto stream = opened == Opened::Owning ? TileProgramStream::open(Schedule(schedule), topology)
                                         : TileProgramStream::open(schedule, topology);
  if (!stream) return std::unexpected(stream.error());
  std::vector<LoweredTileProgram> programs;
  while (!stream->done()) {
    auto program = stream->next();
    if (!program) {
      EXPECT_TRUE(stream->done());
      return std::unexpected(program.error());
    }
    programs.push_back(std::move(*program));
  }
  return programs;
}

// The stated walk: every tile scans every command of every phase and looks
// its addresses up through AllocationIndex.
Result<std::vector<LoweredTileProgram>> plain_tile_programs(const Schedule& schedule, const Topology& topology) {
  auto exchanges = schedule.lower_exchanges(topology);
  if (!exchanges) return std::unexpected(exchanges.error());
  const AllocationIndex index(schedule.allocations);
  std::vector<LoweredTileProgram> programs;
  for (std::uint32_t t = 0; t < schedule.tile_count; ++t) {
    const auto tile = static_cast<std::uint16_t>(t);
    LoweredTileProgram program{tile, {}};
    for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
      if (const Phase::Compute* compute = schedule.phases[p].compute()) {
        bool active = false;
        for (const KernelCommand& c : compute->commands) {
          if (c.tile != tile) continue;
          active = true;
          auto output = index.home_address(c.output, tile);
          if (!output) return std::unexpected(output.error());
          std::vector<std::uint32_t> inputs;
          for (TensorId input : c.inputs) {
            auto address = index.compute_input_address(input, tile, p);
            if (!address) return std::unexpected(address.error());
            inputs.push_back(*address);
          }
          program.steps.push_back(compute_step(c, compute->op, p, *output, inputs));
        }
        if (!active) program.steps.push_back(idle_step(compute->op, p));
        continue;
      }
      for (const LoweredExchangePhase& lowered : *exchanges) {
        if (lowered.phase != p) continue;
        for (std::size_t e = 0; e < lowered.epochs.size(); ++e) {
          program.steps.push_back(exchange_step(p, lowered.epochs[e].row_for(tile), e));
        }
      }
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

TEST(LowerTilePrograms, EqualsThePlainWalkOnRandomSchedules) {
  std::mt19937_64 rng(0x5EED0004);
  auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  int failures = 0;
  for (int iteration = 0; iteration < 200; ++iteration) {
    Schedule schedule;
    // Every fourth schedule spans several batches of programs.
    schedule.tile_count = static_cast<std::uint16_t>(iteration % 4 == 3 ? draw(30, 100) : draw(1, 12));
    const std::uint64_t tensors = draw(1, 5);
    for (std::uint64_t p = draw(0, 8); p > 0; --p) {
      const std::uint64_t index = schedule.phases.size();
      if (draw(0, 3) == 0) {
        // A shift of one tensor to the next tile, received into staging.
        const TensorId tensor{draw(0, tensors - 1)};
        std::vector<Transfer> transfers;
        for (std::uint16_t t = 0; t + 1 < schedule.tile_count && draw(0, 1) == 0; ++t) {
          transfers.push_back(Transfer{t, static_cast<std::uint16_t>(t + 1), tensor, 16});
          schedule.allocations.push_back(Allocation{tensor, static_cast<std::uint16_t>(t + 1), 0x50000, 16, index,
                                                    index + 1, AllocationKind{AllocationKind::ExchangeStaging{index}}});
        }
        schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
        continue;
      }
      // Commands on random tiles, some beyond the tile count, in random order.
      Phase::Compute compute{OpId{draw(0, 50)}, {}};
      for (std::uint64_t n = draw(0, 2 * schedule.tile_count); n > 0; --n) {
        std::vector<TensorId> inputs;
        for (std::uint64_t k = draw(0, 2); k > 0; --k) inputs.push_back(TensorId{draw(0, tensors - 1)});
        KernelCommand c = command(static_cast<std::uint16_t>(draw(0, schedule.tile_count)), draw(0, tensors - 1),
                                  std::move(inputs), fmt::format("{}", n));
        // A few specialisations, repeating out of order (an owning stream
        // keeps each once).
        c.specialization.operation = draw(0, 1) == 0 ? "copy_u64" : "gemm_f32_accumulate_small_rows";
        c.specialization.shape = {draw(1, 3), 16};
        compute.commands.push_back(std::move(c));
      }
      schedule.phases.push_back(Phase{std::move(compute)});
    }
    // About one in 30 home copies is missing; fewer on large schedules, so
    // that some of them lower.
    const std::uint64_t missing_one_in = schedule.tile_count > 12 ? 1000 : 30;
    for (std::uint64_t tensor = 0; tensor < tensors; ++tensor) {
      for (std::uint16_t tile = 0; tile <= schedule.tile_count; ++tile) {
        if (draw(0, missing_one_in) != 0) {
          schedule.allocations.push_back(home(tensor, tile, 0x60000 + 0x100 * static_cast<std::uint32_t>(tensor)));
        }
      }
    }
    std::shuffle(schedule.allocations.begin(), schedule.allocations.end(), rng);

    const auto expected = plain_tile_programs(schedule, tarsk());
    ASSERT_EQ(schedule.lower_tile_programs(tarsk()), expected) << "iteration " << iteration;
    ASSERT_EQ(lower_tile_programs(Schedule(schedule), tarsk()), expected) << "iteration " << iteration;
    ASSERT_EQ(streamed_programs(schedule, tarsk(), Opened::Borrowing), expected) << "iteration " << iteration;
    ASSERT_EQ(streamed_programs(schedule, tarsk(), Opened::Owning), expected) << "iteration " << iteration;
    if (!expected) ++failures;
  }
  EXPECT_GT(failures, 0);
  EXPECT_LT(failures, 150);
}

}  // namespace
}  // namespace vorn_compiler
