/*
 * Tests the blocked MLP planner, which chains one blocked GEMM plan per layer into a single
 * schedule. Layers are joined by activation boundaries: the layer's accumulator is fused straight
 * into a GeLU that writes the next layer's left block, or it is evacuated and exchanged. The tests
 * check phase counts, tensor IDs, addresses and metadata of the composed schedules, the errors
 * reported when layers cannot be composed or placed, and the helpers the planner uses. Those
 * helpers tag, remap, defer, transition and append layers, and each either changes its lists or
 * fails and leaves them as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "planners/gemm/tagged_gemm.hpp"
#include "tile_program_lookup.hpp"
#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_compiler/planners/mlp.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_compiler::mlp {
namespace {

// The live_until of regions that stay live to the end of the schedule.
constexpr std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();
const AllocationKind home{AllocationKind::Home{}};

// 24 x 128 activations over eight tiles: per layer two row shards of 12 rows,
// two inner blocks and two column blocks, four output blocks in one wave.
BlockedMlpConfig small(std::uint16_t layers) {
  return BlockedMlpConfig{24, 128, layers, 64, 64, 12, 8, 0xa0000, 0xe8000, GemmDataType::F32};
}

// A failed plan is recorded and replaced by an empty one, so the test's later assertions fail
// instead of reading an error value.
BlockedMlpPlan plan_of(const BlockedMlpConfig& config) {
  auto plan = plan_blocked_mlp(config);
  if (!plan) ADD_FAILURE() << fmt::format("{}", plan.error());
  return plan ? *plan : BlockedMlpPlan{};
}

const std::vector<KernelCommand>& commands_of(const Schedule& schedule, std::size_t phase) {
  // The static empty vector gives a valid reference when the phase is not a compute phase. at()
  // still rejects an index past the end.
  static const std::vector<KernelCommand> none;
  const auto* compute = schedule.phases.at(phase).compute();
  EXPECT_NE(compute, nullptr) << "phase " << phase;
  return compute != nullptr ? compute->commands : none;
}

const std::vector<Transfer>& transfers_of(const Schedule& schedule, std::size_t phase) {
  static const std::vector<Transfer> none;
  const auto* exchange = schedule.phases.at(phase).exchange();
  EXPECT_NE(exchange, nullptr) << "phase " << phase;
  return exchange != nullptr ? exchange->transfers : none;
}

TEST(BlockedMlp, OneLayerKeepsItsEvacuationAndEndsWithOneGeLU) {
  const BlockedMlpPlan plan = plan_of(small(1));
  const Schedule& schedule = plan.schedule;
  // One layer has six GEMM phases: two rounds of an exchange and a compute phase, then the
  // evacuation and the copy. Two more phases follow: the final exchange and the GeLU.
  ASSERT_EQ(schedule.phases.size(), 6U + 2);
  ASSERT_EQ(plan.weights.size(), 1U);
  EXPECT_EQ(plan.weights[0].size(), 4U);
  EXPECT_EQ(commands_of(schedule, 5).front().specialization.operation, "copy_u64");
  // Layer 0 tensors end with the evacuation chunks 16, 18, 20, 22.
  ASSERT_EQ(plan.output.size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan.output[i].tensor, TensorId{23U + i});
    EXPECT_EQ(plan.output[i].tile, i);
  }
  // The output band follows layer 0's band, whose fullest tile (4) holds a
  // right block and an output block.
  EXPECT_EQ(plan.output[0].address, 0xa0000U + 0x4000 + 0xc00);
  // The final boundary moves every evacuated home (tile i + 1) to tile i.
  const auto& final_transfers = transfers_of(schedule, 6);
  ASSERT_EQ(final_transfers.size(), 4U);
  // 12 rows × 64 columns × 4 bytes = 3072 bytes for each block.
  EXPECT_EQ(final_transfers[0], (Transfer{1, 0, TensorId{8}, 12 * 64 * 4}));
  const auto& gelu = commands_of(schedule, 7);
  ASSERT_EQ(gelu.size(), 4U);
  const KernelCommand expected{0,
                               TensorId{23},
                               {TensorId{8}, TensorId{8}},
                               {12, 2, 0},
                               SpecializationKey{"gelu_c16_to_a8", {12, 64}, 6, "layer-0", 8},
                               {{"label", "MLP layer 0 GeLU"},
                                {"layer", "0"},
                                {"rows", "12"},
                                {"columns", "64"},
                                {"output_block_row", "0"},
                                {"output_block_column", "0"}}};
  EXPECT_EQ(gelu[0], expected);
  // The staging of the final boundary and the output homes.
  const auto& allocations = schedule.allocations;
  // The last allocation is tile 3's receive buffer of the final exchange, phase 6, live until the
  // GeLU in phase 7.
  EXPECT_EQ(allocations.back(),
            (Allocation{TensorId{11}, 3, 0x50000, 3072, 6, 7, AllocationKind{AllocationKind::ExchangeStaging{6}}}));
  // The four receive buffers come last, so the fifth allocation from the end is tile 3's output
  // home, live from 0 to the end.
  EXPECT_EQ(allocations[allocations.size() - 5],
            (Allocation{TensorId{26}, 3, plan.output[3].address, 3072, 0, forever, home}));
  EXPECT_EQ(commands_of(schedule, 1).front().metadata.at("label"), "MLP layer 0: GEMM block (0, 0) inner block 0");
}

TEST(BlockedMlp, FusesTheBoundaryBetweenTwoLayers) {
  const BlockedMlpPlan plan = plan_of(small(2));
  const Schedule& schedule = plan.schedule;
  // Layer 0 without evacuation (4), boundary (2), layer 1 (6), final boundary (2).
  ASSERT_EQ(schedule.phases.size(), 14U);
  for (std::size_t i = 0; i < schedule.phases.size(); ++i) {
    if (const auto* compute = schedule.phases[i].compute()) {
      // After splicing, each compute phase's op ID equals its position in the schedule.
      EXPECT_EQ(compute->op, OpId{i});
    }
  }
  // Layer 0's fused boundary starts with an exchange that moves nothing.
  EXPECT_TRUE(transfers_of(schedule, 4).empty());
  const auto& boundary = commands_of(schedule, 5);
  ASSERT_EQ(boundary.size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    // The accumulator of output i (tensor 12 + i) becomes layer 1's left block i.
    EXPECT_EQ(boundary[i].tile, i);
    // The accumulator is passed as both inputs of the fused GeLU.
    EXPECT_EQ(boundary[i].inputs, (std::vector<TensorId>{TensorId{12U + i}, TensorId{12U + i}}));
    EXPECT_EQ(boundary[i].output, TensorId{23U + i});
    EXPECT_EQ(boundary[i].specialization.role, "layer-0");
  }
  ASSERT_EQ(plan.weights.size(), 2U);
  EXPECT_EQ(plan.weights[1].front().tensor, TensorId{27});
  // Layer 1's first weight is placed after layer 0's band, at the same 0xa4c00 as the one-layer
  // output band.
  EXPECT_EQ(plan.weights[1].front().address, 0xa4c00U);
  EXPECT_EQ(plan.output.front().tensor, TensorId{46});

  // Layer 1's metadata names it; its rounds shifted behind the boundary.
  const auto& round = commands_of(schedule, 7);
  EXPECT_EQ(round.front().metadata.at("layer"), "1");
  EXPECT_EQ(round.front().metadata.at("label"), "MLP layer 1: GEMM block (0, 0) inner block 0");
  bool staged = false;
  bool accumulators_from_start = true;
  for (const Allocation& allocation : schedule.allocations) {
    if (const auto* staging = allocation.kind.staging(); staging != nullptr && allocation.tensor == TensorId{27}) {
      // Tensor 27's buffer belongs to phase 6, the first exchange of layer 1, and is live from it.
      EXPECT_EQ(staging->phase, 6U);
      EXPECT_EQ(allocation.live_from, 6U);
      staged = true;
    }
    // Accumulators (chunk sources inside them occupy nothing) live from the start.
    if (allocation.address == 0x80000 && allocation.live_until > allocation.live_from && allocation.live_from != 0) {
      accumulators_from_start = false;
    }
    // Layer 0's evacuation and output homes are gone.
    EXPECT_FALSE(allocation.tensor.value >= 8 && allocation.tensor.value <= 11) << fmt::format("{}", allocation);
    EXPECT_FALSE(allocation.tensor.value >= 16 && allocation.tensor.value <= 22) << fmt::format("{}", allocation);
  }
  EXPECT_TRUE(staged);
  EXPECT_TRUE(accumulators_from_start);
}

TEST(BlockedMlp, PlanningIsDeterministic) { EXPECT_EQ(plan_of(small(3)), plan_of(small(3))); }

struct ErrorCase {
  const char* name;
  BlockedMlpConfig config;
  CompileError expected;
};

TEST(BlockedMlp, RejectsPlansThatCannotBeComposed) {
  BlockedMlpConfig no_layers = small(1);
  no_layers.layers = 0;
  BlockedMlpConfig shallow_inner = small(2);
  shallow_inner.inner_block_dimension = 32;
  BlockedMlpConfig middle_waves = small(2);
  middle_waves.tile_count = 3;
  BlockedMlpConfig last_waves = small(1);
  last_waves.tile_count = 3;
  BlockedMlpConfig no_output_room = small(2);
  // Each band ends 0x4c00 later: 0xa0000 + 2 × 0x4c00 = 0xa9800. The 0xc00 output band would end
  // at 0xaa400.
  no_output_room.data_limit = 0xaa000;  // two bands of 0x4c00 fit, the output does not
  // The first layer's band ends below the exchange window; the output band
  // after the second reaches into it.
  BlockedMlpConfig output_in_window = small(2);
  // The bands end at 0x4b400 and 0x50000. The output band at 0x50000..0x50c00 lies inside the
  // receive window.
  output_in_window.data_base = 0x46800;
  BlockedMlpConfig past_sram = small(2);
  past_sram.data_limit = 0xe8020;
  BlockedMlpConfig bad_gemm = small(2);
  bad_gemm.block_dimension = 128;
  // 128-row F32 output blocks of 32768 bytes: the GEMM evacuates them in two
  // chunks, but the final GeLU boundary would send each whole.
  const BlockedMlpConfig whole_block_too_large{128, 64, 1, 64, 32, 128, 2, 0xa0000, 0xe8000, GemmDataType::F32};
  // Layers are spliced as soon as they are planned, yet a failing splice
  // still loses to a later layer's planning and to placing the output.
  // Splicing layer 1 fails; bands 0 and 1 fit, band 2 does not.
  BlockedMlpConfig later_layer_unplaceable = shallow_inner;
  later_layer_unplaceable.layers = 3;
  later_layer_unplaceable.data_limit = 0xa8000;
  // Splicing layer 0 fails; band 2 does not fit.
  BlockedMlpConfig waves_and_later_layer_unplaceable = middle_waves;
  waves_and_later_layer_unplaceable.layers = 3;
  waves_and_later_layer_unplaceable.data_limit = 0xbe000;
  // Splicing layer 0 fails; the three bands fit, the output does not.
  BlockedMlpConfig waves_and_no_output_room = waves_and_later_layer_unplaceable;
  waves_and_no_output_room.data_limit = 0xc0000;
  // Builds a Graph error that also names the config field it concerns.
  const auto field = [](const char* name, const char* message) {
    return CompileError(CompileError::Value(CompileError::Graph{message, name}));
  };
  const ErrorCase cases[] = {
      {"no layers", no_layers, field("layers", "layers must be at least 1")},
      {"inner block unlike the column block", shallow_inner,
       CompileError::graph("MLP activation block counts differ between layers")},
      {"multi-wave middle layer", middle_waves,
       CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM")},
      {"multi-wave last layer on three tiles", last_waves,
       CompileError::graph("MLP transition assigns multiple blocks to one destination tile")},
      {"output band beyond the window", no_output_room,
       CompileError::memory("MLP resident data exhausts tile 0: 0xaa400 exceeds 0xaa000")},
      {"output band reaching into the exchange window", output_in_window,
       CompileError::memory(
           "MLP resident data of tile 0 at 0x50000..0x50c00 overlaps the exchange window 0x50000..0x58000")},
      {"data window past the end of SRAM", past_sram,
       field("data_limit", "data_limit 0xe8020 passes the end of tile SRAM at 0xe8000")},
      {"final boundary block larger than one transfer", whole_block_too_large,
       CompileError::graph("MLP layer 0 block (0, 0) of 32768 bytes exceeds one exchange transfer of 16592 bytes")},
      {"a block the product does not take", bad_gemm,
       field("block_dimension", "block_dimension must be 64 for f32 (64 or 128 for f16), got 128")},
      {"a later layer fails to plan after a boundary failed", later_layer_unplaceable,
       CompileError::memory("GEMM operands do not fit their required VORN21 memory elements")},
      {"a later layer fails to plan after forwarding failed", waves_and_later_layer_unplaceable,
       CompileError::memory("GEMM resident data exhausts tile 1: 0xbec00 exceeds 0xbe000")},
      {"the output band fails after forwarding failed", waves_and_no_output_room,
       CompileError::memory("MLP resident data exhausts tile 0: 0xc0400 exceeds 0xc0000")},
  };
  for (const ErrorCase& c : cases) {
    // SCOPED_TRACE names the case in every failure inside the loop.
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_mlp(c.config);
    ASSERT_FALSE(plan.has_value());
    // Each case must fail with exactly its listed error, which shows which of several possible
    // failures wins.
    EXPECT_EQ(plan.error(), c.expected) << fmt::format("{}", plan.error());
  }
}

TEST(BlockedMlp, OneTileKeepsEveryBlockLocal) {
  // One 12 x 64 block per layer: single waves on tile 0.
  const BlockedMlpPlan plan = plan_of(BlockedMlpConfig{12, 64, 2, 64, 64, 12, 1, 0xa0000, 0xe8000, GemmDataType::F16});
  const Schedule& schedule = plan.schedule;
  // Two layers each take four GEMM phases. They are joined by a two-phase boundary, and a final
  // two-phase boundary follows the last layer.
  ASSERT_EQ(schedule.phases.size(), 2U + 2 + 4 + 2);
  for (const Phase& phase : schedule.phases) {
    // Even the last layer's evacuation moves nothing: its block is home.
    if (const auto* exchange = phase.exchange()) {
      EXPECT_TRUE(exchange->transfers.empty());
    }
  }
  // Lowering succeeds even though every exchange phase is empty.
  const auto programs = schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  EXPECT_TRUE(programs.has_value()) << fmt::format("{}", programs.error());
  EXPECT_TRUE(transfers_of(schedule, 2).empty());
  EXPECT_TRUE(transfers_of(schedule, 8).empty());
  EXPECT_EQ(commands_of(schedule, 9).front().specialization.operation, "gelu_f16_c16_to_a16");
  for (const Allocation& allocation : schedule.allocations) EXPECT_EQ(allocation.tile, 0);
}

TEST(BlockedMlpHelpers, LayersAreTaggedWhilePlannedAsIfTaggedAfterwards) {
  const struct {
    const char* name;
    BlockedGemmConfig config;
  } cases[] = {
      {"one wave on eight tiles", {24, 128, 128, 64, 64, 12, 8, 0xa0000, 0xe8000, GemmDataType::F32}},
      {"three waves on three tiles", {24, 128, 128, 64, 32, 12, 3, 0xa0000, 0xe8000, GemmDataType::F32}},
      {"F16 on one tile", {12, 64, 64, 64, 64, 12, 1, 0xa0000, 0xe8000, GemmDataType::F16}},
  };
  // The tag the MLP planner gives layer 12: as annotate_layer(schedule, 12).
  const GemmCommandTag tag{"12", "MLP layer 12: "};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = plan_blocked_gemm(c.config);
    const auto tagged = plan_layer_gemm(c.config, &tag);
    ASSERT_TRUE(plain.has_value()) << fmt::format("{}", plain.error());
    ASSERT_TRUE(tagged.has_value());
    // The untagged plan is annotated after planning, and it must then equal the plan tagged while
    // planning.
    annotate_layer(plain->schedule, 12);
    EXPECT_EQ(tagged->plan, *plain);
  }
  BlockedGemmConfig invalid = cases[0].config;
  invalid.tile_count = 0;
  // A failing config gives the same error with or without a tag.
  EXPECT_EQ(plan_layer_gemm(invalid, &tag).error(), plan_blocked_gemm(invalid).error());
}

TEST(BlockedMlpHelpers, ResidentEndCoversEveryBlock) {
  BlockedGemmPlan plan;
  // The 4 is the element size in bytes. An empty plan has no end.
  EXPECT_EQ(resident_end(plan, 4),
            Result<std::uint32_t>(std::unexpected(CompileError::graph("empty GEMM plan in MLP"))));
  plan.right.push_back(BlockPlacement{TensorId{1}, 0, 0xa0000, 0, 0, 0, 64, 0, 64});
  plan.output.push_back(BlockPlacement{TensorId{2}, 1, 0xa0000, 0, 0, 0, 12, 0, 64});
  // The right block ends at 0xa0000 + 64 × 64 × 4 = 0xa4000. The output block on tile 1 ends at
  // 0xa0c00, so the larger end is returned.
  EXPECT_EQ(resident_end(plan, 4), Result<std::uint32_t>(0xa4000));
  plan.left.push_back(BlockPlacement{TensorId{0}, 0, 0xfffff000, 0, 0, 0, 64, 0, 64});
  // 0xfffff000 + 0x4000 passes 32 bits, so the end cannot be represented.
  EXPECT_EQ(resident_end(plan, 4),
            Result<std::uint32_t>(std::unexpected(CompileError::memory("MLP resident range overflow"))));
}

TEST(BlockedMlpHelpers, RemapLeavesThePlanAloneWhenNumbersWouldWrap) {
  auto planned = plan_blocked_gemm(BlockedGemmConfig{24, 128, 128, 64, 64, 12, 8, 0xa0000, 0xe8000, GemmDataType::F32});
  ASSERT_TRUE(planned.has_value());
  BlockedGemmPlan plan = *planned;
  EXPECT_EQ(maximum_tensor(plan), 22U);
  // Adding `forever` to any tensor ID wraps, so nothing is renumbered.
  EXPECT_EQ(remap_tensors(plan, forever), Result<void>(std::unexpected(CompileError::graph("MLP tensor ID overflow"))));
  EXPECT_EQ(plan, *planned);
  // An offset of 100 moves every ID in the plan's blocks, transfers and commands. The largest ID
  // goes from 22 to 122.
  ASSERT_TRUE(remap_tensors(plan, 100).has_value());
  EXPECT_EQ(maximum_tensor(plan), 122U);
  EXPECT_EQ(plan.left.front().tensor, TensorId{100});
  EXPECT_EQ(transfers_of(plan.schedule, 0).front().tensor.value,
            transfers_of(planned->schedule, 0).front().tensor.value + 100);
  const auto& command = commands_of(plan.schedule, 1).front();
  EXPECT_EQ(command.output, TensorId{112});
  // The first product reads left block 100 and right block 104 and writes accumulator 112, the
  // original 0, 4 and 12 shifted by 100.
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId{100}, TensorId{104}}));
}

TEST(BlockedMlpHelpers, DeferringNeedsTheLastRoundOfASingleWave) {
  auto layer =
      plan_layer_gemm(BlockedGemmConfig{24, 128, 128, 64, 64, 12, 8, 0xa0000, 0xe8000, GemmDataType::F32}, nullptr);
  ASSERT_TRUE(layer.has_value());
  const BlockedGemmPlan* planned = &layer->plan;
  const std::vector<GemmWavePhases>& waves = layer->waves;
  {
    BlockedGemmPlan plan = *planned;
    // The four output accumulators are returned, and the evacuation and copy phases are removed.
    // This leaves only the two rounds.
    const auto accumulators = defer_single_wave_output(plan, waves);
    ASSERT_TRUE(accumulators.has_value());
    ASSERT_EQ(accumulators->size(), 4U);
    EXPECT_EQ((*accumulators)[3], (BlockPlacement{TensorId{15}, 3, 0x80000, 1, 1, 12, 12, 64, 64}));
    EXPECT_EQ(plan.schedule.phases.size(), 4U);
  }
  {
    BlockedGemmPlan plan = *planned;
    // Phase 3 should be the last round's compute phase. Making it an exchange hides the
    // accumulator's last write.
    plan.schedule.phases[3] = Phase{Phase::Exchange{}};
    EXPECT_EQ(defer_single_wave_output(plan, waves).error(),
              CompileError::graph("MLP could not identify the final GEMM accumulator phase"));
  }
  {
    BlockedGemmPlan plan = *planned;
    // Tensor 13 is one of the accumulators, and without its home region it cannot be forwarded.
    std::erase_if(plan.schedule.allocations, [](const Allocation& a) { return a.tensor == TensorId{13}; });
    EXPECT_EQ(defer_single_wave_output(plan, waves).error(),
              CompileError::graph("MLP accumulator has no home allocation"));
  }
  {
    BlockedGemmPlan plan = *planned;
    // Cutting the schedule to two phases leaves it shorter than the reported wave.
    plan.schedule.phases.resize(2);
    EXPECT_EQ(defer_single_wave_output(plan, waves).error(),
              CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM"));
  }
  {
    // Phases that are not this plan's single wave are refused, and the plan
    // is left as it was.
    BlockedGemmPlan plan = *planned;
    const std::vector<GemmWavePhases> two_waves = {waves.front(), waves.front()};
    EXPECT_EQ(defer_single_wave_output(plan, two_waves).error(),
              CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM"));
    std::vector<GemmWavePhases> earlier = waves;
    // Moving every phase of the wave 2 earlier points last_round at a round that is not the last.
    earlier.front().last_round -= 2;
    earlier.front().evacuation -= 2;
    earlier.front().copy -= 2;
    EXPECT_EQ(defer_single_wave_output(plan, earlier).error(),
              CompileError::graph("MLP could not identify the final GEMM accumulator phase"));
    EXPECT_EQ(plan, *planned);
  }
}

// The wave phases the GEMM planner reports are the phases it built: rounds
// of an exchange and a compute phase, the evacuation and the copy, wave after
// wave, covering the whole schedule.
TEST(BlockedMlpHelpers, GemmWavePhasesNameTheRoundsEvacuationAndCopy) {
  const BlockedGemmConfig configs[] = {
      {24, 128, 128, 64, 64, 12, 8, 0xa0000, 0xe8000, GemmDataType::F32},
      {24, 128, 128, 64, 32, 12, 3, 0xa0000, 0xe8000, GemmDataType::F32},
      {12, 64, 64, 64, 64, 12, 1, 0xa0000, 0xe8000, GemmDataType::F16},
      {200, 128, 256, 64, 32, 13, 60, 0xa0000, 0xe8000, GemmDataType::F16},
  };
  for (const BlockedGemmConfig& config : configs) {
    SCOPED_TRACE(fmt::format("{}", config));
    const auto layer = plan_layer_gemm(config, nullptr);
    ASSERT_TRUE(layer.has_value()) << fmt::format("{}", layer.error());
    const std::vector<Phase>& phases = layer->plan.schedule.phases;
    // With 128 inner elements in 64-element blocks there are 2 rounds. The single wave then takes
    // phases 0 to 3 for rounds, 4 for evacuation and 5 for the copy.
    const std::uint64_t rounds = config.inner_dimension / config.inner_block_dimension;
    const std::uint64_t blocks = layer->plan.output.size();
    // Waves = output blocks divided by tiles, rounded up.
    ASSERT_EQ(layer->waves.size(), (blocks + config.tile_count - 1) / config.tile_count);
    std::uint64_t next = 0;
    for (const GemmWavePhases& wave : layer->waves) {
      EXPECT_EQ(wave.first_round, next);
      EXPECT_EQ(wave.last_round, wave.first_round + 2 * rounds - 1);
      EXPECT_EQ(wave.evacuation, wave.last_round + 1);
      EXPECT_EQ(wave.copy, wave.evacuation + 1);
      for (std::uint64_t p = wave.first_round; p <= wave.last_round; p += 2) {
        EXPECT_TRUE(phases[p].is_exchange()) << p;
        ASSERT_TRUE(phases[p + 1].is_compute()) << p + 1;
        const std::string& operation = phases[p + 1].compute()->commands.front().specialization.operation;
        const KernelSpec* product = find_kernel(operation);
        ASSERT_NE(product, nullptr) << operation;
        EXPECT_EQ(product->variant.family, KernelFamily::MatrixProduct) << operation;
        // Only the first product of a wave starts a fresh accumulator. Each later round adds to
        // it.
        EXPECT_EQ(product->variant.accumulate, p != wave.first_round) << operation;
      }
      EXPECT_TRUE(phases[wave.evacuation].is_exchange());
      ASSERT_TRUE(phases[wave.copy].is_compute());
      EXPECT_EQ(phases[wave.copy].compute()->commands.front().specialization.operation, "copy_u64");
      next = wave.copy + 1;
    }
    // The waves are contiguous and end at the last phase.
    EXPECT_EQ(next, phases.size());
  }
}

TEST(BlockedMlpHelpers, TransitionsRequireMatchingBlocks) {
  const BlockPlacement source{TensorId{1}, 0, 0x80000, 0, 0, 0, 12, 0, 64};
  BlockPlacement destination{TensorId{2}, 0, 0xa0000, 0, 0, 0, 12, 0, 64};
  std::vector<Phase> phases(3);
  std::vector<Allocation> allocations;
  // 13 rows against the source's 12, so the layouts differ and nothing is appended.
  destination.rows = 13;
  EXPECT_EQ(append_activation_transition(phases, allocations, {source}, {destination}, 0, GemmDataType::F32).error(),
            CompileError::graph("MLP activation block layouts differ between layers"));
  EXPECT_EQ(phases.size(), 3U);
  destination.rows = 12;
  destination.tile = 5;
  // The 4 is the op ID that the appended compute phase receives.
  ASSERT_TRUE(append_activation_transition(phases, allocations, {source}, {destination}, 4, GemmDataType::F32));
  ASSERT_EQ(phases.size(), 5U);
  // The transition appends an exchange at position 3 that sends 12 × 64 × 4 = 3072 bytes to tile
  // 5.
  EXPECT_EQ(phases[3].exchange()->transfers, (std::vector<Transfer>{{0, 5, TensorId{1}, 3072}}));
  EXPECT_EQ(phases[4].compute()->op, OpId{4});
  // Its receive buffer at 0x50000 belongs to phase 3 and is live until the compute phase at 4.
  EXPECT_EQ(allocations, (std::vector<Allocation>{{TensorId{1}, 5, 0x50000, 3072, 3, 4,
                                                   AllocationKind{AllocationKind::ExchangeStaging{3}}}}));
}

TEST(BlockedMlpHelpers, AppendingShiftsPhasesOrFailsWithoutTouchingTheLists) {
  Schedule layer;
  layer.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Compute{OpId{1}, {}}}};
  layer.allocations = {
      {TensorId{0}, 0, 0xa0000, 64, 0, forever, home},
      {TensorId{1}, 0, 0x80000, 64, 0, 2, home},
      {TensorId{2}, 0, 0x50000, 64, 0, 1, AllocationKind{AllocationKind::ExchangeStaging{0}}},
      {TensorId{3}, 0, 0x50000, 64, 1, 2, home},
  };
  std::vector<Phase> phases(3);
  std::vector<Allocation> allocations;
  // The layer's two phases go after the three existing ones, so its phase numbers and op IDs grow
  // by 3.
  ASSERT_TRUE(append_schedule(phases, allocations, layer));
  ASSERT_EQ(phases.size(), 5U);
  EXPECT_EQ(phases[4].compute()->op, OpId{4});
  // A region live to the end, or live from phase 0, keeps that bound. Region 1, live 0..2, becomes
  // 0..5.
  EXPECT_EQ(allocations[0].live_until, forever);
  EXPECT_EQ(allocations[1].live_from, 0U);
  EXPECT_EQ(allocations[1].live_until, 5U);
  // A receive buffer of the layer's first phase moves with that phase.
  EXPECT_EQ(allocations[2],
            (Allocation{TensorId{2}, 0, 0x50000, 64, 3, 4, AllocationKind{AllocationKind::ExchangeStaging{3}}}));
  EXPECT_EQ(allocations[3].live_from, 4U);

  Schedule wrapping = layer;
  // Shifting by 3 would wrap this live_until.
  wrapping.allocations[3].live_until = forever - 1;
  EXPECT_EQ(append_schedule(phases, allocations, wrapping).error(),
            CompileError::graph("MLP allocation phase overflow"));
  wrapping = layer;
  wrapping.allocations[2].kind = AllocationKind{AllocationKind::ExchangeStaging{forever - 1}};
  EXPECT_EQ(append_schedule(phases, allocations, wrapping).error(), CompileError::graph("MLP staging phase overflow"));
  wrapping = layer;
  wrapping.phases[1] = Phase{Phase::Compute{OpId{forever}, {}}};
  EXPECT_EQ(append_schedule(phases, allocations, wrapping).error(), CompileError::graph("MLP operation ID overflow"));
  // No failed append changed either list.
  EXPECT_EQ(phases.size(), 5U);
  EXPECT_EQ(allocations.size(), 4U);
}

}  // namespace
}  // namespace vorn_compiler::mlp

namespace vorn_compiler::mlp {
namespace {

TEST(BlockedMlp, EightLayersOnTheBoardForwardEveryAccumulator) {
  // 512 rows in blocks of 13 give 40 row blocks, since 39 × 13 = 507.
  const auto row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
  ASSERT_EQ(row_block, std::optional<std::uint16_t>(13));
  const BlockedMlpPlan plan =
      plan_of(BlockedMlpConfig{512, 2048, 8, 64, 64, *row_block, 1472, 0xa0000, 0xe8000, GemmDataType::F32});
  const Schedule& schedule = plan.schedule;
  // Seven layers of 32 rounds, one with its evacuation, eight boundaries.
  ASSERT_EQ(schedule.phases.size(), 530U);
  std::vector<std::size_t> boundary_transfers;
  for (std::size_t i = 0; i + 1 < schedule.phases.size(); ++i) {
    const auto* compute = schedule.phases[i + 1].compute();
    if (compute != nullptr && !compute->commands.empty() &&
        compute->commands.front().specialization.operation == "gelu_c16_to_a8") {
      boundary_transfers.push_back(transfers_of(schedule, i).size());
    }
  }
  // Seven fused boundaries move nothing. Only the last exchanges its 40 × 32 = 1280 blocks.
  EXPECT_EQ(boundary_transfers, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 0, 1280}));
  ASSERT_EQ(plan.output.size(), 1280U);
  std::uint32_t lowest = plan.output.front().address;
  for (const BlockPlacement& block : plan.output) lowest = std::min(lowest, block.address);
  // The eight layer bands take 0x5a00 each, so 0xa0000 + 0x2d000 = 0xcd000.
  EXPECT_EQ(lowest, 0xa0000U + 8 * 0x5a00);
  EXPECT_EQ(lowest, 0xcd000U);
}

}  // namespace
}  // namespace vorn_compiler::mlp

namespace vorn_compiler::mlp {
namespace {

TEST(BlockedMlp, TwoLayersLowerWithForwardedAccumulators) {
  const BlockedMlpPlan plan = plan_of(small(2));
  const auto programs = plan.schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  ASSERT_TRUE(programs.has_value()) << fmt::format("{}", programs.error());
  // One program per tile of the small config.
  ASSERT_EQ(programs->size(), 8U);
  // The fused GeLU on tile 0 reads the accumulator and writes layer 1's left block.
  const LoweredComputeCommand* fused = compute_step((*programs)[0], 5);
  ASSERT_NE(fused, nullptr);
  EXPECT_EQ(fused->input_addresses, (std::vector<std::uint32_t>{0x80000, 0x80000}));
  EXPECT_EQ(fused->output_address, 0xa4c00U);
  // The final GeLU reads the block received from tile 1 and writes the output.
  const LoweredComputeCommand* last = compute_step((*programs)[0], 13);
  ASSERT_NE(last, nullptr);
  // Both inputs come from the buffer tile 0 received in the final exchange, at the start of the
  // receive window.
  EXPECT_EQ(last->input_addresses, (std::vector<std::uint32_t>{0x50000, 0x50000}));
  EXPECT_EQ(last->output_address, plan.output[0].address);
}

}  // namespace
}  // namespace vorn_compiler::mlp
