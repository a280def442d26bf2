/*
 * These tests cover the blocked GEMM planner. Each one starts from a BlockedGemmConfig, usually
 * the 128 x 128 x 128 F32 worked example with one field changed, and runs plan_blocked_gemm. They
 * check the first validation error it reports, or the plan: block placements, alternating exchange
 * and compute phases, kernel commands and allocations. Some tests also lower the schedule on the
 * tarsk topology and read resolved addresses from individual tile programs through compute_step.
 * plan_of turns a planning error into a test failure and an empty plan, so later checks fail
 * instead of dereferencing nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tile_program_lookup.hpp"
#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_compiler {
namespace {

// Allocations live until this value stay for the rest of the program.
constexpr std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();

// The worked 128 x 128 x 128 F32 product over the full board.
BlockedGemmConfig square_128() {
  // The fields, in the order the error messages below name them, are rows, inner dimension,
  // columns, block dimension, inner block dimension, row block dimension, tile count, data base,
  // data limit and element type. This gives 2 x 4 left blocks, 4 x 2 right blocks and 2 x 2 output
  // blocks.
  return BlockedGemmConfig{128, 128, 128, 64, 32, 64, 1472, 0xa0000, 0xe8000, GemmDataType::F32};
}

BlockedGemmPlan plan_of(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  if (!plan) ADD_FAILURE() << fmt::format("{}", plan.error());
  return plan ? *plan : BlockedGemmPlan{};
}

// The returned pointers point into the schedule, so it must outlive them.
std::vector<const Phase::Compute*> compute_phases(const Schedule& schedule) {
  std::vector<const Phase::Compute*> phases;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) phases.push_back(compute);
  }
  return phases;
}

struct ErrorCase {
  const char* name;
  // Applied to a fresh copy of the worked example.
  std::function<void(BlockedGemmConfig&)> change;
  CompileError expected;
};

TEST(BlockedGemm, RejectsInvalidConfigurationsWithTheFirstFailingRule) {
  using E = CompileError;
  // Shared by the three placement failures that report no detail.
  const E no_fit = E::memory("GEMM operands do not fit their required VORN21 memory elements");
  // A field error is a graph error carrying both the message and the offending field name.
  const auto field = [](const char* name, const char* message) { return E(E::Value(E::Graph{message, name})); };
  // The preconditions, one message each, in the order a user fixes them.
  const ErrorCase cases[] = {
      {"zero rows", [](auto& c) { c.rows = 0; }, field("rows", "rows must be at least 1")},
      {"zero rows and a zero row block",
       [](auto& c) {
         c.rows = 0;
         // Both fields are invalid, but only rows is reported, so rows is checked before
         // row_block_dimension.
         c.row_block_dimension = 0;
       },
       field("rows", "rows must be at least 1")},
      {"zero inner dimension", [](auto& c) { c.inner_dimension = 0; },
       field("inner_dimension", "inner_dimension must be at least 1")},
      {"zero columns", [](auto& c) { c.columns = 0; }, field("columns", "columns must be at least 1")},
      {"fewer rows than a shard holds", [](auto& c) { c.rows = 11; },
       field("rows", "rows 11 is fewer than 12, the least one row shard holds")},
      {"F32 with 128-wide blocks", [](auto& c) { c.block_dimension = 128; },
       field("block_dimension", "block_dimension must be 64 for f32 (64 or 128 for f16), got 128")},
      {"F16 with 7-wide blocks",
       [](auto& c) {
         c.data_type = GemmDataType::F16;
         c.block_dimension = 7;
       },
       field("block_dimension", "block_dimension must be 64 or 128 for f16, got 7")},
      {"zero inner block", [](auto& c) { c.inner_block_dimension = 0; },
       field("inner_block_dimension",
             "inner_block_dimension must be a positive multiple of 8 for f32 (16 for f16), got 0")},
      {"inner block not a multiple of 8", [](auto& c) { c.inner_block_dimension = 36; },
       field("inner_block_dimension",
             "inner_block_dimension must be a positive multiple of 8 for f32 (16 for f16), got 36")},
      {"F16 inner block not a multiple of 16",
       [](auto& c) {
         c.data_type = GemmDataType::F16;
         c.inner_block_dimension = 24;
         // 120 is a multiple of 24 (5 inner blocks), so the only rule broken is the F16 multiple
         // of 16.
         c.inner_dimension = 120;
       },
       field("inner_block_dimension", "inner_block_dimension must be a positive multiple of 16 for f16, got 24")},
      {"columns not a multiple of the block", [](auto& c) { c.columns = 96; },
       field("columns", "columns 96 is not a multiple of block_dimension 64")},
      {"inner dimension not a multiple of the inner block", [](auto& c) { c.inner_dimension = 120; },
       field("inner_dimension", "inner_dimension 120 is not a multiple of inner_block_dimension 32")},
      {"zero tiles", [](auto& c) { c.tile_count = 0; }, field("tile_count", "tile_count must be at least 1")},
      {"more tiles than the board", [](auto& c) { c.tile_count = 2000; },
       field("tile_count", "tile_count 2000 exceeds the board's 1472 tiles")},
      {"unaligned data base", [](auto& c) { c.data_base = 0xa0010; },
       field("data_base", "data_base 0xa0010 is not a multiple of 32")},
      {"empty data window", [](auto& c) { c.data_limit = c.data_base; },
       field("data_base", "data_base 0xa0000 must lie below data_limit 0xa0000")},
      {"data window past the end of SRAM", [](auto& c) { c.data_limit = 0xe8020; },
       field("data_limit", "data_limit 0xe8020 passes the end of tile SRAM at 0xe8000")},
      {"data window far past the end of SRAM",
       [](auto& c) {
         c.data_base = 0xffffe000;
         // The base is aligned and lies below the limit, so the check reached is the SRAM end,
         // even near the top of the 32-bit range.
         c.data_limit = 0xffffffff;
       },
       field("data_limit", "data_limit 0xffffffff passes the end of tile SRAM at 0xe8000")},
      {"zero row block", [](auto& c) { c.row_block_dimension = 0; },
       field("row_block_dimension", "row_block_dimension must be at least 1")},
      {"shards of 10 rows",
       [](auto& c) {
         c.rows = 60;
         // 60 rows need ceil(60 / 11) = 6 shards. Balanced, that is 10 rows each, below the least
         // of 12.
         c.row_block_dimension = 11;
       },
       field("row_block_dimension",
             "row_block_dimension 11 cuts rows 60 into 6 shards of as few as 10 rows, fewer than 12")},
      // What only the placement finds.
      {"F16 right block of 32768 bytes",
       [](auto& c) {
         c.data_type = GemmDataType::F16;
         c.block_dimension = 128;
         // An F16 block of 128 x 128 elements is 128 * 128 * 2 = 32768 bytes.
         c.inner_block_dimension = 128;
       },
       E::graph("32768-byte GEMM blocks exceed one exchange transfer")},
      {"resident need crosses the accumulator",
       [](auto& c) {
         c.data_base = 0x7e000;
         // This window spans 0x80000, where the accumulators sit, while the accepted boundary
         // below keeps the data ending under 0x80000.
         c.data_limit = 0x90000;
       },
       no_fit},
      {"resident need beyond the window", [](auto& c) { c.data_limit = 0xa3000; }, no_fit},
      {"accumulator beyond interleaved memory",
       [](auto& c) {
         c.data_type = GemmDataType::F16;
         c.block_dimension = 128;
         c.rows = 129;
         // One shard of 129 rows, one more than the 128-row accumulator accepted below.
         c.row_block_dimension = 129;
       },
       no_fit},
      {"one byte short of tile 1's blocks", [](auto& c) { c.data_limit = 0xa5fff; },
       E::memory("GEMM resident data exhausts tile 1: 0xa6000 exceeds 0xa5fff")},
      {"resident data reaching into the exchange window", [](auto& c) { c.data_base = 0x4f000; },
       E::memory("GEMM resident data of tile 0 at 0x4f000..0x51000 overlaps the exchange window 0x50000..0x58000")},
      {"F32 left blocks of 128 x 64 elements: the right block is staged past the window",
       [](auto& c) {
         c.row_block_dimension = 128;
         // An F32 left block of 128 x 64 elements is 0x8000 bytes. The right block, 64 x 64 x 4 =
         // 0x4000 bytes, is staged behind it at 0x58000 and so ends at 0x5c000.
         c.inner_block_dimension = 64;
       },
       E::memory(
           "GEMM right block (0, 0) staged at 0x58000..0x5c000 passes the end of the exchange window at 0x58000")},
      {"F32 left blocks of 128 x 40 elements",
       [](auto& c) {
         c.inner_dimension = 160;
         c.row_block_dimension = 128;
         // 128 x 40 x 4 = 20480 bytes. 160 is 4 x 40 and 40 is a multiple of 8, so only the
         // transfer size fails.
         c.inner_block_dimension = 40;
       },
       E::graph("GEMM left block (0, 0) of 20480 bytes exceeds one exchange transfer of 16592 bytes")},
      {"two tiles cannot hold a 1024-wide product",
       [](auto& c) {
         c.inner_dimension = 1024;
         c.columns = 1024;
         // Two tiles must hold all resident blocks of a 1024-wide product, and tile 0 overflows
         // SRAM.
         c.tile_count = 2;
       },
       E::memory("GEMM resident data exhausts tile 0: 0x320000 exceeds 0xe8000")},
  };
  for (const ErrorCase& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    BlockedGemmConfig config = square_128();
    c.change(config);
    const auto plan = plan_blocked_gemm(config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.expected) << fmt::format("{}", plan.error());
  }
}

TEST(BlockedGemm, AcceptsTheBoundaryConfigurations) {
  const std::function<void(BlockedGemmConfig&)> changes[] = {
      [](auto& c) { c.data_base = 0x58000, c.data_limit = 0x90000; },  // resident need ends below 0x80000
      [](auto& c) { c.data_type = GemmDataType::F16, c.block_dimension = 128; },
      [](auto& c) { c.data_limit = 0xa6000; },       // tile 1 holds a left and an output block: exactly full
      [](auto& c) { c.row_block_dimension = 128; },  // a 0x8000-byte accumulator
  };
  for (const auto& change : changes) {
    BlockedGemmConfig config = square_128();
    change(config);
    const auto plan = plan_blocked_gemm(config);
    EXPECT_TRUE(plan.has_value()) << fmt::format("{}: {}", config, plan.error());
  }
}

// 100 rows in shards of at most 13 need ceil(100 / 13) = 8 shards. 100 = 8 x 12 + 4, so the first
// four shards take 13 rows and the rest 12, giving starts 0, 13, 26, 39, 52, 64, 76, 88.
TEST(BlockedGemm, BalancesOneHundredRowsIntoEightShards) {
  const BlockedGemmPlan plan =
      plan_of(BlockedGemmConfig{100, 32, 64, 64, 32, 13, 1472, 0xa0000, 0xe8000, GemmDataType::F32});
  std::vector<std::uint16_t> starts, rows;
  for (const BlockPlacement& block : plan.output) {
    starts.push_back(block.row_start);
    rows.push_back(block.rows);
  }
  EXPECT_EQ(starts, (std::vector<std::uint16_t>{0, 13, 26, 39, 52, 64, 76, 88}));
  EXPECT_EQ(rows, (std::vector<std::uint16_t>{13, 13, 13, 13, 12, 12, 12, 12}));
  // The right staging sits behind the largest left block: 13 rows x 32 x 4.
  bool right_staged = false;
  for (const Allocation& allocation : plan.schedule.allocations) {
    // Right-block tensors are recognised by ids between the first and last right placement.
    if (allocation.kind.staging() != nullptr && allocation.tensor.value >= plan.right.front().tensor.value &&
        allocation.tensor.value <= plan.right.back().tensor.value) {
      // The exchange window starts at 0x50000, and the largest left block takes 13 * 32 * 4 = 1664
      // bytes.
      EXPECT_EQ(allocation.address, 0x50000U + 13 * 32 * 4);
      right_staged = true;
    }
  }
  EXPECT_TRUE(right_staged);
  // Kernels name the shard size class.
  const auto computes = compute_phases(plan.schedule);
  ASSERT_FALSE(computes.empty());
  // The first and eighth commands get different init kernels, by row size class.
  EXPECT_EQ(computes[0]->commands[0].specialization.operation, "gemm_f32_init_large_rows");
  EXPECT_EQ(computes[0]->commands[7].specialization.operation, "gemm_f32_init_small_rows");
}

TEST(BlockedGemm, PlacesTheWorkedExampleBlocks) {
  const BlockedGemmPlan plan = plan_of(square_128());
  ASSERT_EQ(plan.left.size(), 8U);
  ASSERT_EQ(plan.right.size(), 8U);
  ASSERT_EQ(plan.output.size(), 4U);
  for (std::uint16_t i = 0; i < 8; ++i) {
    // Left block i sits on tile i at 0xa0000, in block row i / 4 and inner block i % 4, with 64
    // rows and 32 columns. Its tensor id equals i.
    EXPECT_EQ(plan.left[i], (BlockPlacement{TensorId{i}, i, 0xa0000, static_cast<std::uint16_t>(i / 4),
                                            static_cast<std::uint16_t>(i % 4), static_cast<std::uint16_t>(i / 4 * 64),
                                            64, static_cast<std::uint16_t>(i % 4 * 32), 32}));
    // Right block i takes tensor 8 + i on tile 8 + i, in inner block i / 2 and column block i % 2,
    // with 32 rows and 64 columns.
    EXPECT_EQ(plan.right[i],
              (BlockPlacement{TensorId{8U + i}, static_cast<std::uint16_t>(8 + i), 0xa0000,
                              static_cast<std::uint16_t>(i / 2), static_cast<std::uint16_t>(i % 2),
                              static_cast<std::uint16_t>(i / 2 * 32), 32, static_cast<std::uint16_t>(i % 2 * 64), 64}));
  }
  for (std::uint16_t i = 0; i < 4; ++i) {
    // Output blocks are homed on tiles 1..4, behind their 0x2000-byte (64 x 32 x 4) left block at
    // 0xa0000, with tensors 16..19.
    EXPECT_EQ(plan.output[i],
              (BlockPlacement{TensorId{16U + i}, static_cast<std::uint16_t>(i + 1), 0xa2000,
                              static_cast<std::uint16_t>(i / 2), static_cast<std::uint16_t>(i % 2),
                              static_cast<std::uint16_t>(i / 2 * 64), 64, static_cast<std::uint16_t>(i % 2 * 64), 64}));
  }
  // Resident allocations first, in placement order, live for the whole program.
  const auto& allocations = plan.schedule.allocations;
  ASSERT_GE(allocations.size(), 20U);
  // Output block 0 is 64 x 64 x 4 = 16384 bytes and is live from phase 0 to forever.
  EXPECT_EQ(allocations[16],
            (Allocation{TensorId{16}, 1, 0xa2000, 16384, 0, forever, AllocationKind{AllocationKind::Home{}}}));
  EXPECT_EQ(plan.schedule.tile_count, 1472);
  // The planner leaves layouts and peak SRAM empty.
  EXPECT_TRUE(plan.schedule.layouts.empty());
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
}

TEST(BlockedGemm, SchedulesTheWorkedExampleRounds) {
  const BlockedGemmPlan plan = plan_of(square_128());
  const auto& phases = plan.schedule.phases;
  // Four rounds of exchange then compute (one per inner block), followed by the evacuation
  // exchange and the copy compute.
  ASSERT_EQ(phases.size(), 10U);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(phases[i].is_exchange(), i % 2 == 0) << i;
    if (const auto* compute = phases[i].compute()) {
      // Each compute phase's op id equals its phase index.
      EXPECT_EQ(compute->op, OpId{i});
    }
  }
  const std::size_t expected_transfers[] = {7, 7, 8, 8};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& transfers = phases[2 * k].exchange()->transfers;
    EXPECT_EQ(transfers.size(), expected_transfers[k]) << k;
    // Every round moves only whole left or right blocks, each 64 x 32 x 4 = 8192 bytes.
    for (const Transfer& transfer : transfers) EXPECT_EQ(transfer.bytes, 8192U);
    for (const KernelCommand& command : phases[2 * k + 1].compute()->commands) {
      EXPECT_EQ(command.specialization.operation,
                k == 0 ? "gemm_f32_init_small_rows" : "gemm_f32_accumulate_small_rows");
    }
  }
  // Tile 0 already owns left block (0, 0): round 0 sends it nothing from the left.
  EXPECT_EQ(phases[0].exchange()->transfers.front(), (Transfer{8, 0, TensorId{8}, 8192}));

  // Round 1 on tile 3 computes block (1, 1) from left (1, 1) and right (1, 1).
  const KernelCommand& matrix = phases[3].compute()->commands[3];
  const KernelCommand expected_matrix{
      3,
      TensorId{23},
      {TensorId{5}, TensorId{11}},
      {},
      SpecializationKey{"gemm_f32_accumulate_small_rows", {64, 32, 64}, 6, "inner-block-1", 32},
      {{"label", "GEMM block (1, 1) inner block 1"},
       {"wave", "0"},
       {"output_block_row", "1"},
       {"output_block_column", "1"},
       {"inner_block", "1"},
       {"row_start", "64"},
       {"rows", "64"},
       {"output_bytes", "16384"},
       {"block_dimension", "64"},
       {"inner_block_dimension", "32"}}};
  EXPECT_EQ(matrix, expected_matrix);

  // Evacuation: one 16384-byte chunk per block to the tile after it.
  const auto& evacuation = phases[8].exchange()->transfers;
  ASSERT_EQ(evacuation.size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(evacuation[i], (Transfer{i, static_cast<std::uint16_t>(i + 1), TensorId{24U + 2 * i}, 16384}));
  }
  const auto& copies = phases[9].compute()->commands;
  ASSERT_EQ(copies.size(), 4U);
  // Block (1, 0) is output index 2. Its copy runs on tile 3, its home, and reads chunk tensor 28
  // for both inputs. 2048 words of 8 bytes make its 16384 bytes.
  const KernelCommand expected_copy{3,
                                    TensorId{28},
                                    {TensorId{28}, TensorId{28}},
                                    {2048, 341, 2},
                                    SpecializationKey{"copy_u64", {2048}, 6, "output-wave-0-rows-0..64", 8},
                                    {{"label", "store GEMM block (1, 0) rows 0..64"},
                                     {"wave", "0"},
                                     {"output_block_row", "1"},
                                     {"output_block_column", "0"},
                                     {"row_start", "64"},
                                     {"rows", "64"},
                                     {"bytes", "16384"}}};
  EXPECT_EQ(copies[2], expected_copy);
  // Each copy runs on the tile that receives its chunk.
  for (std::uint16_t i = 0; i < 4; ++i) EXPECT_EQ(copies[i].tile, i + 1);
}

TEST(BlockedGemm, RecordsAccumulatorStagingAndChunkAllocations) {
  const BlockedGemmPlan plan = plan_of(square_128());
  const auto& allocations = plan.schedule.allocations;
  const AllocationKind home{AllocationKind::Home{}};
  // 20 resident, 4 accumulators, 30 staging buffers, 3 per evacuation chunk.
  ASSERT_EQ(allocations.size(), 20U + 4 + 30 + 12);
  // Accumulator 20 stays at 0x80000 on tile 0 from phase 0 through phase 9.
  EXPECT_EQ(allocations[20], (Allocation{TensorId{20}, 0, 0x80000, 16384, 0, 9, home}));
  EXPECT_EQ(allocations[24],
            (Allocation{TensorId{8}, 0, 0x52000, 8192, 0, 1, AllocationKind{AllocationKind::ExchangeStaging{0}}}));
  // A chunk has three allocations: the source at the accumulator address for phase 8 only, the
  // staging buffer on tile 1 for phases 8..9, then the home block from phase 9 on.
  EXPECT_EQ(allocations[54], (Allocation{TensorId{24}, 0, 0x80000, 16384, 8, 8, home}));
  EXPECT_EQ(allocations[55],
            (Allocation{TensorId{24}, 1, 0x50000, 16384, 8, 9, AllocationKind{AllocationKind::ExchangeStaging{8}}}));
  EXPECT_EQ(allocations[56], (Allocation{TensorId{24}, 1, 0xa2000, 16384, 9, forever, home}));
}

TEST(BlockedGemm, EvacuatesA128RowBlockInTwoChunks) {
  const BlockedGemmPlan plan =
      plan_of(BlockedGemmConfig{128, 32, 64, 64, 32, 128, 4, 0xa0000, 0xe8000, GemmDataType::F32});
  ASSERT_EQ(plan.output.size(), 1U);
  const BlockPlacement& block = plan.output.front();
  // Tensors 0..3 are taken, so the chunks are tensors 4 and 5.
  const std::uint64_t base = 1 + 1 + 1 + 1;  // left, right, output, accumulator
  const auto& phases = plan.schedule.phases;
  ASSERT_EQ(phases.size(), 4U);
  EXPECT_EQ(phases[2].exchange()->transfers,
            (std::vector<Transfer>{{0, 1, TensorId{base}, 16384}, {0, 1, TensorId{base + 1}, 16384}}));
  const auto& copies = phases[3].compute()->commands;
  ASSERT_EQ(copies.size(), 2U);
  EXPECT_EQ(copies[0].specialization.role, "output-wave-0-rows-0..64");
  EXPECT_EQ(copies[1].specialization.role, "output-wave-0-rows-64..128");
  EXPECT_EQ(copies[1].metadata.at("row_start"), "64");
  EXPECT_EQ(copies[0].tile, block.tile);
  EXPECT_EQ(copies[1].tile, block.tile);
  EXPECT_EQ(phases[1].compute()->commands[0].specialization.operation, "gemm_f32_init_small_rows");

  const auto& allocations = plan.schedule.allocations;
  ASSERT_GE(allocations.size(), 6U);
  // The last six allocations are the three per chunk for the two chunks.
  const std::vector<Allocation> chunks(allocations.end() - 6, allocations.end());
  const AllocationKind home{AllocationKind::Home{}};
  const AllocationKind staging{AllocationKind::ExchangeStaging{2}};
  // The second chunk is read from 0x84000 (0x80000 + 16384), staged at 0x54000 and homed 16384
  // bytes past the block address.
  EXPECT_EQ(chunks, (std::vector<Allocation>{
                        {TensorId{base}, 0, 0x80000, 16384, 2, 2, home},
                        {TensorId{base}, 1, 0x50000, 16384, 2, 3, staging},
                        {TensorId{base}, 1, block.address, 16384, 3, forever, home},
                        {TensorId{base + 1}, 0, 0x84000, 16384, 2, 2, home},
                        {TensorId{base + 1}, 1, 0x54000, 16384, 2, 3, staging},
                        {TensorId{base + 1}, 1, block.address + 16384, 16384, 3, forever, home},
                    }));
}

TEST(BlockedGemm, ComputesLaterWavesFromTileZeroAgain) {
  BlockedGemmConfig config = square_128();
  config.tile_count = 3;
  // Three tiles hold the four output blocks in two waves of 10 phases each.
  const BlockedGemmPlan plan = plan_of(config);
  const auto& phases = plan.schedule.phases;
  ASSERT_EQ(phases.size(), 20U);
  // Wave 1 holds output index 3 alone, computed on tile 0, homed on tile 1.
  const auto& second_round = phases[11].compute()->commands;
  ASSERT_EQ(second_round.size(), 1U);
  EXPECT_EQ(second_round[0].tile, 0);
  EXPECT_EQ(second_round[0].output, TensorId{20 + 3});
  EXPECT_EQ(second_round[0].metadata.at("wave"), "1");
  // Wave 1's evacuation sends chunk tensor 24 + 2 * 3 = 30 from tile 0 to tile 1.
  EXPECT_EQ(phases[18].exchange()->transfers, (std::vector<Transfer>{{0, 1, TensorId{24 + 6}, 16384}}));
  EXPECT_EQ(phases[19].compute()->commands.at(0).specialization.role, "output-wave-1-rows-0..64");
  bool found = false;
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (allocation.tensor == TensorId{23}) {
      EXPECT_EQ(allocation,
                (Allocation{TensorId{23}, 0, 0x80000, 16384, 10, 19, AllocationKind{AllocationKind::Home{}}}));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(BlockedGemm, OneTileCopiesEachBlockFromItsAccumulatorInPlace) {
  BlockedGemmConfig config = square_128();
  config.tile_count = 1;
  const BlockedGemmPlan plan = plan_of(config);
  for (const BlockPlacement& block : plan.output) EXPECT_EQ(block.tile, 0);
  // Every block is resident on tile 0: neither the rounds nor the evacuation
  // move anything, and the plan lowers.
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      EXPECT_TRUE(exchange->transfers.empty());
    }
  }
  const auto programs = plan.schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  ASSERT_TRUE(programs.has_value()) << fmt::format("{}", programs.error());
  // Each copy reads its block's accumulator and writes the resident block.
  const std::size_t first_copy_phase = 2 * 4 + 1;
  for (std::size_t wave = 0; wave < plan.output.size(); ++wave) {
    const LoweredComputeCommand* copy = compute_step((*programs)[0], first_copy_phase + wave * 10);
    ASSERT_NE(copy, nullptr) << wave;
    // With nothing moved, the copy reads the accumulator directly, for both inputs.
    EXPECT_EQ(copy->input_addresses, (std::vector<std::uint32_t>{0x80000, 0x80000})) << wave;
    EXPECT_EQ(copy->output_address, plan.output[wave].address) << wave;
  }
}

TEST(BlockedGemm, TwoChunkBlockOnOneTileCopiesBothHalvesInPlace) {
  BlockedGemmConfig config = square_128();
  config.tile_count = 1;
  config.columns = 64;
  config.row_block_dimension = 128;  // one 128-row block of 32768 bytes: two chunks
  // 128 / 16 = 8 rounds, and the 128 x 64 x 4 = 32768-byte block needs two 16384-byte chunks.
  config.inner_block_dimension = 16;
  const BlockedGemmPlan plan = plan_of(config);
  const auto programs = plan.schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  ASSERT_TRUE(programs.has_value()) << fmt::format("{}", programs.error());
  // The copy commands run in the final phase.
  const std::uint64_t copy_phase = plan.schedule.phases.size() - 1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
  for (const LoweredTileStep& step : (*programs)[0].steps) {
    if (const auto* compute = step.compute(); compute != nullptr && compute->command->phase == copy_phase) {
      copies.emplace_back(compute->command->input_addresses.front(), compute->command->output_address);
    }
  }
  const std::uint32_t home = plan.output[0].address;
  // The second half is read 0x4000 past the accumulator and written 0x4000 past the home address.
  EXPECT_EQ(copies, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x80000, home}, {0x84000, home + 0x4000}}));
}

// Two plans of the same config must compare equal.
TEST(BlockedGemm, PlanningIsDeterministic) { EXPECT_EQ(plan_of(square_128()), plan_of(square_128())); }

}  // namespace
}  // namespace vorn_compiler

namespace vorn_compiler {
namespace {

TEST(BlockedGemm, WorkedExampleLowersWithResolvedAddresses) {
  const BlockedGemmPlan plan = plan_of(square_128());
  const auto programs = plan.schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  ASSERT_TRUE(programs.has_value()) << fmt::format("{}", programs.error());
  // One program per board tile.
  ASSERT_EQ(programs->size(), 1472U);
  // Round 0 on tile 0: its own left block, the right block staged behind the
  // largest left block, the accumulator in interleaved memory.
  const LoweredComputeCommand* matrix = compute_step((*programs)[0], 1);
  ASSERT_NE(matrix, nullptr);
  EXPECT_EQ(matrix->input_addresses, (std::vector<std::uint32_t>{0xa0000, 0x52000}));
  EXPECT_EQ(matrix->output_address, 0x80000U);
  // The copy on tile 1 reads the received chunk and writes the resident block.
  const LoweredComputeCommand* copy = compute_step((*programs)[1], 9);
  ASSERT_NE(copy, nullptr);
  // The chunk is staged at the start of the exchange window and read for both inputs.
  EXPECT_EQ(copy->input_addresses, (std::vector<std::uint32_t>{0x50000, 0x50000}));
  EXPECT_EQ(copy->output_address, 0xa2000U);
}

}  // namespace
}  // namespace vorn_compiler
