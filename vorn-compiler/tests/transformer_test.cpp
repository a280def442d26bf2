/*
 * Tests the transformer planner from configuration to plan: each validation rule's message and
 * field, the shape of a planned plan (row shards, per-layer weight blocks, pairing of product
 * blocks), invariants every schedule must keep over several stacks, and the refusal of a stack too
 * large for resident weights. The helpers `stack`, `changed` and `with` build configurations from
 * a few fields and leave the rest at their defaults. `outcome` flattens a Result into "ok" or the
 * error's debug text, so one string serves both as the compared value and as the assertion
 * message.
 */
#include "vorn_compiler/planners/transformer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vorn_exchange/words.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_compiler::transformer {
namespace {

// Sets only the six size fields; data window, row_block and the option flags keep
// TransformerConfig's defaults.
TransformerConfig stack(std::uint16_t layers, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                        std::uint16_t feed_forward, std::uint16_t tiles) {
  TransformerConfig config;
  config.layers = layers;
  config.sequence = sequence;
  config.hidden = hidden;
  config.heads = heads;
  config.feed_forward = feed_forward;
  config.tile_count = tiles;
  return config;
}

// Gives "ok" for a plan and the debug rendering otherwise, so a failed ASSERT shows why planning
// failed.
std::string outcome(const Result<TransformerPlan>& result) {
  return result ? std::string("ok") : vorn_support::debug(result.error());
}

template <typename Change>
TransformerConfig changed(Change change) {
  // Every case starts from this one baseline (1 layer, sequence 64, hidden 128, 2 heads,
  // feed_forward 256, 64 tiles), so each expected message follows from the single change its
  // lambda applies.
  TransformerConfig config = stack(1, 64, 128, 2, 256, 64);
  change(config);
  return config;
}

// Every rule of a configuration has its own message, naming the field and
// the rule, checked before anything is placed.
TEST(TransformerValidation, EachRuleNamesItsFieldAndCause) {
  // `field` is the configuration field the Graph error must name, which can differ from the field
  // that was changed (a heads change can be blamed on hidden).
  struct Case {
    TransformerConfig config;
    const char* message;
    const char* field;
  };
  // Built once and captured by reference; NaN is the case that checks the finiteness rule rather
  // than the sign.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases{
      {changed([](auto& c) { c.layers = 0; }), R"m(Graph("layers must be at least 1"))m", "layers"},
      {changed([](auto& c) { c.sequence = 0; }), R"m(Graph("sequence must be at least 1"))m", "sequence"},
      {changed([](auto& c) { c.hidden = 1000; }),
       R"m(Graph("hidden 1000 is not a positive multiple of 64 (the projections' column block)"))m", "hidden"},
      {changed([](auto& c) { c.hidden = 0; }),
       R"m(Graph("hidden 0 is not a positive multiple of 64 (the projections' column block)"))m", "hidden"},
      {changed([](auto& c) { c.heads = 0; }), R"m(Graph("heads must be at least 1"))m", "heads"},
      {changed([](auto& c) {
         // 1024 / 48 leaves a remainder (48 × 21 = 1008), so the divisibility rule fires and is
         // attributed to hidden.
         c.hidden = 1024;
         c.heads = 48;
       }),
       R"m(Graph("hidden 1024 is not a multiple of heads 48"))m", "hidden"},
      {changed([](auto& c) {
         // 768 / 16 = 48, which neither divides 64 nor is a multiple of it, so this rule fires and
         // is attributed to heads.
         c.hidden = 768;
         c.heads = 16;
       }),
       R"m(Graph("head size 48 (hidden 768 / heads 16) must divide 64 or be a multiple of it"))m", "heads"},
      {changed([](auto& c) { c.feed_forward = 100; }),
       R"m(Graph("feed_forward 100 is not a positive multiple of 64 (the projections' column block)"))m",
       "feed_forward"},
      {changed([](auto& c) { c.tile_count = 0; }), R"m(Graph("tile_count must be at least 1"))m", "tile_count"},
      {changed([](auto& c) { c.tile_count = 2000; }), R"m(Graph("tile_count 2000 exceeds the board's 1472 tiles"))m",
       "tile_count"},
      {changed([](auto& c) { c.data_base = 0xa0010; }), R"m(Graph("data_base 0xa0010 is not a multiple of 32"))m",
       "data_base"},
      {changed([](auto& c) { c.data_limit = 0xa0000; }),
       R"m(Graph("data_base 0xa0000 must lie below data_limit 0xa0000"))m", "data_base"},
      {changed([](auto& c) { c.data_limit = 0xf0000; }),
       R"m(Graph("data_limit 0xf0000 passes the end of tile SRAM at 0xe8000"))m", "data_limit"},
      {changed([](auto& c) { c.data_base = 0x40000; }),
       R"m(Graph("data window 0x40000..0xe8000 overlaps the exchange window 0x50000..0x58000"))m", "data_base"},
      {changed([](auto& c) { c.data_base = 0x60000; }),
       R"m(Graph("data window 0x60000..0xe8000 overlaps the interleaved region 0x80000..0x88000"))m", "data_base"},
      {changed([&](auto& c) { c.norm_epsilon = nan; }),
       R"m(Graph("norm_epsilon nan must be finite and not negative"))m", "norm_epsilon"},
      {changed([](auto& c) { c.row_block = 61; }),
       R"m(Graph("row_block 61 exceeds 60, the most rows whose blocks fit one exchange"))m", "row_block"},
      {changed([](auto& c) {
         // With hidden 1024 and one head the row_block bound falls from 60 (baseline) to 4, so the
         // limit depends on the block shape, not on a fixed number.
         c.hidden = 1024;
         c.heads = 1;
         c.row_block = 5;
       }),
       R"m(Graph("row_block 5 exceeds 4, the most rows whose blocks fit one exchange"))m", "row_block"},
  };
  // Each case goes through both plan_transformer and validate, which must give the same message:
  // planning refuses before placing anything.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(plan_transformer(c.config)), c.message);
    const auto valid = validate(c.config);
    ASSERT_FALSE(valid) << c.message;
    EXPECT_EQ(vorn_support::debug(valid.error()), c.message);
    // The field lets a front end show its own name for it (vornc's flag).
    const auto* graph = std::get_if<CompileError::Graph>(&valid.error().value);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->field, c.field) << c.message;
  }
}

// The shards cover the sequence in order, balanced, one row tile each, and
// the input and output blocks lie on those tiles at the same addresses.
TEST(TransformerPlanShape, RowShardsCoverTheSequenceOnTheirRowTiles) {
  // 100 rows at most 16 per shard need ceil(100 / 16) = 7 shards; balancing 100 over 7 gives 2 ×
  // 15 + 5 × 14, so the plan reports row_block 15, not 16.
  TransformerConfig config = stack(2, 100, 128, 2, 256, 64);
  config.row_block = 16;
  auto plan = plan_transformer(config);
  ASSERT_TRUE(plan) << outcome(plan);
  EXPECT_EQ(plan->row_shards, 7);  // 100 rows: two shards of 15, five of 14
  EXPECT_EQ(plan->row_block, 15);
  // Hidden 128 is two 64-column blocks per shard, so 14 input blocks, ordered by shard with the
  // column blocks alternating (i % 2).
  ASSERT_EQ(plan->input.size(), 7u * 2);
  std::uint16_t next_row = 0;
  std::map<std::uint16_t, std::uint16_t> tile_of_shard;
  for (std::size_t i = 0; i < plan->input.size(); ++i) {
    const BlockPlacement& block = plan->input[i];
    EXPECT_EQ(block.column_start, (i % 2) * 64);
    EXPECT_EQ(block.columns, 64);
    // Column block 0 of a shard checks row continuity, advances the running row and records the
    // shard's tile; column block 1 must then land on that same tile.
    if (block.column_start == 0) {
      EXPECT_EQ(block.row_start, next_row);
      EXPECT_EQ(block.rows, block.block_row < 2 ? 15 : 14);
      next_row = static_cast<std::uint16_t>(next_row + block.rows);
      tile_of_shard[block.block_row] = block.tile;
    }
    EXPECT_EQ(block.tile, tile_of_shard[block.block_row]);
    // Output blocks reuse the input block's tile and address but belong to a different tensor.
    EXPECT_EQ(plan->output[i].tile, block.tile);
    EXPECT_EQ(plan->output[i].address, block.address);
    EXPECT_NE(plan->output[i].tensor, block.tensor);
  }
  EXPECT_EQ(next_row, 100);
  std::set<std::uint16_t> tiles;
  for (const auto& [shard, tile] : tile_of_shard) tiles.insert(tile);
  // Seven distinct tiles across seven shards: no two shards share a row tile.
  EXPECT_EQ(tiles.size(), 7u);
}

TEST(TransformerPlanShape, EveryLayerHasItsWeightsAndTheOptionsItAsksFor) {
  // Hidden 128 is 2 column blocks and feed_forward 192 is 3, which gives wq and wo 2 × 2 blocks,
  // w1 2 × 3 and w2 3 × 2; biases and norm parameters stay empty unless asked for.
  TransformerConfig config = stack(3, 48, 128, 2, 192, 32);
  auto plain = plan_transformer(config);
  ASSERT_TRUE(plain) << outcome(plain);
  ASSERT_EQ(plain->weights.size(), 3u);
  for (const TransformerLayerPlacement& layer : plain->weights) {
    EXPECT_EQ(layer.wq.size(), 4u);
    EXPECT_EQ(layer.wo.size(), 4u);
    EXPECT_EQ(layer.w1.size(), 2u * 3);
    EXPECT_EQ(layer.w2.size(), 3u * 2);
    EXPECT_TRUE(layer.bq.empty());
    EXPECT_TRUE(layer.norm1_gain.empty());
  }
  config.projection_bias = true;
  config.norm_affine = true;
  // With streamed weights only one layer's weights are placed, while layers still reports 3 and
  // layers_per_run 1.
  config.stream_weights = true;
  auto full = plan_transformer(config);
  ASSERT_TRUE(full) << outcome(full);
  ASSERT_EQ(full->weights.size(), 1u);
  EXPECT_EQ(full->layers, 3);
  EXPECT_EQ(full->layers_per_run, 1);
  const TransformerLayerPlacement& layer = full->weights[0];
  // Biases take one block per output column block (bq 2, b1 3, b2 2); a norm bias is one block
  // spanning all 128 columns.
  EXPECT_EQ(layer.bq.size(), 2u);
  EXPECT_EQ(layer.b1.size(), 3u);
  EXPECT_EQ(layer.b2.size(), 2u);
  ASSERT_EQ(layer.norm2_bias.size(), 1u);
  EXPECT_EQ(layer.norm2_bias[0].columns, 128);
}

// A product with more output blocks than tiles pairs blocks of one weight
// column on a tile (they share the weight block of each round) before it
// takes a second wave: 16 feed-forward blocks on 8 tiles take one wave of
// one round, 24 on 4 tiles (at most one pair per column of 3 shards) four.
TEST(TransformerPlanShape, ProductsPairBlocksBeforeTakingAnotherWave) {
  struct Case {
    std::uint16_t sequence, tiles;
    std::uint64_t feed_forward_phases;
  };
  // Sequence 30 at 15 rows gives 2 shards × 8 feed-forward column blocks = 16 blocks on 8 tiles, 2
  // phases; sequence 45 gives 3 × 8 = 24 blocks on 4 tiles, 8 phases.
  for (const Case c : {Case{30, 8, 2}, Case{45, 4, 8}}) {
    TransformerConfig config = stack(1, c.sequence, 64, 1, 512, c.tiles);
    config.row_block = 15;
    auto plan = plan_transformer(config);
    ASSERT_TRUE(plan) << outcome(plan);
    std::vector<TransformerStage> products;
    for (const TransformerStage& stage : plan->stages) {
      if (stage.kind == StageKind::Projection) products.push_back(stage);
    }
    // Projection stages come in this order, so products[2] is the first feed-forward product.
    ASSERT_EQ(products.size(), 4u);  // q, k and v; the output; the two feed-forward products
    EXPECT_EQ(products[2].phase_count, c.feed_forward_phases) << c.sequence;
    std::map<std::uint16_t, int> commands_per_tile;
    // compute() is dereferenced unchecked, so the phase after the product's first must be a
    // compute phase in these plans; the loop counts its commands per tile.
    for (const KernelCommand& command : plan->schedule.phases[products[2].first_phase + 1].compute()->commands) {
      ++commands_per_tile[command.tile];
    }
    for (const auto& [tile, count] : commands_per_tile) EXPECT_LE(count, 2 * 3) << "tile " << tile;
  }
}

// What every schedule of the planner keeps: transfers within one exchange,
// each phase's staging inside the exchange window without overlaps, data
// inside the data window or the interleaved region, stages covering every
// phase in order, and the same plan from the same configuration.
class TransformerPlanInvariants : public ::testing::TestWithParam<TransformerConfig> {};

TEST_P(TransformerPlanInvariants, Hold) {
  const TransformerConfig& config = GetParam();
  auto plan = plan_transformer(config);
  ASSERT_TRUE(plan) << outcome(plan);
  const Schedule& schedule = plan->schedule;
  EXPECT_EQ(schedule.tile_count, config.tile_count);

  // Staging of one exchange phase, per tile, as address ranges.
  std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> staging;
  for (const Allocation& allocation : schedule.allocations) {
    ASSERT_LT(allocation.tile, config.tile_count);
    // The end is computed in 64 bits so that address + size cannot wrap before the bound checks.
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    // Staging must lie inside the exchange window 0x50000..0x58000; every other allocation lies
    // inside the configured data window or the interleaved region 0x80000..0x88000.
    if (const auto* stage = allocation.kind.staging()) {
      ASSERT_GE(allocation.address, 0x50000u);
      ASSERT_LE(end, 0x58000u);
      staging[{stage->phase, allocation.tile}].emplace_back(allocation.address, static_cast<std::uint32_t>(end));
    } else {
      const bool data = allocation.address >= config.data_base && end <= config.data_limit;
      const bool interleaved = allocation.address >= 0x80000 && end <= 0x88000;
      ASSERT_TRUE(data || interleaved) << fmt::format("{}", allocation);
    }
    ASSERT_LT(allocation.live_from, allocation.live_until) << fmt::format("{}", allocation);
  }
  // After sorting by start, each range ending at or before the next one's start proves no overlap;
  // ranges that touch are allowed.
  for (auto& [key, ranges] : staging) {
    std::ranges::sort(ranges);
    for (std::size_t i = 1; i < ranges.size(); ++i) ASSERT_LE(ranges[i - 1].second, ranges[i].first);
  }
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        // MAX_TRANSFER_WORDS counts 32-bit words, hence × 4 for a bound in bytes.
        ASSERT_LE(transfer.bytes, vorn_exchange::MAX_TRANSFER_WORDS * 4);
        ASSERT_NE(transfer.source_tile, transfer.destination_tile);
      }
    } else {
      for (const KernelCommand& command : phase.compute()->commands) ASSERT_LT(command.tile, config.tile_count);
    }
  }
  // Stages must follow one another without gaps, each non-empty, and together end exactly at the
  // last phase.
  std::uint64_t next = 0;
  for (const TransformerStage& stage : plan->stages) {
    EXPECT_EQ(stage.first_phase, next);
    EXPECT_GT(stage.phase_count, 0u);
    next = stage.first_phase + stage.phase_count;
  }
  EXPECT_EQ(next, schedule.phases.size());
  // Planning the same configuration again must give an equal plan.
  EXPECT_EQ(plan_transformer(config), plan);
}

// The last flag is inverted into norm_first, so passing true asks for post-norm.
TransformerConfig with(TransformerConfig config, bool stream, bool bias, bool affine, bool post_norm) {
  config.stream_weights = stream;
  config.projection_bias = bias;
  config.norm_affine = affine;
  config.norm_first = !post_norm;
  return config;
}

// The sizes span a single-tile-per-shard case, one head against eight (head size 8 dividing 64),
// all four options together, and the board's full 1472 tiles.
INSTANTIATE_TEST_SUITE_P(Stacks, TransformerPlanInvariants,
                         ::testing::Values(stack(1, 32, 64, 2, 128, 16), stack(2, 100, 256, 4, 512, 64),
                                           stack(1, 24, 256, 1, 128, 8), stack(1, 20, 64, 8, 64, 4),
                                           with(stack(2, 40, 128, 2, 256, 16), true, true, true, true),
                                           stack(1, 128, 256, 4, 1024, 1472)));

// A stack whose weights cannot stay resident is refused with what it needs
// and what the tiles hold; streaming its weights plans one layer program.
TEST(TransformerResidentData, ALargeStackNeedsStreamedWeights) {
  // The default data window 0xa0000..0xe8000 is 0x48000 = 294912 bytes per tile; × 1472 tiles =
  // 434110464, the capacity the message must quote.
  TransformerConfig config = stack(24, 512, 1024, 16, 4096, 1472);
  auto resident = plan_transformer(config);
  ASSERT_FALSE(resident);
  const std::string message = vorn_support::debug(resident.error());
  EXPECT_TRUE(message.starts_with("Memory(\"the weights of 24 layers and the row shards' activations need "))
      << message;
  EXPECT_NE(message.find("the data windows of 1472 tiles (0xa0000..0xe8000, 294912 bytes each) hold 434110464"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("stream_weights plans one layer program"), std::string::npos) << message;
}

}  // namespace
}  // namespace vorn_compiler::transformer
