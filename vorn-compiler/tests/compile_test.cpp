/*
 * Tests the general compiler. It covers how choose_layout spreads a tensor over tiles,
 * worker_count, and validate_transfers. It also compiles the default encoder graph with the
 * default options and checks its layouts, phase order, exchanges, allocations, SRAM peaks and log
 * records. The EncoderCompile suite compiles once and shares the graph and schedule read-only
 * among its tests. The other tests compile their own graphs to check error order, tile limits,
 * logging and refusals.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "vorn_compiler/compile/compile.hpp"
#include "vorn_compiler/model/encoder.hpp"
#include "vorn_support/log.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

TEST(ChooseLayout, SpreadsOneTilePerKibibyteOverTheFirstTiles) {
  struct Case {
    std::vector<std::uint64_t> shape;
    TensorKind kind;
    std::uint16_t tile_count;
    std::size_t tiles;
    Sharding sharding;
  };
  // The expected counts fit four bytes per element and one tile per started kibibyte, capped by
  // tile_count. For example, 32 × 64 × 4 = 8 KiB gives 8 tiles, and 257 elements (1028 bytes) give
  // 2. Rank 1 is replicated and rank 3 or more is split by heads. Rank 2 is split by columns for
  // weights and by rows otherwise.
  const std::vector<Case> cases = {
      {{32, 64}, TensorKind::Input, 64, 8, Sharding::Rows},
      {{64, 256}, TensorKind::Weight, 64, 64, Sharding::Columns},
      {{64, 256}, TensorKind::Intermediate, 64, 64, Sharding::Rows},
      {{1}, TensorKind::Input, 64, 1, Sharding::Replicated},
      {{2, 3, 4}, TensorKind::Weight, 64, 1, Sharding::Heads},
      {{16, 16, 16}, TensorKind::Output, 64, 16, Sharding::Heads},
      {{257}, TensorKind::Intermediate, 64, 2, Sharding::Replicated},
      {{1u << 20, 1u << 20, 1u << 20, 1u << 20}, TensorKind::Intermediate, 1472, 1472, Sharding::Heads},
      {{64}, TensorKind::Input, 0, 1, Sharding::Replicated},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's shape.
    SCOPED_TRACE(fmt::format("{}", c.shape));
    Tensor tensor;
    tensor.id = TensorId{5};
    tensor.shape = c.shape;
    tensor.kind = c.kind;
    const Layout layout = choose_layout(tensor, c.tile_count);
    EXPECT_EQ(layout.tensor, TensorId{5});
    ASSERT_EQ(layout.tiles.size(), c.tiles);
    // Tiles are always the first ones, in order from 0.
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) EXPECT_EQ(layout.tiles[i], i);
    EXPECT_EQ(layout.sharding, c.sharding);
    EXPECT_EQ(layout.alignment, 16U);
  }
}

TEST(WorkerCount, UsesSixWorkersFromNinetySixElements) {
  Tensor tensor;
  tensor.shape = {96};
  // 96 elements give six workers, while 95 (5 × 19) give one.
  EXPECT_EQ(worker_count(tensor), 6);
  tensor.shape = {5, 19};
  EXPECT_EQ(worker_count(tensor), 1);
}

TEST(ValidateTransfers, RejectsSelfSendsEmptySendsAndRepeatedTargets) {
  const TensorId t{4};
  const TensorId u{5};
  struct Case {
    std::vector<Transfer> transfers;
    const char* message;  // nullptr: valid
  };
  // Transfers are source, target, tensor and bytes. A send to itself or of zero bytes is invalid.
  // Two sends of one tensor to one target conflict, whether or not their sources differ. One
  // tensor sent to two targets is fine.
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{{0, 1, t, 16}, {0, 2, t, 16}, {1, 2, u, 16}}, nullptr},
      {{{3, 3, t, 16}}, "invalid exchange transfer"},
      {{{0, 1, t, 0}}, "invalid exchange transfer"},
      {{{0, 2, t, 16}, {1, 2, t, 16}}, "multiple sends target one tensor region in an epoch"},
      {{{0, 2, t, 16}, {0, 2, t, 16}}, "multiple sends target one tensor region in an epoch"},
      // The first failure in list order wins.
      {{{0, 2, t, 16}, {1, 2, t, 16}, {3, 3, u, 16}}, "multiple sends target one tensor region in an epoch"},
      {{{3, 3, u, 16}, {0, 2, t, 16}, {1, 2, t, 16}}, "invalid exchange transfer"},
  };
  for (const Case& c : cases) {
    const auto result = validate_transfers(c.transfers);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << error_text(result.error());
    } else {
      EXPECT_EQ(result, std::unexpected(CompileError::graph(c.message)));
    }
  }
}

// The default encoder compiled with the default options.
class EncoderCompile : public ::testing::Test {
 protected:
  // If compilation fails, the ASSERT returns before schedule_ is set. SetUp then fails each test
  // instead of dereferencing null.
  static void SetUpTestSuite() {
    graph_ = std::make_unique<Graph>(*encoder_graph(EncoderConfig::default_config()));
    const auto result = compile(*graph_, CompilerOptions::default_options());
    ASSERT_TRUE(result.has_value()) << error_text(result.error());
    schedule_ = std::make_unique<Schedule>(*result);
  }
  static void TearDownTestSuite() {
    schedule_.reset();
    graph_.reset();
  }
  void SetUp() override { ASSERT_NE(schedule_, nullptr); }
  inline static std::unique_ptr<Graph> graph_;
  inline static std::unique_ptr<Schedule> schedule_;
};

TEST_F(EncoderCompile, LaysOutPhasesAndCommands) {
  const Schedule& s = *schedule_;
  EXPECT_EQ(s.tile_count, 64);
  ASSERT_EQ(s.layouts.size(), 22U);
  for (std::size_t i = 0; i < s.layouts.size(); ++i) {
    EXPECT_EQ(s.layouts[i], choose_layout(graph_->tensors[i], 64));
  }
  ASSERT_EQ(s.phases.size(), 17U);
  std::size_t op = 0;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    // Compute phases follow the 15 ops in graph order, with exchanges inserted at phases 7 and 12.
    if (p == 7 || p == 12) {
      EXPECT_TRUE(s.phases[p].is_exchange()) << p;
      continue;
    }
    const auto* compute = s.phases[p].compute();
    ASSERT_NE(compute, nullptr) << p;
    // op advances only on compute phases, so it stays aligned with the graph's ops.
    const Op& operation = graph_->ops[op++];
    EXPECT_EQ(compute->op, operation.id);
    const Layout& out = s.layouts[operation.output.value];
    const Tensor& output = graph_->tensors[operation.output.value];
    ASSERT_EQ(compute->commands.size(), out.tiles.size());
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      const KernelCommand& command = compute->commands[i];
      EXPECT_EQ(command.tile, out.tiles[i]);
      EXPECT_EQ(command.output, operation.output);
      EXPECT_EQ(command.inputs, operation.inputs);
      EXPECT_TRUE(command.arguments.empty());
      EXPECT_TRUE(command.metadata.empty());
      // The last tile's command has role "tail" and the others "body"; the final field is 16.
      const SpecializationKey expected{std::string(operation_name(operation.kind)), output.shape, worker_count(output),
                                       i + 1 == out.tiles.size() ? "tail" : "body", 16};
      EXPECT_EQ(command.specialization, expected);
    }
  }
  // All 15 ops were consumed.
  EXPECT_EQ(op, 15U);
}

TEST_F(EncoderCompile, ExchangesFeedTheContextAndTheFeedForwardUpProjection) {
  const Schedule& s = *schedule_;
  ASSERT_TRUE(s.phases[7].is_exchange());
  ASSERT_TRUE(s.phases[12].is_exchange());
  EXPECT_EQ(graph_->ops[s.phases[8].compute()->op.value].name, "attention_context");
  EXPECT_EQ(graph_->ops[s.phases[13].compute()->op.value].name, "ffn_up");

  std::vector<Transfer> context;
  // Tensor 13 goes from tiles 0..3 to tiles 4..7, 1024 bytes each.
  for (std::uint16_t d = 4; d < 8; ++d) {
    context.push_back(Transfer{static_cast<std::uint16_t>(d - 4), d, TensorId{13}, 1024});
  }
  EXPECT_EQ(s.phases[7].exchange()->transfers, context);
  std::vector<Transfer> up;
  // Tensor 17 goes from tile d % 8 to each of tiles 8..31, so each of tiles 0..7 feeds three
  // targets.
  for (std::uint16_t d = 8; d < 32; ++d) {
    up.push_back(Transfer{static_cast<std::uint16_t>(d % 8), d, TensorId{17}, 1024});
  }
  EXPECT_EQ(s.phases[12].exchange()->transfers, up);
}

TEST_F(EncoderCompile, PlansHomeAndStagingRegionsAndPeaks) {
  const Schedule& s = *schedule_;
  std::size_t home = 0;
  std::vector<Allocation> staging;
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home()) {
      EXPECT_TRUE(staging.empty()) << "home regions come first";
      EXPECT_EQ(a.size, 1024U);
      // Each home region lies inside one of the two data arenas.
      EXPECT_TRUE((a.address >= 0x58000 && a.address + a.size <= 0x80000) ||
                  (a.address >= 0x88000 && a.address + a.size <= 0xe0000));
      ++home;
    } else {
      staging.push_back(a);
    }
  }
  EXPECT_EQ(home, 360U);
  // One staging region per transfer: 4 for tensor 13 and 24 for tensor 17.
  ASSERT_EQ(staging.size(), 28U);
  for (const Allocation& a : staging) {
    EXPECT_EQ(a.address, 0x50000U);
    EXPECT_EQ(a.size, 1024U);
    const std::uint64_t phase = a.tensor == TensorId{13} ? 7 : 12;
    EXPECT_EQ(a.kind, AllocationKind{AllocationKind::ExchangeStaging{phase}});
    // A staging region is live only from its exchange phase to the next phase.
    EXPECT_EQ(a.live_from, phase);
    EXPECT_EQ(a.live_until, phase + 1);
  }

  std::uint32_t largest = 0;
  for (const auto& [tile, bytes] : s.peak_sram) largest = std::max(largest, bytes);
  // 0xa400 = 41984 bytes, reached only on tiles 0..7.
  EXPECT_EQ(largest, 0xa400U);
  std::vector<std::uint16_t> at_peak;
  for (const auto& [tile, bytes] : s.peak_sram) {
    if (bytes == largest) at_peak.push_back(tile);
  }
  EXPECT_EQ(at_peak, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s.peak_sram.size(), 64U);
}

TEST_F(EncoderCompile, IsDeterministic) {
  const auto again = compile(*graph_, CompilerOptions::default_options());
  ASSERT_TRUE(again.has_value());
  // Compiling again must give an equal schedule.
  EXPECT_EQ(*again, *schedule_);
}

TEST(Compile, ReportsGraphErrorsBeforeOptionErrors) {
  const Graph graph = *encoder_graph(EncoderConfig::default_config());
  CompilerOptions bad = CompilerOptions::default_options();
  bad.tile_count = 0;
  // Option errors name the offending option.
  EXPECT_EQ(compile(graph, bad), field_error("tile_count", "tile_count must be at least 1"));
  bad = CompilerOptions::default_options();
  // Arenas must be in ascending order; here the second starts before the first ends.
  bad.data_arenas = {{0x88000, 0xe0000}, {0x58000, 0x80000}};
  EXPECT_EQ(compile(graph, bad),
            field_error("data_arenas",
                        "data_arenas[1] 0x58000:0x80000 must start at or after the end of data_arenas[0] "
                        "0x88000:0xe0000"));
  Graph no_outputs = graph;
  no_outputs.outputs.clear();
  // With both a bad graph and bad options, the graph error is reported.
  EXPECT_EQ(compile(no_outputs, bad), std::unexpected(CompileError::graph("graph has no outputs")));
}

TEST(Compile, ReportsOutputsThatNameNoTensor) {
  Graph graph = *encoder_graph(EncoderConfig::default_config());
  // The graph's tensors are 0..21, so 22 names none.
  graph.outputs.push_back(TensorId{22});
  EXPECT_EQ(compile(graph, CompilerOptions::default_options()),
            std::unexpected(CompileError::graph("invalid output tensor 22")));
}

TEST(Compile, SpreadsOverAsManyTilesAsTheOptionsAllow) {
  const Graph graph = *encoder_graph(EncoderConfig::default_config());
  CompilerOptions options = CompilerOptions::default_options();
  // With four tiles, every layout stays on tiles 0..3 and no exchange phase appears, leaving the
  // 15 compute phases.
  options.tile_count = 4;
  const auto schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << error_text(schedule.error());
  for (const Layout& layout : schedule->layouts) EXPECT_LE(layout.tiles.size(), 4U);
  for (const Phase& phase : schedule->phases) EXPECT_TRUE(phase.is_compute());
  EXPECT_EQ(schedule->phases.size(), 15U);
  for (const auto& [tile, bytes] : schedule->peak_sram) EXPECT_LT(tile, 4);
}

// Collects compiler log events. The mutex guards records_ between emit and records, and records
// returns a copy.
class RecordingSink : public vorn_support::log::Sink {
 public:
  struct Record {
    vorn_support::log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Enables every level, but only for the vorn_compiler target.
  [[nodiscard]] bool enabled(vorn_support::log::Level, vorn_support::log::Target target) const noexcept override {
    return target == vorn_support::log::Target::vorn_compiler;
  }
  void emit(const vorn_support::log::Event& event) override {
    Record record{event.level, std::string(event.message), {}};
    for (const auto& field : event.fields) record.fields.emplace_back(field.name, field.value);
    const std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  std::vector<Record> records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

TEST(Compile, LogsItsStartAndOnSuccessItsResult) {
  using vorn_support::log::Level;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Graph graph = *encoder_graph(EncoderConfig::default_config());
  {
    RecordingSink sink;
    // The sink is installed only for this block.
    const vorn_support::log::ScopedSink installed(sink);
    ASSERT_TRUE(compile(graph, CompilerOptions::default_options()).has_value());
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].message, "compiling graph");
    // 15 ops, 22 tensors, 64 tiles.
    EXPECT_EQ(records[0].fields, (Fields{{"operations", "15"}, {"tensors", "22"}, {"tiles", "64"}}));
    EXPECT_EQ(records[1].level, Level::Debug);
    EXPECT_EQ(records[1].message, "planned tile SRAM");
    EXPECT_EQ(records[1].fields, (Fields{{"peak_bytes", "41984"}}));
    EXPECT_EQ(records[2].level, Level::Info);
    EXPECT_EQ(records[2].message, "graph compilation completed");
    // 388 = 360 home + 28 staging allocations; 41984 matches the largest tile peak.
    EXPECT_EQ(records[2].fields, (Fields{{"phases", "17"}, {"allocations", "388"}, {"peak_bytes", "41984"}}));
  }
  {
    RecordingSink sink;
    const vorn_support::log::ScopedSink installed(sink);
    Graph broken = graph;
    broken.outputs.clear();
    // A failed compile logs only its start.
    ASSERT_FALSE(compile(broken, CompilerOptions::default_options()).has_value());
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "compiling graph");
  }
}

}  // namespace
}  // namespace vorn_compiler

namespace vorn_compiler {
namespace {

TEST(Compile, RefusesAnExchangeOfPartWords) {
  // A 64 x 57 tensor over 15 tiles: 972.8 bytes a tile, which no exchange can
  // carry; refused when compiling rather than when lowering.
  const auto graph = encoder_graph(EncoderConfig{64, 128, 8, 57});
  ASSERT_TRUE(graph.has_value());
  // Default options except for the tile count.
  CompilerOptions options;
  options.tile_count = 43;
  const auto schedule = compile(*graph, options);
  ASSERT_FALSE(schedule.has_value());
  EXPECT_EQ(schedule.error(), CompileError::graph("tensor 19 exchange size is not whole words"));
}

}  // namespace
}  // namespace vorn_compiler
