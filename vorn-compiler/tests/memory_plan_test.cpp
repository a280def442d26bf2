/*
 * Checks memory planning: how a tensor's bytes split over its tiles, when each region is live and
 * where it is placed, which malformed inputs plan_memory rejects, how a full arena is reported,
 * and how AllocationIndex resolves home and staging addresses. Most tests compile a small graph
 * and inspect the schedule's allocations. They use two helpers: one picks a tensor's single home
 * region on a tile, and the other checks that no two regions live at the same time on one tile
 * share bytes.
 */
#include <gtest/gtest.h>

#include "vorn_compiler/compile/allocator.hpp"
#include "vorn_compiler/compile/compile.hpp"
#include "vorn_compiler/compile/memory_plan.hpp"
#include "vorn_compiler/model/encoder.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

// Scans every allocation and returns the home region of `tensor` on `tile`. The test records a
// failure if it finds two, or if it finds none.
const Allocation& only_home(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  const Allocation* found = nullptr;
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor == tensor && a.tile == tile && a.kind.is_home()) {
      EXPECT_EQ(found, nullptr) << "two home regions";
      found = &a;
    }
  }
  EXPECT_NE(found, nullptr);
  return *found;
}

// Compares every pair of allocations. Only pairs on the same tile with overlapping lifetimes are
// checked. Ranges are end-exclusive, so a region may start exactly where another ends.
void expect_live_regions_disjoint(const std::vector<Allocation>& allocations) {
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& a = allocations[i];
      const Allocation& b = allocations[j];
      if (a.tile != b.tile || !lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) continue;
      EXPECT_TRUE(a.address + a.size <= b.address || b.address + b.size <= a.address) << fmt::format("{}\n{}", a, b);
    }
  }
}

TEST(LocalBytes, SplitsTheTensorOverItsTilesRoundingUp) {
  Tensor tensor;
  tensor.shape = {10};
  Layout layout;
  layout.tiles = {0, 1, 2};
  // Ten elements take 40 bytes. Split over 3 tiles, that rounds up to 14 per tile. Split over 4
  // tiles, it is exactly 10.
  EXPECT_EQ(local_bytes(tensor, layout), 14U);  // 40 bytes over 3 tiles
  layout.tiles = {0, 1, 2, 3};
  EXPECT_EQ(local_bytes(tensor, layout), 10U);
  layout.tiles.clear();
  // With no tiles listed, the whole tensor is counted once.
  EXPECT_EQ(local_bytes(tensor, layout), 40U);
  tensor.shape = {std::uint64_t{1} << 62, 8};
  // 2^62 × 8 elements overflows 64 bits, and the result saturates at the maximum value.
  EXPECT_EQ(local_bytes(tensor, layout), std::numeric_limits<std::uint64_t>::max());
}

TEST(PlanMemory, AKernelOutputNothingReadsStaysApartFromDataLiveWhileItIsWritten) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 4});
  // `dead` is computed but never read. Both GeLUs read x, so the schedule has two phases.
  const TensorId dead = *graph.gelu("dead", x);
  const TensorId out = *graph.gelu("out", x);
  graph.mark_output(out);
  const auto schedule = compile(graph, CompilerOptions::default_options());
  ASSERT_TRUE(schedule.has_value()) << error_text(schedule.error());
  ASSERT_EQ(schedule->phases.size(), 2U);

  const Allocation& input = only_home(*schedule, x, 0);
  const Allocation& unread = only_home(*schedule, dead, 0);
  EXPECT_EQ(input.live_from, 0U);
  EXPECT_EQ(input.live_until, 2U);
  EXPECT_EQ(unread.live_from, 0U);
  EXPECT_EQ(unread.live_until, 1U);
  // dead is written while x is still live, so its bytes must stay clear of x's region.
  EXPECT_TRUE(unread.address >= input.address + input.size || unread.address + unread.size <= input.address);
  // Once its phase is over, the unread tensor's bytes are free again.
  EXPECT_EQ(only_home(*schedule, out, 0).address, unread.address);
  expect_live_regions_disjoint(schedule->allocations);
}

TEST(PlanMemory, OutputsLiveToTheEndAndUnproducedTensorsFromTheStart) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 4});
  const TensorId unused = graph.weight("unused", {4, 4});
  const TensorId a = *graph.gelu("a", x);
  const TensorId b = *graph.gelu("b", a);
  const TensorId c = *graph.gelu("c", b);
  graph.mark_output(a);
  graph.mark_output(c);
  const auto schedule = compile(graph, CompilerOptions::default_options());
  ASSERT_TRUE(schedule.has_value()) << error_text(schedule.error());

  struct Expected {
    TensorId tensor;
    std::uint64_t from, until;
  };
  for (const auto& [tensor, from, until] :
       std::vector<Expected>{{x, 0, 1}, {unused, 0, 0}, {a, 0, 3}, {b, 1, 3}, {c, 2, 3}}) {
    const Allocation& home = only_home(*schedule, tensor, 0);
    EXPECT_EQ(home.live_from, from) << tensor.value;
    EXPECT_EQ(home.live_until, until) << tensor.value;
  }
  expect_live_regions_disjoint(schedule->allocations);
}

TEST(PlanMemory, StagesEachTensorOncePerDestinationAndPhase) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 4});
  graph.mark_output(*graph.gelu("y", x));
  // Tensor 1 is y, the GeLU's output. Both tensors live on tiles 0 and 1 with 16-byte alignment.
  std::vector<Layout> layouts{Layout{x, {0, 1}, Sharding::Rows, 16}, Layout{TensorId{1}, {0, 1}, Sharding::Rows, 16}};
  // Tile 2 receives x twice, from tiles 0 and 1. Tile 3 receives only 20 of x's bytes.
  const std::vector<Phase> phases{
      Phase{Phase::Exchange{{Transfer{0, 2, x, 32}, Transfer{1, 2, x, 32}, Transfer{0, 3, x, 20}}}},
      Phase{Phase::Compute{OpId{0}, {}}},
  };
  const auto allocations = plan_memory(graph, layouts, phases, CompilerOptions::default_options());
  ASSERT_TRUE(allocations.has_value()) << error_text(allocations.error());
  const AllocationKind staging{AllocationKind::ExchangeStaging{0}};
  // Tile 2 gets a single receive buffer. Tile 3's buffer is 32 bytes, not the 20 that its transfer
  // sends. y's home is placed 32 bytes after x's and is live from its compute phase, 1.
  const std::vector<Allocation> expected{
      {x, 0, 0x58000, 32, 0, 2, kHome},           {x, 1, 0x58000, 32, 0, 2, kHome},
      {TensorId{1}, 0, 0x58020, 32, 1, 2, kHome}, {TensorId{1}, 1, 0x58020, 32, 1, 2, kHome},
      {x, 2, 0x50000, 32, 0, 1, staging},         {x, 3, 0x50000, 32, 0, 1, staging},
  };
  EXPECT_EQ(*allocations, expected);
}

TEST(PlanMemory, RejectsInputsThatNameMissingEntries) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 4});
  graph.mark_output(*graph.gelu("y", x));
  const std::vector<Layout> layouts{Layout{x, {0}, Sharding::Rows, 16}, Layout{TensorId{1}, {0}, Sharding::Rows, 16}};
  const std::vector<Phase> compute{Phase{Phase::Compute{OpId{0}, {}}}};
  const auto options = CompilerOptions::default_options();

  // Each call breaks one input and expects its own error. first(1) drops tensor 1's layout, OpId 4
  // names no op, tensor 9 does not exist, output 5 is not a tensor, and op y reads tensor 7.
  EXPECT_EQ(plan_memory(graph, std::span(layouts).first(1), compute, options),
            std::unexpected(CompileError::graph("missing layout for tensor 1")));
  EXPECT_EQ(plan_memory(graph, layouts, std::vector<Phase>{Phase{Phase::Compute{OpId{4}, {}}}}, options),
            std::unexpected(CompileError::graph("phase 0 computes an unknown operation")));
  EXPECT_EQ(plan_memory(graph, layouts, std::vector<Phase>{Phase{Phase::Exchange{{Transfer{0, 1, TensorId{9}, 4}}}}},
                        options),
            std::unexpected(CompileError::graph("phase 0 transfers an unknown tensor 9")));
  Graph stray_output = graph;
  stray_output.outputs.push_back(TensorId{5});
  EXPECT_EQ(plan_memory(stray_output, layouts, compute, options),
            std::unexpected(CompileError::graph("invalid output tensor 5")));
  Graph stray_input = graph;
  stray_input.ops[0].inputs = {TensorId{7}};
  EXPECT_EQ(plan_memory(stray_input, layouts, compute, options), std::unexpected(CompileError::graph("invalid op y")));
  std::vector<Layout> unaligned = layouts;
  unaligned[0].alignment = 0;
  EXPECT_EQ(plan_memory(graph, unaligned, compute, options),
            std::unexpected(CompileError::memory("invalid alignment")));
}

TEST(PlanMemory, ReportsFullArenasWithTheRegionsLabel) {
  const Graph graph = *encoder_graph(EncoderConfig::default_config());
  CompilerOptions small_data = CompilerOptions::default_options();
  // The data arena is only 0x100 bytes, so the first 1024-byte region, the input, cannot be
  // placed.
  small_data.data_arenas = {{0x58000, 0x58100}};
  EXPECT_EQ(compile(graph, small_data),
            std::unexpected(CompileError::memory("tile 0 has no arena for 1024 bytes allocating input")));
  CompilerOptions small_window = CompilerOptions::default_options();
  // The receive window is cut to 0x100 bytes, so the first 1024-byte staging region fails instead.
  // The error carries that region's label.
  small_window.exchange_limit = 0x50100;
  EXPECT_EQ(compile(graph, small_window),
            std::unexpected(
                CompileError::memory("tile 4 has no arena for 1024 bytes allocating tensor 13 exchange staging")));
}

TEST(AllocationIndex, FindsHomeAndStagingAddresses) {
  const std::vector<Allocation> allocations{
      {TensorId{2}, 5, 0x58000, 64, 0, 9, kHome},
      {TensorId{2}, 5, 0x50000, 64, 4, 5, AllocationKind{AllocationKind::ExchangeStaging{4}}},
      {TensorId{2}, 6, 0x50040, 64, 4, 5, AllocationKind{AllocationKind::ExchangeStaging{4}}},
      {TensorId{3}, 5, 0x58040, 64, 0, 9, kHome},
  };
  const AllocationIndex index(allocations);
  // at returns pointers into the vector in its order, home before staging here.
  const auto on_five = index.at(TensorId{2}, 5);
  ASSERT_EQ(on_five.size(), 2U);
  EXPECT_EQ(on_five[0], &allocations[0]);
  EXPECT_EQ(on_five[1], &allocations[1]);
  EXPECT_TRUE(index.at(TensorId{3}, 6).empty());

  EXPECT_EQ(index.home_address(TensorId{2}, 5), 0x58000U);
  // The tile-5 buffer of tensor 2 belongs to exchange phase 4. It is returned for phase 5 only,
  // and both phases 4 and 6 resolve to the home copy.
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 5, 5), 0x50000U);
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 5, 6), 0x58000U);
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 5, 4), 0x58000U);
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 6, 5), 0x50040U);
  // Tile 6 has a buffer but no home copy, so outside phase 5 there is nothing to resolve.
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 6, 6),
            std::unexpected(CompileError::memory("missing home allocation for tensor 2 on tile 6")));
  EXPECT_EQ(index.home_address(TensorId{8}, 0),
            std::unexpected(CompileError::memory("missing home allocation for tensor 8 on tile 0")));
}

TEST(AllocationIndex, ResolvesTheEncodersStagedOperand) {
  const auto schedule = compile(*encoder_graph(EncoderConfig::default_config()), CompilerOptions::default_options());
  ASSERT_TRUE(schedule.has_value());
  ASSERT_TRUE(schedule->phases[7].is_exchange());
  const AllocationIndex index(schedule->allocations);
  const TensorId softmax{13};  // home on tiles 0..3, staged on tiles 4..7 for phase 8
  // Tile 5 holds only a staged copy, which phase 8 reads. Phase 9 falls back to a home copy that
  // tile 5 lacks.
  EXPECT_EQ(index.compute_input_address(softmax, 5, 8), 0x50000U);
  EXPECT_EQ(index.compute_input_address(softmax, 5, 9),
            std::unexpected(CompileError::memory("missing home allocation for tensor 13 on tile 5")));
  const auto home = index.home_address(softmax, 1);
  ASSERT_TRUE(home.has_value());
  EXPECT_GE(*home, 0x58000U);
  // Tile 1 holds a home copy and no buffer, so phase 8 reads that home address.
  EXPECT_EQ(index.compute_input_address(softmax, 1, 8), *home);
}

}  // namespace
}  // namespace vorn_compiler
