/*
 * Tests the flash-attention planner: its byte-size and allocation helpers, the block heights it
 * picks, where it places each query task and key/value block, the phase schedule it emits and the
 * errors it reports. A plan has one task per query block of each (batch, head) pair, placed on
 * tiles in task order, and spreads the key/value blocks over those tiles. The schedule runs one
 * pass per key block, each an exchange phase followed by four compute phases (query-key product,
 * softmax, probability-value product, merge), then one finalization phase. Most tests plan a
 * config through plan_or_fail and compare fields, allocations and commands with values traced from
 * that config.
 */
#include "vorn_compiler/planners/attention.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tile_program_lookup.hpp"
#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_ir/kernels.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_compiler::attention {
namespace {

using Metadata = TextMap;

// Batch 1, 128 rows, width 1152 over 16 heads, query blocks of 16 rows.
FlashAttentionConfig worked_example() {
  // A key block height of zero lets the planner choose; here it picks 64. That gives two key
  // blocks per head and 2 × 5 + 1 = 11 phases.
  return FlashAttentionConfig{
      .batch_size = 1,
      .sequence_length = 128,
      .hidden_size = 1152,
      .attention_heads = 16,
      .query_block_rows = 16,
      .key_block_rows = 0,
      .tile_count = 1472,
      .data_base = 0xA0000,
      .data_limit = 0xE8000,
  };
}

// One (batch, head) pair on a few tiles, for the pass structure.
FlashAttentionConfig single_head(std::uint16_t sequence_length, std::uint16_t hidden_size,
                                 std::uint16_t query_block_rows, std::uint16_t key_block_rows) {
  // A zero query_block_rows or key_block_rows asks the planner to choose that height.
  return FlashAttentionConfig{
      .batch_size = 1,
      .sequence_length = sequence_length,
      .hidden_size = hidden_size,
      .attention_heads = 1,
      .query_block_rows = query_block_rows,
      .key_block_rows = key_block_rows,
      .tile_count = 64,
      .data_base = 0xA0000,
      .data_limit = 0xE8000,
  };
}

// Records a non-fatal failure and returns an empty plan, so later checks fail on empty fields
// instead of stopping. ASSERT macros only work in functions returning void, so they cannot be used
// here or in a fixture member initializer.
FlashAttentionPlan plan_or_fail(const FlashAttentionConfig& config) {
  auto plan = plan_flash_attention(config);
  if (!plan) {
    ADD_FAILURE() << "planning failed: " << vorn_support::debug(plan.error());
    return {};
  }
  return std::move(*plan);
}

// "ok", or the debug form of the error.
std::string outcome(const Result<FlashAttentionPlan>& result) {
  // Collapses a result into one string, so an expected error can be compared through its whole
  // debug text.
  return result ? std::string("ok") : vorn_support::debug(result.error());
}

// Throws instead of returning null, so a phase of the wrong kind stops the test before anything is
// dereferenced. at() also throws when the index is past the schedule.
const Phase::Compute& compute_phase(const FlashAttentionPlan& plan, std::size_t index) {
  const Phase::Compute* compute = plan.schedule.phases.at(index).compute();
  if (compute == nullptr) throw std::runtime_error("expected a compute phase");
  return *compute;
}

// Same as compute_phase, for exchange phases.
const Phase::Exchange& exchange_phase(const FlashAttentionPlan& plan, std::size_t index) {
  const Phase::Exchange* exchange = plan.schedule.phases.at(index).exchange();
  if (exchange == nullptr) throw std::runtime_error("expected an exchange phase");
  return *exchange;
}

// ---------------------------------------------------------------------------
// Supporting operations

TEST(AttentionSupport, MatrixAndKeyValueBlockBytes) {
  // Two bytes per element: 64 × 80 × 2 = 10240.
  EXPECT_EQ(matrix_storage_bytes(64, 80), 10240U);
  // 96 rows is already a multiple of 16, so 96 × 80 × 2 = 15360. On the next line, 97 rows round
  // up to 112, giving 112 × 80 × 2 = 17920.
  EXPECT_EQ(key_value_block_bytes(96, 80), 15360U);
  EXPECT_EQ(key_value_block_bytes(97, 80), 17920U);
  EXPECT_EQ(key_value_block_bytes(1, 80), 2560U);  // padded to 16 rows
  // One row of a 528-wide block still fills 16 rows: 16 × 528 × 2 = 16896. This is the padded
  // width of the "head padded to 528" error case below.
  EXPECT_EQ(key_value_block_bytes(1, 528), 16896U);
  // Extreme inputs saturate instead of wrapping.
  EXPECT_EQ(matrix_storage_bytes(65535, 65535), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(key_value_block_bytes(65535, 65535), std::numeric_limits<std::uint32_t>::max());
  // 65530 rows round up to 65536, past the uint16 range. The product 65536 × 16 × 2 = 2097152
  // still fits 32 bits, so it comes back exact instead of saturated.
  EXPECT_EQ(key_value_block_bytes(65530, 16), 65536U * 16U * 2U);
}

TEST(AttentionSupport, SelectKeyBlockRows) {
  struct Case {
    std::uint16_t sequence_length;
    std::uint16_t maximum_rows;
    std::uint16_t expected;
  };
  // A sequence shorter than one padded block picks the tallest block of the
  // same padding; the planner then clamps it to the sequence length.
  for (const Case& c : std::vector<Case>{
           {1024, 96, 96}, {128, 96, 64}, {256, 128, 128}, {130, 128, 48}, {200, 96, 80}, {5, 1, 1}, {7, 96, 16}}) {
    // For {128, 96}, 64 splits 128 rows into two equal blocks. For {7, 96}, the 16 is later
    // clamped to 7 by the planner.
    EXPECT_EQ(select_key_block_rows(c.sequence_length, c.maximum_rows), c.expected)
        << c.sequence_length << ", " << c.maximum_rows;
  }
}

// allocate rounds the cursor up to the alignment, returns that address and moves the cursor past
// the size. On overflow it returns a memory error and leaves the cursor unchanged.
TEST(AttentionSupport, AllocateAlignsAndRefusesOverflow) {
  std::uint32_t cursor = 0xA0004;
  // 0xA0004 rounds up to 0xA0008, and 12 bytes move the cursor to 0xA0014.
  EXPECT_EQ(allocate(cursor, 12, 8), Result<std::uint32_t>(0xA0008));
  EXPECT_EQ(cursor, 0xA0014U);
  // A zero-byte request still aligns the cursor: 0xA0014 becomes 0xA0018.
  EXPECT_EQ(allocate(cursor, 0, 8), Result<std::uint32_t>(0xA0018));
  EXPECT_EQ(cursor, 0xA0018U);

  const auto overflow = std::unexpected(CompileError::memory("attention allocation overflow"));
  cursor = 0xFFFFFFF8;
  // 0xFFFFFFF8 + 8 is 2^32, which does not fit a 32-bit cursor, so the request fails.
  EXPECT_EQ(allocate(cursor, 8, 8), Result<std::uint32_t>(overflow));
  EXPECT_EQ(cursor, 0xFFFFFFF8U);
  // Seven bytes end exactly at 0xFFFFFFFF, which is allowed.
  EXPECT_EQ(allocate(cursor, 7, 8), Result<std::uint32_t>(0xFFFFFFF8));
  EXPECT_EQ(cursor, 0xFFFFFFFFU);
  // Aligning the cursor itself overflows.
  EXPECT_EQ(allocate(cursor, 0, 8), Result<std::uint32_t>(overflow));
  EXPECT_EQ(cursor, 0xFFFFFFFFU);
  // A zero alignment is an error even for a one-byte request.
  EXPECT_FALSE(allocate(cursor, 1, 0).has_value());
}

TEST(AttentionSupport, ValidateAcceptsZeroBlockHeights) {
  FlashAttentionConfig config = worked_example();
  config.query_block_rows = 0;
  config.key_block_rows = 0;
  // Zero heights are requests for automatic choice, so validation must let them through.
  EXPECT_TRUE(validate(config).has_value());
}

// ---------------------------------------------------------------------------
// Block sizes, placement and memory

class WorkedExample : public ::testing::Test {
 protected:
  // Each test gets a fresh plan of the same worked example.
  FlashAttentionPlan plan = plan_or_fail(worked_example());
};

TEST_F(WorkedExample, BlockSizes) {
  // 1152 / 16 heads = 72, padded to the next multiple of 16, 80.
  EXPECT_EQ(plan.head_dimension, 72);
  EXPECT_EQ(plan.padded_head_dimension, 80);
  EXPECT_EQ(plan.query_block_rows, 16);
  // The automatic key block height is 64 and its columns match, so 128 rows give two blocks per
  // head.
  EXPECT_EQ(plan.key_block_rows, 64);
  EXPECT_EQ(plan.key_block_columns, 64);
  // 8 query blocks × 16 heads = 128 tasks, one tile each.
  EXPECT_EQ(plan.tasks.size(), 128U);
  EXPECT_EQ(plan.key_values.size(), 32U);  // 2 key blocks per head
  // Two passes of five phases, plus finalization.
  EXPECT_EQ(plan.schedule.phases.size(), 11U);
  EXPECT_EQ(plan.schedule.tile_count, 1472);
  // The plan records no tensor layouts; placement lives in tasks, key_values and allocations.
  EXPECT_TRUE(plan.schedule.layouts.empty());
  // The largest key block for this width is 96 rows.
  FlashAttentionConfig config = worked_example();
  // 96 is accepted here while 97 is refused in ErrorMessages, so 96 is the ceiling for head
  // dimension 72.
  config.key_block_rows = 96;
  EXPECT_TRUE(plan_flash_attention(config).has_value());
}

TEST_F(WorkedExample, TaskAddressesAndTensors) {
  // Task 0's data is packed upward from data_base. The query starts at 0xA0000. Adding its 2560
  // bytes (16 × 80 × 2) gives the accumulator at 0xA0A00, adding 4736 gives the weights at
  // 0xA1C80, and adding 2176 gives the output at 0xA2500. The score block sits apart at 0x80000 in
  // interleaved SRAM.
  const AttentionTaskPlacement expected{
      .batch = 0,
      .head = 0,
      .query_row_start = 0,
      .query_rows = 16,
      .tile = 0,
      .query = TensorId{0},
      .accumulator = TensorId{1},
      .scores = TensorId{2},
      .weights = TensorId{3},
      .output = TensorId{4},
      .query_address = 0xA0000,
      .accumulator_address = 0xA0A00,
      .scores_address = 0x80000,
      .weights_address = 0xA1C80,
      .output_address = 0xA2500,
  };
  EXPECT_EQ(plan.tasks.at(0), expected);
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    const AttentionTaskPlacement& task = plan.tasks[i];
    // Task i runs on tile i. With eight tasks per head, its head is i / 8 and its rows start at (i
    // % 8) × 16.
    EXPECT_EQ(task.tile, i);
    EXPECT_EQ(task.head, i / 8);
    EXPECT_EQ(task.query_row_start, (i % 8) * 16);
    EXPECT_EQ(task.scores_address, 0x80000U);
    // Each task owns five consecutive tensor ids, with the query first.
    EXPECT_EQ(task.query.value, i * 5);
    EXPECT_EQ(task.output_address, 0xA2500U);
  }
}

// Each head's two key blocks go to the first two of its eight tiles: head 0 to tiles 0 and 1, head
// 1 to tiles 8 and 9.
TEST_F(WorkedExample, KeyValueBlocksGoRoundRobinOverTheHeadsTiles) {
  const std::vector<std::uint16_t> owners{0, 1, 8, 9};
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const AttentionKeyValuePlacement& kv = plan.key_values.at(i);
    EXPECT_EQ(kv.tile, owners[i]);
    EXPECT_EQ(kv.head, i / 2);
    EXPECT_EQ(kv.key_row_start, (i % 2) * 64);
    EXPECT_EQ(kv.key_rows, 64);
    // Key and value follow the task's output. 0xA2500 + 2304 (16 × 72 × 2) = 0xA2E00, then + 10240
    // (64 × 80 × 2) = 0xA5600.
    EXPECT_EQ(kv.key_address, 0xA2E00U);
    EXPECT_EQ(kv.value_address, 0xA5600U);
    EXPECT_EQ(kv.matrix_size, 10240U);
  }
  // Key/value tensors follow the 640 task tensors.
  EXPECT_EQ(plan.key_values.at(0).key_tensor, TensorId{640});
  EXPECT_EQ(plan.key_values.at(0).value_tensor, TensorId{641});
  EXPECT_EQ(plan.key_values.back().value_tensor, TensorId{703});
}

TEST_F(WorkedExample, PeakSramCountsTheDataWindowOnly) {
  ASSERT_EQ(plan.schedule.peak_sram.size(), 128U);
  for (const auto& [tile, peak] : plan.schedule.peak_sram) {
    // Owner tiles end at 0xA5600 + 10240 = 0xA7E00, which is 0x7E00 = 32256 bytes above the base.
    // Other tiles stop at 0xA2E00, which is 11776 bytes. The score block at 0x80000 lies outside
    // the window and is not counted.
    const bool owner = tile % 8 < 2;
    EXPECT_EQ(peak, owner ? 32256U : 11776U) << "tile " << tile;
  }
  // Only the 128 task tiles have entries.
  EXPECT_EQ(plan.schedule.peak_sram.count(128), 0U);
}

TEST_F(WorkedExample, HomeAllocations) {
  const std::vector<Allocation>& allocations = plan.schedule.allocations;
  // Arguments are tensor, tile, address, size, live_from and live_until. Everything lives through
  // the whole 11-phase schedule except the output, which starts at finalization phase 10. The
  // accumulator's 4736 bytes are 16 × 72 × 4 for FP32 values plus 16 × 8. The weights' 2176 bytes
  // are 16 × 64 × 2 plus 16 × 8.
  const std::vector<Allocation> first_task{
      home(TensorId{0}, 0, 0xA0000, 2560, 0, 11),
      home(TensorId{1}, 0, 0xA0A00, 4736, 0, 11),
      // The score block holds the query-key product's 16 x 64 scores and the
      // probability-value product's 16 x 80 values: the larger, 2560 bytes.
      home(TensorId{2}, 0, 0x80000, 2560, 0, 11),
      home(TensorId{3}, 0, 0xA1C80, 2176, 0, 11),
      home(TensorId{4}, 0, 0xA2500, 2304, 10, 11),
  };
  // Task tensors and key/value homes fill the first 704 entries; staging regions follow.
  ASSERT_GE(allocations.size(), 128U * 5 + 32 * 2);
  EXPECT_EQ(std::vector<Allocation>(allocations.begin(), allocations.begin() + 5), first_task);
  EXPECT_EQ(allocations.at(640), home(TensorId{640}, 0, 0xA2E00, 10240, 0, 11));
  EXPECT_EQ(allocations.at(641), home(TensorId{641}, 0, 0xA5600, 10240, 0, 11));
  // Tensor 643 is head 0's second value block, whose home is tile 1.
  EXPECT_EQ(allocations.at(643), home(TensorId{643}, 1, 0xA5600, 10240, 0, 11));
  for (std::size_t i = 704; i < allocations.size(); ++i) {
    EXPECT_NE(allocations[i].kind.staging(), nullptr) << "allocation " << i;
  }
}

// A KernelCommand lists tile, output, inputs, integer arguments, specialization key and metadata,
// in that order.
TEST_F(WorkedExample, KernelCommandsOfTheFirstTask) {
  const auto task_map = [](const char* label, std::uint16_t key_row_start) {
    return Metadata{{"label", label},
                    {"batch", "0"},
                    {"head", "0"},
                    {"sequence_length", "128"},
                    {"head_dimension", "72"},
                    {"query_row_start", "0"},
                    {"query_rows", "16"},
                    {"key_row_start", std::to_string(key_row_start)},
                    {"key_rows", "64"},
                    {"causal", "false"}};
  };
  // Builds a specialization key whose two numeric fields are the same for every attention command
  // checked here.
  const auto key = [](std::string operation, std::vector<std::uint64_t> shape, std::string role) {
    return SpecializationKey{std::move(operation), std::move(shape), 6, std::move(role), 8};
  };
  const TensorId query{0}, accumulator{1}, scores{2}, weights{3}, output{4};
  // Head 0's block tensors are 640..643 in block order, so block 1 is key 642 and value 643. The
  // query-key shape is {query rows, padded head dimension, key columns}: {16, 80, 64}.
  const TensorId key1{642}, value1{643};  // head 0, key block 1

  // Pass 1 (key block 1 of head 0, owned by tile 1).
  EXPECT_EQ(compute_phase(plan, 6).commands.at(0),
            (KernelCommand{
                0,
                scores,
                {query, key1},
                {},
                key("gemm_f16_init_large_rows", {16, 80, 64}, "attention-qk-batch-0-head-0-queries-0-16-keys-64-128"),
                Metadata{{"label", "FlashAttention QK AMP"},
                         {"batch", "0"},
                         {"head", "0"},
                         {"query_rows", "16"},
                         {"key_rows", "64"}}}));
  // Softmax takes the scores as both inputs and writes probabilities into weights. Its metadata is
  // the full task map, with key_row_start 64.
  EXPECT_EQ(compute_phase(plan, 7).commands.at(0),
            (KernelCommand{0,
                           weights,
                           {scores, scores},
                           {},
                           key("attention_softmax_large_query_large_key_f16", {16, 64},
                               "attention-softmax-batch-0-head-0-queries-0-16-keys-64-128"),
                           task_map("FlashAttention block softmax", 64)}));
  // The probability-value product writes its {16, 64, 80} result back into the score block,
  // reusing it.
  EXPECT_EQ(compute_phase(plan, 8).commands.at(0),
            (KernelCommand{0,
                           scores,
                           {weights, value1},
                           {},
                           key("attention_pv_init_large_rows", {16, 64, 80}, "attention-pv-batch-0-head-0"),
                           task_map("FlashAttention PV AMP", 64)}));
  // The last key block's merge uses the final_block variant, folding scores and weights into the
  // FP32 accumulator.
  EXPECT_EQ(
      compute_phase(plan, 9).commands.at(0),
      (KernelCommand{0,
                     accumulator,
                     {scores, weights},
                     {},
                     key("attention_merge_large_query_final_block_f16", {16, 72}, "attention-merge-batch-0-head-0"),
                     task_map("FlashAttention FP32 block merge", 64)}));
  // Finalization converts the accumulator to FP16 output. Its argument 576 is 16 × 72 / 2, the
  // count of output pairs.
  EXPECT_EQ(compute_phase(plan, 10).commands.at(0),
            (KernelCommand{0,
                           output,
                           {accumulator, query},
                           {576},
                           key("attention_f32_to_f16", {16, 72}, "batch-0-head-0-queries-0-16"),
                           Metadata{{"label", "Attention FP16 output"},
                                    {"batch", "0"},
                                    {"head", "0"},
                                    {"query_row_start", "0"},
                                    {"query_rows", "16"}}}));

  // Every compute phase has one command per task in task order, and its op is
  // its own index.
  for (std::size_t index = 0; index < plan.schedule.phases.size(); ++index) {
    // Phases 0 and 5 are exchanges. Phase 10 is a multiple of five but is the final compute phase.
    if (index % 5 == 0 && index != 10) continue;
    const Phase::Compute& phase = compute_phase(plan, index);
    EXPECT_EQ(phase.op, OpId{index});
    ASSERT_EQ(phase.commands.size(), 128U);
    for (std::size_t i = 0; i < phase.commands.size(); ++i) EXPECT_EQ(phase.commands[i].tile, i);
  }
}

TEST(AttentionPlan, AutomaticQueryBlockHeight) {
  struct Case {
    std::uint16_t batch_size;
    std::uint16_t sequence_length;
    std::uint16_t hidden_size;
    std::uint16_t heads;
    std::uint16_t tile_count;
    std::uint16_t expected_rows;
    std::size_t expected_tasks;
  };
  // The expected heights match the smallest height from the search start whose task count fits the
  // tiles. 8 × 16 = 128 pairs × ceil(256 / 24) = 11 blocks gives 1408 ≤ 1472 tasks. For the second
  // case, 2 heads × ceil(100 / 20) = 10 tasks on 10 tiles, while 19 rows would need 12.
  for (const Case& c : std::vector<Case>{
           {8, 256, 1024, 16, 1472, 24, 1408},  // 23 rows would need 1536 tasks
           {1, 100, 128, 2, 10, 20, 10},
           {1, 256, 64, 1, 1472, 6, 43},  // the search starts at 6 rows
           {1, 3, 64, 1, 1, 3, 1},        // ... or at the sequence length
       }) {
    const FlashAttentionConfig config{.batch_size = c.batch_size,
                                      .sequence_length = c.sequence_length,
                                      .hidden_size = c.hidden_size,
                                      .attention_heads = c.heads,
                                      .query_block_rows = 0,
                                      .key_block_rows = 0,
                                      .tile_count = c.tile_count,
                                      .data_base = 0xA0000,
                                      .data_limit = 0xE8000};
    // The debug form of the config labels any failing case.
    const FlashAttentionPlan plan = plan_or_fail(config);
    EXPECT_EQ(plan.query_block_rows, c.expected_rows) << vorn_support::debug(config);
    EXPECT_EQ(plan.tasks.size(), c.expected_tasks) << vorn_support::debug(config);
  }
}

TEST(AttentionPlan, ScoreBlockFillsTheInterleavedRegionExactly) {
  // 128 key columns × 128 query rows × 2 bytes = 0x8000.
  const FlashAttentionPlan plan = plan_or_fail(single_head(128, 64, 128, 128));
  ASSERT_EQ(plan.tasks.size(), 1U);
  EXPECT_EQ(plan.key_block_columns, 128);
  // 0x8000 bytes at 0x80000, live for all six phases of one pass plus finalization.
  EXPECT_EQ(plan.schedule.allocations.at(2), home(TensorId{2}, 0, 0x80000, 0x8000, 0, 6));

  // 129 rows need 129 × 128 × 2 = 33024 bytes, past the 0x8000 available.
  EXPECT_EQ(outcome(plan_flash_attention(single_head(129, 64, 129, 128))),
            R"(Memory("attention score block for tile 0 exceeds interleaved SRAM"))");
}

TEST(AttentionPlan, DataWindowMayBeFilledExactly) {
  FlashAttentionConfig config = worked_example();
  // The limit is accepted when it equals the end of the owner tiles' data; eight bytes lower
  // fails.
  config.data_limit = 0xA7E00;  // the owner tiles' cursor
  EXPECT_EQ(outcome(plan_flash_attention(config)), "ok");
  config.data_limit = 0xA7DF8;
  EXPECT_EQ(outcome(plan_flash_attention(config)),
            R"(Memory("attention data exhausts tile 0: 0xa7e00 exceeds 0xa7df8"))");
}

// Each case changes one field of the worked example or uses a single-head config. Each compares
// the whole debug text of the first error reported.
TEST(AttentionPlan, ErrorMessages) {
  struct Case {
    const char* what;
    FlashAttentionConfig config;
    CompileError expected;
  };
  // Copies the worked example and applies one change.
  const auto with = [](auto change) {
    FlashAttentionConfig config = worked_example();
    change(config);
    return config;
  };
  // Builds the Value error that names the offending config field.
  const auto field = [](const char* name, const char* message) {
    return CompileError(CompileError::Value(CompileError::Graph{message, name}));
  };
  const std::vector<Case> cases{
      {"no batch", with([](auto& c) { c.batch_size = 0; }), field("batch_size", "batch_size must be at least 1")},
      {"no rows", with([](auto& c) { c.sequence_length = 0; }),
       field("sequence_length", "sequence_length must be at least 1")},
      {"no width", with([](auto& c) { c.hidden_size = 0; }), field("hidden_size", "hidden_size must be at least 1")},
      {"no heads", with([](auto& c) { c.attention_heads = 0; }),
       field("attention_heads", "attention_heads must be at least 1")},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }), field("tile_count", "tile_count must be at least 1")},
      {"more tiles than the board", with([](auto& c) { c.tile_count = 2000; }),
       field("tile_count", "tile_count 2000 exceeds the board's 1472 tiles")},
      {"heads do not split the width", with([](auto& c) { c.hidden_size = 1000; }),
       field("hidden_size", "hidden_size 1000 is not a multiple of attention_heads 16")},
      {"empty window", with([](auto& c) { c.data_limit = c.data_base; }),
       field("data_base", "data_base 0xa0000 must lie below data_limit 0xa0000")},
      {"reversed window", with([](auto& c) { c.data_limit = 0x90000; }),
       field("data_base", "data_base 0xa0000 must lie below data_limit 0x90000")},
      {"unaligned base", with([](auto& c) { c.data_base = 0xA0004; }),
       field("data_base", "data_base 0xa0004 is not a multiple of 8")},
      {"window past the end of SRAM", with([](auto& c) { c.data_limit = 0xE8008; }),
       field("data_limit", "data_limit 0xe8008 passes the end of tile SRAM at 0xe8000")},
      {"odd head dimension", with([](auto& c) { c.hidden_size = 16; }),
       CompileError::graph("FP16 attention finalization requires an even head dimension")},
      {"fewer tiles than heads", with([](auto& c) {
         // With automatic query rows the least possible need is one tile per (batch, head) pair:
         // 16 here, against 15 tiles.
         c.query_block_rows = 0;
         c.tile_count = 15;
       }),
       CompileError::graph("attention needs at least 16 tiles, one for each batch/head")},
      {"fewer tiles than tasks", with([](auto& c) { c.tile_count = 127; }),
       CompileError::graph(
           "attention needs 128 query tasks but only 127 tiles are available; increase query_block_rows")},
      {"head padded to 528", single_head(16, 514, 16, 0),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      {"head padded past 16 bits", single_head(16, 65534, 16, 0),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      {"key block too tall", with([](auto& c) { c.key_block_rows = 97; }),
       CompileError::graph("attention key blocks may contain at most 96 rows for head dimension 72")},
      {"window far past the end of SRAM", with([](auto& c) {
         // The limit is reported past SRAM's end even near the top of the 32-bit range.
         c.data_base = 0xFFFFF000;
         c.data_limit = 0xFFFFFFFF;
       }),
       field("data_limit", "data_limit 0xffffffff passes the end of tile SRAM at 0xe8000")},
      {"score block too large", single_head(129, 64, 129, 128),
       CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
      {"window exhausted", with([](auto& c) { c.data_limit = 0xA2000; }),
       CompileError::memory("attention data exhausts tile 0: 0xa7e00 exceeds 0xa2000")},
      {"data over the score block", with([](auto& c) {
         // Data from 0x7F000 ends at 0x7F000 + 0x7E00 = 0x86E00, crossing the score block at
         // 0x80000.
         c.data_base = 0x7F000;
         c.data_limit = 0x90000;
       }),
       CompileError::memory("attention data of tile 0 at 0x7f000..0x86e00 overlaps its interleaved score block")},
      {"data over the staging buffers", with([](auto& c) {
         // 0x50000 + 0x7E00 = 0x57E00 falls inside the staging buffers, which start at 0x50000
         // when the exchanges send blocks.
         c.data_base = 0x50000;
         c.data_limit = 0x58000;
       }),
       CompileError::memory("attention data of tile 0 at 0x50000..0x57e00 overlaps its exchange staging buffers")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(plan_flash_attention(c.config)), vorn_support::debug(c.expected)) << c.what;
  }
}

TEST(AttentionPlan, DataWindowMayUseStagingSpaceThatNoExchangeUses) {
  // One query block per head: every key block is local, nothing is staged.
  FlashAttentionConfig config = single_head(64, 64, 64, 0);
  config.data_base = 0x50000;
  config.data_limit = 0x80000;
  const FlashAttentionPlan plan = plan_or_fail(config);
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      EXPECT_TRUE(exchange->transfers.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Passes

TEST(AttentionPasses, MergeRolesFollowTheKeyBlocks) {
  struct Case {
    std::uint16_t sequence_length;
    std::uint16_t key_block_rows;
    std::vector<std::string> merge_operations;
  };
  const std::vector<Case> cases{
      {32, 32, {"attention_merge_large_query_single_block_f16"}},
      {32, 16, {"attention_merge_large_query_initial_block_f16", "attention_merge_large_query_final_block_f16"}},
      {48,
       16,
       {"attention_merge_large_query_initial_block_f16", "attention_merge_large_query_middle_block_f16",
        "attention_merge_large_query_final_block_f16"}},
  };
  for (const Case& c : cases) {
    const FlashAttentionPlan plan =
        plan_or_fail(single_head(c.sequence_length, 16, c.sequence_length, c.key_block_rows));
    const std::size_t key_blocks = c.merge_operations.size();
    // Query blocks as tall as the sequence give one task. Each pass has one key block, so there
    // are key blocks × 5 + 1 phases.
    ASSERT_EQ(plan.schedule.phases.size(), key_blocks * 5 + 1);
    for (std::size_t k = 0; k < key_blocks; ++k) {
      EXPECT_TRUE(plan.schedule.phases[5 * k].is_exchange());
      // Within pass k, phase 5k is the exchange and 5k+1..5k+4 are QK, softmax, PV and merge. Each
      // op id equals its phase index.
      for (std::size_t step = 1; step <= 4; ++step) EXPECT_EQ(compute_phase(plan, 5 * k + step).op, OpId{5 * k + step});
      // One block uses single_block. Two use initial then final, and three put middle between
      // them.
      EXPECT_EQ(compute_phase(plan, 5 * k + 4).commands.at(0).specialization.operation, c.merge_operations[k]);
    }
    EXPECT_EQ(compute_phase(plan, key_blocks * 5).op, OpId{key_blocks * 5});
    EXPECT_EQ(compute_phase(plan, key_blocks * 5).commands.at(0).specialization.operation, "attention_f32_to_f16");
  }
}

TEST(AttentionPasses, ShortLastBlocksAreSmall) {
  // 100 rows: query blocks of 24 (the last has 4), key blocks of 48 (the last has 4).
  const FlashAttentionPlan plan = plan_or_fail(single_head(100, 16, 24, 48));
  ASSERT_EQ(plan.tasks.size(), 5U);
  const AttentionTaskPlacement& last = plan.tasks.back();
  EXPECT_EQ(last.query_row_start, 96);
  EXPECT_EQ(last.query_rows, 4);
  ASSERT_EQ(plan.key_values.size(), 3U);
  EXPECT_EQ(plan.key_values.back().key_rows, 4);
  // A short last key block keeps the full block's storage size.
  EXPECT_EQ(plan.key_values.back().matrix_size, plan.key_values.front().matrix_size);

  const KernelCommand& first_qk = compute_phase(plan, 1).commands.at(0);
  EXPECT_EQ(first_qk.specialization.operation, "gemm_f16_init_large_rows");
  // Phase 11 is pass 2's QK. Task 4 has 4 query rows, so it takes the small_rows variant, with
  // shape {4, 16, 48} over the full 48 columns.
  const KernelCommand& qk = compute_phase(plan, 11).commands.at(4);
  EXPECT_EQ(qk.specialization.operation, "gemm_f16_init_small_rows");
  EXPECT_EQ(qk.specialization.shape, (std::vector<std::uint64_t>{4, 16, 48}));
  EXPECT_EQ(qk.specialization.role, "attention-qk-batch-0-head-0-queries-96-100-keys-96-100");
  // Task 4 against the 4-row last key block takes small query and small key, with shape {4, 4}.
  // Task 0 in the same phase takes large query and small key.
  const KernelCommand& softmax = compute_phase(plan, 12).commands.at(4);
  EXPECT_EQ(softmax.specialization.operation, "attention_softmax_small_query_small_key_f16");
  EXPECT_EQ(softmax.specialization.shape, (std::vector<std::uint64_t>{4, 4}));
  EXPECT_EQ(compute_phase(plan, 7).commands.at(0).specialization.operation,
            "attention_softmax_large_query_large_key_f16");
  EXPECT_EQ(compute_phase(plan, 12).commands.at(0).specialization.operation,
            "attention_softmax_large_query_small_key_f16");
  EXPECT_EQ(compute_phase(plan, 13).commands.at(4).specialization.operation, "attention_pv_init_small_rows");
  EXPECT_EQ(compute_phase(plan, 14).commands.at(4).specialization.operation,
            "attention_merge_small_query_final_block_f16");
  const KernelCommand& final_command = compute_phase(plan, 15).commands.at(4);
  // 4 × 16 / 2 = 32 output pairs.
  EXPECT_EQ(final_command.arguments, (std::vector<std::uint32_t>{32}));
  EXPECT_EQ(final_command.specialization.role, "batch-0-head-0-queries-96-100");
}

// The softmax and merge of a short last key block read the scores and
// probabilities at the full block's columns, which their commands say; where
// the stride is the key rows rounded up to 16 nothing is added.
TEST(AttentionPasses, ShortLastKeyBlocksCarryTheirScoreRowStride) {
  // Key blocks of 48 rows in 48 columns; the last has 4 rows (16 rounded up).
  const FlashAttentionPlan plan = plan_or_fail(single_head(100, 16, 24, 48));
  // Three passes of five phases, plus finalization.
  ASSERT_EQ(plan.schedule.phases.size(), 16U);
  for (std::size_t pass = 0; pass < 3; ++pass) {
    // Only pass 2 holds the 4-row block. Its 4 rows round up to 16, which differs from the 48
    // columns, so softmax and merge must carry stride 48.
    const bool short_block = pass == 2;
    for (const std::size_t step : {1U, 2U, 3U, 4U}) {
      for (const KernelCommand& command : compute_phase(plan, 5 * pass + step).commands) {
        const bool reads_scores = step == 2 || step == 4;  // softmax, merge
        const auto stride = command.metadata.find(SCORE_ROW_STRIDE);
        if (short_block && reads_scores) {
          ASSERT_NE(stride, command.metadata.end()) << command.specialization.operation;
          EXPECT_EQ((*stride).second, "48");
        } else {
          EXPECT_EQ(stride, command.metadata.end()) << command.specialization.operation << " in pass " << pass;
        }
      }
    }
  }
  // 64 rows in key blocks of 48: the last block's 16 rows are stored in 48
  // columns too.
  const FlashAttentionPlan other = plan_or_fail(single_head(64, 16, 32, 48));
  // Phase 7 is pass 1's softmax over the 16-row last block; 16 is not 48.
  EXPECT_EQ(compute_phase(other, 7).commands.at(0).metadata.at(SCORE_ROW_STRIDE), "48");
  // 114 rows in key blocks of 40 (48 columns): the last block's 34 rows,
  // rounded up to 16, give the stride the kernels assume.
  const FlashAttentionPlan aligned = plan_or_fail(single_head(114, 16, 38, 40));
  // These are the softmax and merge phases of the three passes.
  for (const std::size_t phase : {2U, 4U, 7U, 9U, 12U, 14U}) {
    EXPECT_FALSE(compute_phase(aligned, phase).commands.at(0).metadata.contains(SCORE_ROW_STRIDE)) << phase;
  }
}

// The score block holds the query-key product's scores (query rows x key
// block columns) and later the probability-value product's values (query
// rows x padded head dimension): it is allocated for the larger, and a block
// that does not fit the interleaved region that way is refused.
TEST(AttentionPlan, ScoreBlockHoldsWhatBothProductsWrite) {
  // scores is the larger of query rows × key columns and query rows × padded head dimension, times
  // 2. weights is query rows × key columns × 2 plus 8 bytes per query row.
  const struct {
    const char* name;
    FlashAttentionConfig config;
    std::uint32_t scores;   // bytes of task 0's score block
    std::uint32_t weights;  // bytes of its probabilities and row states
  } cases[] = {
      {"head narrower than a key block", single_head(64, 32, 16, 64), 16 * 64 * 2, 16 * 64 * 2 + 16 * 8},
      {"head as wide as a key block", single_head(64, 64, 16, 64), 16 * 64 * 2, 16 * 64 * 2 + 16 * 8},
      {"head wider than a key block", single_head(64, 144, 16, 32), 16 * 144 * 2, 16 * 32 * 2 + 16 * 8},
  };
  for (const auto& c : cases) {
    const FlashAttentionPlan plan = plan_or_fail(c.config);
    ASSERT_FALSE(plan.tasks.empty()) << c.name;
    const TensorId scores = plan.tasks.front().scores;
    const TensorId weights = plan.tasks.front().weights;
    // The score block stays at 0x80000 on tile 0 for the whole schedule.
    EXPECT_EQ(plan.schedule.allocations.at(scores.value),
              home(scores, 0, 0x80000, c.scores, 0, plan.schedule.phases.size()))
        << c.name;
    EXPECT_EQ(plan.schedule.allocations.at(weights.value).size, c.weights) << c.name;
  }
  // 113 query rows of a 144-wide head write 32544 bytes of values, 114 rows
  // would write 32832: more than the interleaved region's 32768.
  EXPECT_EQ(outcome(plan_flash_attention(single_head(113, 144, 113, 0))), "ok");
  EXPECT_EQ(outcome(plan_flash_attention(single_head(114, 144, 114, 0))),
            R"(Memory("attention score block for tile 0 exceeds interleaved SRAM"))");
}

TEST(AttentionPasses, FinalizationArgumentCountsOutputPairs) {
  // Head dimension 72, 12 query rows.
  const FlashAttentionPlan plan = plan_or_fail(single_head(24, 72, 12, 0));
  // The last phase is finalization.
  const KernelCommand& final_command = compute_phase(plan, plan.schedule.phases.size() - 1).commands.at(0);
  EXPECT_EQ(final_command.arguments, (std::vector<std::uint32_t>{432}));
  EXPECT_EQ(final_command.specialization.shape, (std::vector<std::uint64_t>{12, 72}));
}

TEST(AttentionPasses, RemoteBlocksAreTransferredAndStaged) {
  // Width 72 (padded 80), 192 rows: two tasks of 96 rows on tiles 0 and 1, two
  // key blocks of 96 rows (15360 bytes), block 0 on tile 0 and block 1 on tile 1.
  const FlashAttentionPlan plan = plan_or_fail(single_head(192, 72, 96, 96));
  ASSERT_EQ(plan.key_values.size(), 2U);
  const AttentionKeyValuePlacement& block0 = plan.key_values[0];
  const AttentionKeyValuePlacement& block1 = plan.key_values[1];
  EXPECT_EQ(block0.tile, 0);
  EXPECT_EQ(block1.tile, 1);
  EXPECT_EQ(block0.matrix_size, 15360U);

  // Transfers are source, target, tensor and bytes. Pass 0 sends block 0 from tile 0 to tile 1;
  // pass 5's exchange sends block 1 back.
  EXPECT_EQ(exchange_phase(plan, 0).transfers,
            (std::vector<Transfer>{{0, 1, block0.key_tensor, 15360}, {0, 1, block0.value_tensor, 15360}}));
  EXPECT_EQ(exchange_phase(plan, 5).transfers,
            (std::vector<Transfer>{{1, 0, block1.key_tensor, 15360}, {1, 0, block1.value_tensor, 15360}}));

  // A staging region lives from its exchange to its last reader. The key lives until the QK phase
  // after the exchange, and the value until the PV phase. The value follows the key at 0x50000 +
  // 15360 = 0x53C00.
  const auto staging = [](std::uint64_t phase) { return AllocationKind{AllocationKind::ExchangeStaging{phase}}; };
  const std::vector<Allocation> expected{
      {block0.key_tensor, 1, 0x50000, 15360, 0, 1, staging(0)},
      {block0.value_tensor, 1, 0x53C00, 15360, 0, 3, staging(0)},
      {block1.key_tensor, 0, 0x50000, 15360, 5, 6, staging(5)},
      {block1.value_tensor, 0, 0x53C00, 15360, 5, 8, staging(5)},
  };
  const std::vector<Allocation>& allocations = plan.schedule.allocations;
  // Two tasks × 5 plus two blocks × 2 homes, then four staging regions.
  ASSERT_EQ(allocations.size(), 2U * 5 + 2 * 2 + 4);
  EXPECT_EQ(std::vector<Allocation>(allocations.end() - 4, allocations.end()), expected);

  // The commands name the same tensors whether the block is local or staged.
  EXPECT_EQ(compute_phase(plan, 1).commands.at(0).inputs.at(1), block0.key_tensor);
  EXPECT_EQ(compute_phase(plan, 1).commands.at(1).inputs.at(1), block0.key_tensor);
  EXPECT_EQ(compute_phase(plan, 3).commands.at(1).inputs.at(1), block0.value_tensor);
}

TEST(AttentionPasses, LoweredKernelsReadStagedBlocksOnlyWhileTheyAreLive) {
  const FlashAttentionPlan plan = plan_or_fail(single_head(192, 72, 96, 96));
  // Lowering gives one program per tile, 64 here. Each compute step carries the addresses of its
  // inputs on that tile.
  const auto programs = plan.schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  ASSERT_TRUE(programs.has_value()) << vorn_support::debug(programs.error());
  ASSERT_EQ(programs->size(), 64U);
  // Records a failure and returns no addresses when the tile has no compute step in that phase.
  const auto input_addresses = [&](std::uint16_t tile, std::uint64_t phase) {
    if (const LoweredComputeCommand* command = compute_step(programs->at(tile), phase)) {
      return command->input_addresses;
    }
    ADD_FAILURE() << "no command on tile " << tile << " in phase " << phase;
    return std::vector<std::uint32_t>{};
  };
  const AttentionTaskPlacement& task0 = plan.tasks.at(0);
  const AttentionTaskPlacement& task1 = plan.tasks.at(1);
  const AttentionKeyValuePlacement& block0 = plan.key_values.at(0);
  const AttentionKeyValuePlacement& block1 = plan.key_values.at(1);
  using Addresses = std::vector<std::uint32_t>;
  // Pass 0: tile 1 reads block 0 from its staging buffers, tile 0 from home.
  EXPECT_EQ(input_addresses(1, 1), (Addresses{task1.query_address, 0x50000}));
  EXPECT_EQ(input_addresses(1, 3), (Addresses{task1.weights_address, 0x53C00}));
  EXPECT_EQ(input_addresses(0, 1), (Addresses{task0.query_address, block0.key_address}));
  EXPECT_EQ(input_addresses(0, 3), (Addresses{task0.weights_address, block0.value_address}));
  // Pass 1: the other way round.
  EXPECT_EQ(input_addresses(0, 6), (Addresses{task0.query_address, 0x50000}));
  EXPECT_EQ(input_addresses(0, 8), (Addresses{task0.weights_address, 0x53C00}));
  EXPECT_EQ(input_addresses(1, 6), (Addresses{task1.query_address, block1.key_address}));
  // The softmax and merge read the interleaved score block.
  EXPECT_EQ(input_addresses(1, 2), (Addresses{0x80000, 0x80000}));
  EXPECT_EQ(input_addresses(1, 4), (Addresses{0x80000, task1.weights_address}));
}

TEST(AttentionPasses, PlanningIsDeterministic) {
  // Two plans of one config must compare equal in every field.
  EXPECT_EQ(plan_flash_attention(worked_example()), plan_flash_attention(worked_example()));
}

}  // namespace
}  // namespace vorn_compiler::attention
