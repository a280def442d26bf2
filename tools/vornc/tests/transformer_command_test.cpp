// vornc transformer and vornc run transformer end to end: the flags of
// TransformerConfig's options, the summary's estimates, the plan record, the
// emulated stack against transformer_reference and its operand files.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "run_vornc.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_json/json.hpp"
#include "workload_commands.hpp"

namespace vornc {
namespace {

using testing::run_vornc;
using testing::with;
using Json = nlohmann::ordered_json;

// A small stack's flags: 40 token rows of 128 columns, 2 heads, on 64 tiles.
std::vector<std::string> stack(const char* layers) {
  // 40 rows of 128 columns make the 5120 output floats named by the bit-equal verdicts below.
  return {"--layers", layers, "--sequence",     "40",  "--hidden", "128",
          "--heads",  "2",    "--feed-forward", "256", "--tiles",  "64"};
}

// The two-layer stack most tests use, built once before any test runs.
const std::vector<std::string> small_stack = stack("2");

TEST(TransformerCommand, RunsAreBitEqualToTheReference) {
  const std::vector<std::vector<std::string>> extras = {
      {},
      {"--stream-weights"},
      {"--projection-bias", "--norm-affine", "--no-norm-first", "--activation", "relu", "--seed", "9"},
      {"--activation", "gelu-erf", "--stream-weights", "--row-block", "16"},
  };
  // Arguments are {"run", "transformer"}, then small_stack, then the extra flags, so a later flag
  // follows the stack's flags on the command line.
  for (const auto& extra : extras) {
    const auto result = run_vornc(with(with({"run", "transformer"}, small_stack), extra));
    EXPECT_EQ(result.status, 0) << result.err << result.out;
    EXPECT_TRUE(
        result.out.starts_with("run transformer 2 layers, sequence 40, hidden 128, 2 heads, feed-forward 256 "
                               "on 64 tiles"))
        << result.out;
    // Each flag set must still end with the verdict that every float matches the reference, so
    // streaming, biases, affine norms, the activation and the row block all leave the result
    // bit-equal.
    EXPECT_TRUE(result.out.ends_with("\nbit-equal: all 5120 output floats equal transformer_reference's\n"))
        << result.out;
  }
}

// compare_bits compares bit patterns rather than float values, so equal NaNs count as equal while
// 0 and -0 differ.
TEST(TransformerCommand, VerdictNamesTheFirstDifferingFloatByItsBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> output;
    std::vector<float> expected;
    std::string verdict;
  };
  const Case cases[] = {
      {{1, 2, 3, nan}, {1, 2, 3, nan}, "bit-equal: all 4 output floats equal ref's"},
      {{1, 2, 3, 4},
       {1, 2, 3.5f, 5},
       "MISMATCH: output[1][0] is 3 (0x40400000), ref gives 3.5 (0x40600000); 2 of 4 "
       "floats differ"},
      {{0, -0.0f},
       {0, 0},
       "MISMATCH: output[0][1] is -0 (0x80000000), ref gives 0 (0x00000000); 1 of 2 floats "
       "differ"},
  };
  for (const Case& c : cases) {
    // With rows of 2 floats, flat index 2 is reported as output[1][0]. In the second case indices
    // 2 and 3 both differ, which gives "2 of 4".
    const BitComparison comparison = compare_bits(c.output, c.expected, 2, "ref");
    EXPECT_EQ(comparison.verdict, c.verdict);
    // `first` is set exactly when the verdict is a mismatch.
    EXPECT_EQ(comparison.first.has_value(), c.verdict.starts_with("MISMATCH"));
  }
}

TEST(TransformerCommand, SummaryEstimatesEveryStageKindAndTheUse) {
  // --verify adds the "0 violations" report; --stream-weights changes the run line to "runs 2 of 1
  // layer (weights streamed)".
  const auto result = run_vornc(with({"transformer"}, with(small_stack, {"--stream-weights", "--verify"})));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      result.out.starts_with("workload         transformer: layers 2, sequence 40, hidden 128, heads 2, "
                             "feed forward 256, tiles 64, data base 0xa0000, data limit 0xe8000, "))
      << result.out;
  // Each piece only has to appear somewhere, but those starting with a newline must start a line.
  for (const char* line : {"runs 2 of 1 layer (weights streamed)", "\nestimated cycles ", "\n  layer norm ",
                           "\n  projection ", "\n  attention ", "\n  residual ", "\nestimated use ", "0 violations"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  }
}

TEST(TransformerCommand, PlanRecordReadsBackAsThePlan) {
  const auto result = run_vornc(with({"transformer"}, with(small_stack, {"--emit", "plan"})));
  ASSERT_EQ(result.status, 0) << result.err;
  // The emitted plan is parsed back and must equal planning the same configuration in-process.
  const auto read = vorn_json::read_transformer_plan(result.out);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Only the fields small_stack sets are filled in, so the equality also requires the command's
  // defaults for every other option to match TransformerConfig's own.
  vorn_compiler::TransformerConfig config;
  config.layers = 2;
  config.sequence = 40;
  config.hidden = 128;
  config.heads = 2;
  config.feed_forward = 256;
  config.tile_count = 64;
  const auto planned = vorn_compiler::transformer::plan_transformer(config);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(*read, *planned);
}

// A one-layer stack's operand file: every weight 1/64 except w2, whose
// column c is c/1024, and the input row r, column c = (r - c) / 32.
Json operand_file(bool with_biases) {
  // Builds a rows × columns array of arrays from value(r, c).
  const auto matrix = [](std::size_t rows, std::size_t columns, auto value) {
    Json m = Json::array();
    for (std::size_t r = 0; r < rows; ++r) {
      Json row = Json::array();
      for (std::size_t c = 0; c < columns; ++c) row.push_back(value(r, c));
      m.push_back(row);
    }
    return m;
  };
  const auto flat = [](std::size_t, std::size_t) { return 1.0 / 64; };
  Json layer;
  for (const char* name : {"wq", "wk", "wv", "wo"}) layer[name] = matrix(128, 128, flat);
  layer["w1"] = matrix(128, 256, flat);
  // For example, column 3 of w2 is 3/1024 in every row.
  layer["w2"] = matrix(256, 128, [](std::size_t, std::size_t c) { return static_cast<double>(c) / 1024; });
  for (const char* name : {"bq", "bk", "bv", "bo", "b1", "b2"}) {
    // With biases every entry is 0.5; b1 holds 256 values (the feed-forward width) and the rest
    // 128. Without biases each array is empty, which is what a run without --projection-bias
    // demands.
    layer[name] = with_biases ? Json(std::vector<double>(std::string(name) == "b1" ? 256 : 128, 0.5)) : Json::array();
  }
  // Norm gains and biases are always empty, so runs with these files leave --norm-affine off.
  for (const char* name : {"norm1_gain", "norm1_bias", "norm2_gain", "norm2_bias"}) layer[name] = Json::array();
  return Json{{"input", matrix(40, 128,
                               [](std::size_t r, std::size_t c) {
                                 // For example, row 0, column 2 is (0 - 2) / 32 = -0.0625.
                                 return (static_cast<double>(r) - static_cast<double>(c)) / 32;
                               })},
              {"weights", Json::array({layer})}};
}

TEST(TransformerCommand, OperandFilesRunAndBadOnesAreNamed) {
  testing::TemporaryDirectory directory;
  testing::write_file(directory.file("plain.json"), operand_file(false).dump());
  testing::write_file(directory.file("biased.json"), operand_file(true).dump());
  Json short_w1 = operand_file(false);
  // Erasing row 5 leaves w1 with 127 rows, which gives the "got 127" error below.
  short_w1["weights"][0]["w1"].erase(5);
  testing::write_file(directory.file("short_w1.json"), short_w1.dump());
  Json two_layers = operand_file(false);
  // Duplicating the layer gives a two-layer file for a one-layer command.
  two_layers["weights"].push_back(two_layers["weights"][0]);
  testing::write_file(directory.file("two_layers.json"), two_layers.dump());

  // These runs use a one-layer stack to match the operand files' single layer.
  const std::vector<std::string> one_layer = with({"run", "transformer"}, stack("1"));
  for (const auto& [file, flags] : {std::pair{"plain.json", std::vector<std::string>{}},
                                    std::pair{"biased.json", std::vector<std::string>{"--projection-bias"}}}) {
    const auto result = run_vornc(with(with(one_layer, flags), {"--operands", directory.file(file)}));
    EXPECT_EQ(result.status, 0) << file << ": " << result.err << result.out;
    EXPECT_TRUE(result.out.ends_with("bit-equal: all 5120 output floats equal transformer_reference's\n"))
        << result.out;
  }

  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Bad flag values and bad operand files are usage errors: exit 2 with exactly this text on
  // standard error.
  const Case cases[] = {
      {with(one_layer, {"--operands", directory.file("biased.json")}),
       "vornc: error: --operands: weights 0 bq must hold 0 values (--projection-bias is off)\n"},
      {with(one_layer, {"--operands", directory.file("short_w1.json")}),
       "vornc: error: --operands: weights 0 w1: must have 128 rows, got 127\n"},
      {with(one_layer, {"--operands", directory.file("two_layers.json")}),
       "vornc: error: --operands: weights must hold 1 layers, not 2\n"},
      {with(one_layer, {"--activation", "gelu"}),
       "vornc: error: --activation: 'gelu' is not gelu-tanh, gelu-erf or relu\n"},
      {with(one_layer, {"--norm-epsilon", "1e-5x"}), "vornc: error: --norm-epsilon: '1e-5x' is not a finite number\n"},
      {with(one_layer, {"--norm-epsilon", "1e99"}), "vornc: error: --norm-epsilon: 1e99 does not fit a 32-bit float\n"},
      {with(one_layer, {"--row-block", "70000"}),
       "vornc: error: --row-block: 70000 does not fit 16 bits (at most 65535)\n"},
  };
  // --row-block 70000 fails parsing into 16 bits and exits 2, while 61 parses and is refused by
  // the planner with exit 1 in the list below.
  for (const Case& c : cases) {
    const auto result = run_vornc(c.arguments);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, c.message);
  }
  // A configuration the planner refuses exits 1 naming the flag and the rule,
  // under every command that plans it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals{
      {{"transformer", "--hidden", "100"},
       "vornc: error: --hidden 100 is not a positive multiple of 64 (the projections' column block)\n"},
      {{"transformer", "--tiles", "2000"}, "vornc: error: --tiles 2000 exceeds the board's 1472 tiles\n"},
      {{"run", "transformer", "--row-block", "61"},
       "vornc: error: --row-block 61 exceeds 60, the most rows whose blocks fit one exchange\n"},
      {{"view", "transformer", "--feed-forward", "100", "-o", "-"},
       "vornc: error: --feed-forward 100 is not a positive multiple of 64 (the projections' column block)\n"},
  };
  // The same planner rule is reported by transformer, run transformer and view transformer alike.
  for (const auto& [arguments, message] : refusals) {
    const auto refused = run_vornc(arguments);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err, message);
  }
}

}  // namespace
}  // namespace vornc
