/*
 * Tests the default CompilerOptions and the rules options_are_valid enforces, CompileError's debug
 * form and equality, and Schedule's debug form and equality. The validity cases start from the
 * defaults and change one thing each. They show that the exchange window must lie inside
 * 0x50000..0x58000 and be non-empty. Data arenas must be present, non-empty, ascending, clear of
 * the exchange window and end by 0xe8000; they may touch but not overlap.
 */
#include "vorn_ir/options.hpp"
#include "vorn_ir/schedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace vorn_compiler;

TEST(CompilerOptions, DefaultsAreValid) {
  const CompilerOptions options = CompilerOptions::default_options();
  EXPECT_EQ(options.tile_count, 64);
  EXPECT_EQ(options.exchange_base, 0x50000u);
  EXPECT_EQ(options.exchange_limit, 0x58000u);
  EXPECT_EQ(options.data_arenas, (std::vector<MemoryArena>{{0x58000, 0x80000}, {0x88000, 0xe0000}}));
  EXPECT_TRUE(options_are_valid(options));
}

TEST(CompilerOptions, ValidityRules) {
  struct Case {
    const char* name;
    std::function<void(CompilerOptions&)> change;
    bool valid;
  };
  // The boundary cases come in pairs one byte apart, such as limits of 0xe8000 and 0xe8001, or
  // 0x88000 and 0x88001 against the second arena's base 0x88000.
  const Case cases[] = {
      {"no tiles", [](CompilerOptions& o) { o.tile_count = 0; }, false},
      {"exchange base below the window", [](CompilerOptions& o) { o.exchange_base = 0x4ffff; }, false},
      {"exchange limit past the window", [](CompilerOptions& o) { o.exchange_limit = 0x58001; }, false},
      {"empty exchange window", [](CompilerOptions& o) { o.exchange_base = o.exchange_limit; }, false},
      {"no arenas", [](CompilerOptions& o) { o.data_arenas.clear(); }, false},
      {"empty arena", [](CompilerOptions& o) { o.data_arenas[0].limit = o.data_arenas[0].base; }, false},
      {"descending arenas", [](CompilerOptions& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }, false},
      {"overlapping arenas", [](CompilerOptions& o) { o.data_arenas[0].limit = 0x88001; }, false},
      {"arena inside the exchange window", [](CompilerOptions& o) { o.data_arenas[0].base = 0x57000; }, false},
      {"arena past the end of SRAM", [](CompilerOptions& o) { o.data_arenas[1].limit = 0xe8001; }, false},
      {"arena ending at the end of SRAM", [](CompilerOptions& o) { o.data_arenas[1].limit = 0xe8000; }, true},
      {"touching arenas", [](CompilerOptions& o) { o.data_arenas[0].limit = 0x88000; }, true},
      {"smaller window, arena right behind it",
       [](CompilerOptions& o) {
         // Shrinking the window to end at 0x54000 frees room for the first arena to start there,
         // touching the window without overlapping it.
         o.exchange_limit = 0x54000;
         o.data_arenas[0].base = 0x54000;
       },
       true},
  };
  for (const Case& c : cases) {
    // Each case gets fresh defaults, so one change never carries over into the next case.
    CompilerOptions options = CompilerOptions::default_options();
    c.change(options);
    EXPECT_EQ(options_are_valid(options), c.valid) << c.name;
  }
}

TEST(CompileError, WrapsExchangeErrorsUnchanged) {
  // An ExchangeError converts straight into a CompileError, and its own debug form appears inside
  // Exchange(...).
  const CompileError error = vorn_exchange::ExchangeError::count(0);
  EXPECT_EQ(fmt::format("{}", error), "Exchange(Count(0))");
  EXPECT_EQ(fmt::format("{}", CompileError::graph("invalid compiler options")), "Graph(\"invalid compiler options\")");
  EXPECT_EQ(fmt::format("{}", CompileError::memory("address overflow")), "Memory(\"address overflow\")");
  // Errors that differ only in their count compare unequal.
  EXPECT_NE(error, CompileError(vorn_exchange::ExchangeError::count(1)));
}

TEST(Schedule, DebugFormsNameEveryField) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.layouts.push_back(Layout{TensorId{0}, {0, 1}, Sharding::Rows, 4});
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{0, 1, TensorId{0}, 16}}}});
  schedule.phases.push_back(Phase{Phase::Compute{
      OpId{0},
      {KernelCommand{
          1, TensorId{1}, {TensorId{0}}, {7}, SpecializationKey{"add", {4, 2}, 1, "body", 4}, {{"label", "x"}}}}}});
  schedule.allocations.push_back(
      Allocation{TensorId{0}, 1, 0x50000, 16, 0, 2, AllocationKind{AllocationKind::ExchangeStaging{0}}});
  schedule.peak_sram = {{1, 16}};
  // The address 0x50000 prints in decimal as 327680, and peak_sram prints as a map from tile to
  // bytes.
  EXPECT_EQ(fmt::format("{}", schedule),
            "Schedule { layouts: [Layout { tensor: TensorId(0), tiles: [0, 1], sharding: Rows, alignment: 4 }], "
            "phases: [Exchange { transfers: [Transfer { source_tile: 0, destination_tile: 1, tensor: TensorId(0), "
            "bytes: 16 }] }, Compute { op: OpId(0), commands: [KernelCommand { tile: 1, output: TensorId(1), "
            "inputs: [TensorId(0)], arguments: [7], specialization: SpecializationKey { operation: \"add\", "
            "shape: [4, 2], worker_count: 1, role: \"body\", alignment: 4 }, metadata: {\"label\": \"x\"} }] }], "
            "allocations: [Allocation { tensor: TensorId(0), tile: 1, address: 327680, size: 16, live_from: 0, "
            "live_until: 2, kind: ExchangeStaging { phase: 0 } }], tile_count: 2, peak_sram: {1: 16} }");
  Schedule copy = schedule;
  EXPECT_EQ(copy, schedule);
  // Changing only the allocation kind breaks equality, so the kind takes part in the comparison.
  copy.allocations[0].kind = AllocationKind{AllocationKind::Home{}};
  EXPECT_NE(copy, schedule);
}

}  // namespace
