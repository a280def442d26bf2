// vornc run end to end: emulated workloads, their report, their JSON output
// and their operand files.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "run_vornc.hpp"

namespace vornc {
namespace {

using testing::run_vornc;
using testing::with;
using Json = nlohmann::ordered_json;

// A 24 x 32 by 32 x 64 product on 8 tiles. Later tests append flags to it with with().
const std::vector<std::string> small_gemm = {"run", "gemm",      "--rows", "24",      "--inner",
                                             "32",  "--columns", "64",     "--tiles", "8"};

// For each workload, the first line is a title built from its parameters, the report names five
// counters, and the last line is the verdict.
TEST(RunCommand, ReportsWhatTheBoardDidAndTheVerdict) {
  struct Case {
    std::vector<std::string> arguments;
    std::string title;
  };
  const Case cases[] = {
      {small_gemm, "run gemm 24 x 32 x 64 (f32) on 8 tiles\n"},
      {{"run", "mlp", "--batch", "24", "--width", "128", "--layers", "2", "--tiles", "8", "--type", "f16"},
       "run mlp 2 layers of 24 x 128 (f16) on 8 tiles\n"},
      {{"run", "attention", "--batch", "1", "--sequence", "64", "--hidden", "64", "--heads", "2", "--query-rows", "16",
        "--key-rows", "32", "--tiles", "16"},
       "run attention batch 1, sequence 64, hidden 64, 2 heads on 16 tiles\n"},
  };
  for (const Case& c : cases) {
    const auto result = run_vornc(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    // The title must be the exact start of standard output, while the counter names may appear
    // anywhere.
    EXPECT_TRUE(result.out.starts_with(c.title)) << result.out;
    for (const char* line : {"tiles touched", "kernels run", "words moved", "largest abs error", "largest rel error"}) {
      EXPECT_NE(result.out.find(line), std::string::npos) << line;
    }
    // "\nmatch\n" forces the verdict to be a whole final line of its own.
    EXPECT_TRUE(result.out.ends_with("\nmatch\n")) << result.out;
  }
}

TEST(RunCommand, GivenOperandsGiveTheirProductAsJson) {
  testing::TemporaryDirectory directory;
  // left = 1 in column 0 of every row, so each output row is right's row 0.
  Json left = Json::array();
  for (int r = 0; r < 24; ++r) {
    Json row = Json::array();
    // Row by row, the left operand is 24 x 32.
    for (int c = 0; c < 32; ++c) row.push_back(c == 0 ? 1.0 : 0.0);
    left.push_back(row);
  }
  Json right = Json::array();
  for (int r = 0; r < 32; ++r) {
    Json row = Json::array();
    // Row 0 of right holds 0.25 * c, so output column 63 is 15.75. The other rows are ones but are
    // multiplied by the left's zeros. Quarter steps are exact binary fractions, so exact equality
    // on doubles holds.
    for (int c = 0; c < 64; ++c) row.push_back(r == 0 ? 0.25 * c : 1.0);
    right.push_back(row);
  }
  testing::write_file(directory.file("operands.json"), Json{{"left", left}, {"right", right}}.dump());
  // With --emit output, standard output is a JSON object whose "output" member holds the product
  // rows.
  const auto result = run_vornc(with(small_gemm, {"--operands", directory.file("operands.json"), "--emit", "output"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const Json output = Json::parse(result.out).at("output");
  ASSERT_EQ(output.size(), 24u);
  for (const Json& row : output) {
    ASSERT_EQ(row.size(), 64u);
    for (std::size_t c = 0; c < 64; ++c) EXPECT_EQ(row[c].get<double>(), 0.25 * static_cast<double>(c));
  }
}

// Operand files are read by the strict reader of schedules: malformed text
// is named by line and column, anything else by the path of the value at
// fault; every refusal exits 2.
TEST(RunCommand, BadOperandsExitTwoNamingTheCause) {
  testing::TemporaryDirectory directory;
  // 24 x 32 and 32 x 64 of ones, with row 3 of the left one cut short.
  Json left = Json::array();
  // Row 3 gets 2 values instead of 32. The remaining rows are full.
  for (int r = 0; r < 24; ++r) left.push_back(Json(std::vector<double>(r == 3 ? 2 : 32, 1.0)));
  const Json right = Json(std::vector<Json>(32, Json(std::vector<double>(64, 1.0))));
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // contained in standard error
  };
  // Shape errors name the value by path, such as left[3]. NaN is a JSON syntax error at column 12,
  // where the N stands. 1e39 is beyond the largest 32-bit float, about 3.4e38, so it is refused as
  // out of range. Key errors only need to name the key.
  const std::vector<Case> cases = {
      {"too few rows", R"({"left": [[1, 2]], "right": []})", "left: must have 24 rows, got 1"},
      {"a short row", Json{{"left", left}, {"right", right}}.dump(), "left[3]: must have 32 values, got 2"},
      {"truncated", R"({"left": [)", "malformed JSON: parse error at line 1, column 11"},
      {"empty", "", "malformed JSON: parse error at line 1, column 1"},
      {"NaN", R"({"left": [[NaN]], "right": []})", "malformed JSON: parse error at line 1, column 12"},
      {"beyond the float range", R"({"left": [[1e39]], "right": []})", "left[0][0]: 1e+39 does not fit a 32-bit float"},
      {"an unknown key", R"({"left": [], "right": [], "bias": []})", "bias"},
      {"a missing key", R"({"left": []})", "right"},
  };
  for (const Case& c : cases) {
    // The same path is rewritten for each case, so every run reads only that case's text.
    const std::string file = directory.file("operands.json");
    testing::write_file(file, c.text);
    const auto result = run_vornc(with(small_gemm, {"--operands", file}));
    EXPECT_EQ(result.status, 2) << c.name;
    // Every refusal is prefixed with "--operands: ", naming the flag whose file was at fault.
    EXPECT_NE(result.err.find("--operands: "), std::string::npos) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
  }
  // Attention operands hold one entry per batch under q, k and v. With batch 1 and empty lists, q
  // is the one reported.
  testing::write_file(directory.file("batches.json"), R"({"q": [], "k": [], "v": []})");
  const auto batches = run_vornc({"run", "attention", "--batch", "1", "--sequence", "32", "--hidden", "64", "--heads",
                                  "2", "--operands", directory.file("batches.json")});
  EXPECT_EQ(batches.status, 2);
  EXPECT_NE(batches.err.find("--operands: q: must hold 1 batches, got 0\n"), std::string::npos) << batches.err;
  // --emit takes only report or output. Anything else is a usage error with status 2.
  const auto emit = run_vornc(with(small_gemm, {"--emit", "summary"}));
  EXPECT_EQ(emit.status, 2);
  EXPECT_NE(emit.err.find("--emit: 'summary' is not report or output\n"), std::string::npos) << emit.err;
  // The help names what the flag takes.
  EXPECT_NE(run_vornc({"run", "gemm", "--help"}).out.find("--operands FILE"), std::string::npos);
}

TEST(RunCommand, OneTilePlanCopiesItsBlocksInPlaceAndMatches) {
  // Once refused by the lowering (each block was sent from tile 0 to tile 0).
  const auto result = run_vornc({"run", "gemm", "--rows", "24", "--inner", "32", "--columns", "64", "--tiles", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("match\n")) << result.out;
}

}  // namespace
}  // namespace vornc
