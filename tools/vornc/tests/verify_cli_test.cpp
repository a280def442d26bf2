// vornc disasm and vornc verify end to end, and --verify on the planners.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_vornc.hpp"

namespace vornc {
namespace {

using testing::run_vornc;
using Json = nlohmann::ordered_json;

// The exact report for the default encoder's schedule. Several tests compare it against stdout or
// a suffix of it.
constexpr const char* ENCODER_VERIFIED =
    "proven: 2 exchange phases, 12 groups, 28 receive blocks, 260 words, 0 violations\n";

// The default encoder's schedule and lowered exchanges, written once.
class VerifyCli : public ::testing::Test {
 protected:
  // Each test gets a fresh directory with both files written by vornc itself; a failed ASSERT here
  // stops the test before its body runs.
  void SetUp() override {
    ASSERT_EQ(run_vornc({"encoder", "--emit", "schedule", "-o", schedule()}).status, 0);
    ASSERT_EQ(run_vornc({"encoder", "--emit", "exchanges", "-o", exchanges()}).status, 0);
  }
  std::string schedule() const { return directory_.file("schedule.json"); }
  std::string exchanges() const { return directory_.file("exchanges.json"); }
  std::string file(const std::string& name) const { return directory_.file(name); }

 private:
  // Destroyed after each test, removing the schedule, the exchanges and any files a test wrote
  // beside them.
  testing::TemporaryDirectory directory_;
};

TEST_F(VerifyCli, VerifiesALoweringOrTheExchangesWritten) {
  // Lowering the schedule inside verify and reading the exchanges it wrote must give the same
  // report.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"verify", schedule()}, {"verify", schedule(), "--exchanges", exchanges()}}) {
    const auto result = run_vornc(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, ENCODER_VERIFIED);
    EXPECT_EQ(result.err, "");
  }
  // "-" reads the schedule from standard input, which run_vornc fills from its second argument.
  const auto piped = run_vornc({"verify", "-"}, testing::read_file(schedule()));
  EXPECT_EQ(piped.out, ENCODER_VERIFIED);
}

TEST_F(VerifyCli, PlanningCommandsVerifyOnRequest) {
  const auto summary = run_vornc({"encoder", "--verify"});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_TRUE(summary.out.ends_with(ENCODER_VERIFIED)) << summary.out;
  // Without --verify the summary is unchanged.
  const auto plain = run_vornc({"encoder"});
  // Exact equality shows --verify only appends the report after the plain summary.
  EXPECT_EQ(summary.out, plain.out + ENCODER_VERIFIED);
  // Beside a JSON document the report goes to standard error.
  const auto gemm = run_vornc(
      {"gemm", "--rows", "64", "--inner", "64", "--columns", "64", "--tiles", "16", "--emit", "schedule", "--verify"});
  EXPECT_EQ(gemm.status, 0) << gemm.err;
  EXPECT_TRUE(Json::accept(gemm.out));
  EXPECT_TRUE(gemm.err.starts_with("proven: ")) << gemm.err;
  EXPECT_TRUE(gemm.err.ends_with(", 0 violations\n")) << gemm.err;
}

TEST_F(VerifyCli, AViolationIsListedAndExitsOne) {
  // Tile 5's stream in phase 7 loses its return word, and a receive window
  // moves onto another tensor.
  Json phases = Json::parse(testing::read_file(exchanges()));
  // tile_rows is a list of [tile, words] pairs in the first epoch of the first lowered phase.
  Json& rows = phases[0]["epochs"][0]["tile_rows"];
  const auto tile5 = std::find_if(rows.begin(), rows.end(), [](const Json& pair) { return pair[0] == 5; });
  ASSERT_NE(tile5, rows.end());
  (*tile5)[1].erase((*tile5)[1].size() - 1);
  testing::write_file(file("broken.json"), phases.dump());
  const auto result = run_vornc({"verify", schedule(), "--exchanges", file("broken.json")});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.out.find("phase 7 epoch 0 streams: tiles 5 cycle 432: tile 5 word 5: the stream does not end with "
                            "the return word\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(
      result.out.ends_with("\nNOT proven: 1 violations in 2 exchange phases, 12 groups, 28 receive blocks, "
                           "259 words\n"))
      << result.out;
}

TEST_F(VerifyCli, DisasmListsATilesProgramsInTime) {
  // Each epoch gets a header line; each word line then shows its start cycle, the word in hex, its
  // operands and, on the first word of a send or receive, a note. Lines are found by substring, so
  // other output may lie between them.
  const auto result = run_vornc({"disasm", schedule(), "--tile", "5"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> expected = {
      "phase 7 epoch 0: tile 5 (physical 130), 7 words, 432 cycles\n",
      "       0  641c0002  xpic 113, select 2    ; receive 256 words from tile 1 at cycles 112..367 into 0x50000\n",
      "     113  61b94000  pic 56, window 0x50000, control 0x14000\n",
      "phase 12 epoch 0: tile 5 (physical 130), 6 words, 344 cycles\n",
      "      52  7feb0003  send 64, from 0x58000, direction 3    ; 256 words at cycles 52..307 to tiles 13,21,29\n",
      "     116  77e08003  send.cont 192, direction 3\n",
      "     344  43a00000  return\n",
  };
  for (const auto& line : expected) EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  const auto one = run_vornc({"disasm", schedule(), "--tile", "5", "--phase", "12"});
  EXPECT_TRUE(one.out.starts_with("phase 12 epoch 0:")) << one.out;
  // Tile 1000 is on the board (unlike 1472 below) but has no rows, so it gets the idle message
  // rather than an error.
  const auto idle = run_vornc({"disasm", schedule(), "--tile", "1000"});
  EXPECT_EQ(idle.out, "tile 1000 takes part in no exchange epoch\n");
}

TEST_F(VerifyCli, MalformedInputExitsTwo) {
  testing::write_file(file("not-json.json"), "[");
  // A group whose sender holds 3 words, where 9 are expected.
  testing::write_file(file("wrong-row.json"),
                      R"([{"phase":7,"epochs":[{"groups":[{"source_tile":0,"destination_tiles":[1],"tensor":0,)"
                      R"("bytes":4,"addressing":"Absolute","sender":[1,2,3],"receivers":[]}],"tile_rows":[],)"
                      R"("cost":{"launches":1,"estimated_cycles":0,"payload_words":1}}],)"
                      R"("cost":{"launches":1,"estimated_cycles":0,"payload_words":1}}])");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Every case must exit 2 with nothing on stdout, and the message only has to appear within
  // stderr.
  const std::vector<Case> cases = {
      {{"verify", file("not-json.json")}, "malformed JSON"},
      {{"verify", schedule(), "--exchanges", file("not-json.json")}, "malformed JSON"},
      {{"verify", schedule(), "--exchanges", file("wrong-row.json")},
       "[0].epochs[0].groups[0].sender: expected 9 words, found 3"},
      {{"verify", schedule(), "--exchanges", schedule()}, "expected a list, found an object"},
      {{"disasm", schedule()}, "--tile"},
      {{"disasm", schedule(), "--tile", "70000"}, "--tile: 70000 does not fit 16 bits"},
      {{"disasm", schedule(), "--tile", "1472"}, "--tile: 1472 is not a tile of the board"},
      {{"disasm", schedule(), "--tile", "5", "--phase", "0"}, "--phase: 0 is not an exchange phase"},
  };
  for (const Case& c : cases) {
    const auto result = run_vornc(c.arguments);
    EXPECT_EQ(result.status, 2) << c.arguments[0] << " " << c.message << "\n" << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.message << "\ngot: " << result.err;
  }
}

// A schedule that breaks a structural rule, made by hand from the real one:
// lower, disasm and view refuse it naming the field and the rule, verify
// lists every broken rule and ends "NOT proven", exit 1.
TEST_F(VerifyCli, StructuralFaultsAreRefusedWithTheFieldAndTheRule) {
  // Each case edits a fresh copy of this document, so only one rule is broken at a time.
  const Json real = Json::parse(testing::read_file(schedule()));
  // Positions the cases edit: the first compute command, the first
  // transfer, the send buffer of that transfer (its tensor's home on the
  // source tile) and the receive buffer on its destination.
  std::size_t compute = 0;
  while (real["phases"][compute]["type"] != "Compute" || real["phases"][compute]["commands"].empty()) ++compute;
  std::size_t exchange = 0;
  while (real["phases"][exchange]["type"] != "Exchange" || real["phases"][exchange]["transfers"].empty()) ++exchange;
  const Json& transfer = real["phases"][exchange]["transfers"][0];
  // Index of the allocation holding the first transfer's tensor on `tile` with the given kind. It
  // throws when there is none, which makes the test fail with an exception instead of editing the
  // wrong entry.
  const auto allocation = [&](const Json& tile, const char* kind) {
    const Json& list = real["allocations"];
    for (std::size_t a = 0; a < list.size(); ++a) {
      if (list[a]["tensor"] == transfer["tensor"] && list[a]["tile"] == tile && list[a]["kind"]["type"] == kind) {
        return a;
      }
    }
    throw std::runtime_error("no such allocation");
  };
  const std::size_t send = allocation(transfer["source_tile"], "Home");
  const std::size_t receive = allocation(transfer["destination_tile"], "ExchangeStaging");
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string line;  // path: rule
  };
  // Each expected line is "path: rule". The address cases compute the buffer's end as the new
  // address plus the allocation's real size.
  const std::vector<Case> cases = {
      {"a command on tile 1000", [&](Json& s) { s["phases"][compute]["commands"][0]["tile"] = 1000; },
       fmt::format("phases[{}].commands[0].tile: tile 1000 is not below the tile count 64", compute)},
      {"no tiles", [](Json& s) { s["tile_count"] = 0; }, "tile_count: must be at least 1, got 0"},
      {"a send buffer past the end of SRAM", [&](Json& s) { s["allocations"][send]["address"] = 0xf0000; },
       fmt::format("allocations[{}].address: tensor {} on tile {} at 0xf0000..{:#x} passes the end of tile SRAM at "
                   "0xe8000",
                   send, transfer["tensor"].get<int>(), transfer["source_tile"].get<int>(),
                   0xf0000 + real["allocations"][send]["size"].get<std::uint32_t>())},
      {"an allocation of 10^9 bytes", [&](Json& s) { s["allocations"][send]["size"] = 1000000000; },
       fmt::format("allocations[{}].size: 1000000000 bytes do not fit the tile's 0xe8000 bytes of SRAM", send)},
      {"a receive buffer outside the window", [&](Json& s) { s["allocations"][receive]["address"] = 0x60000; },
       fmt::format("allocations[{}].address: receive buffer of tensor {} on tile {} for phase {} at 0x60000..{:#x} "
                   "lies outside the exchange window 0x50000..0x58000",
                   receive, transfer["tensor"].get<int>(), transfer["destination_tile"].get<int>(), exchange,
                   0x60000 + real["allocations"][receive]["size"].get<std::uint32_t>())},
  };
  for (const Case& c : cases) {
    Json broken = real;
    c.edit(broken);
    const std::string path = file("broken.json");
    testing::write_file(path, broken.dump());
    // Every command that reads and lowers a schedule must refuse it before output: exit 2, empty
    // stdout, and the rule prefixed by the file's path.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"lower", path, "--emit", "programs"},
                                               {"lower", path},
                                               {"disasm", path, "--tile", "0"},
                                               {"view", "lower", path, "-o", file("view.html")}}) {
      const auto refused = run_vornc(arguments);
      EXPECT_EQ(refused.status, 2) << c.name << ": " << arguments[0] << "\n" << refused.err;
      EXPECT_EQ(refused.out, "") << c.name;
      EXPECT_NE(refused.err.find(path + ": " + c.line), std::string::npos) << c.name << ": " << arguments[0] << "\n"
                                                                           << refused.err;
    }
    // verify reports the fault instead of refusing it: its first line is "structure: " and the
    // rule, it exits 1, and all exchange counts are 0 because nothing was lowered.
    const auto verified = run_vornc({"verify", path});
    EXPECT_EQ(verified.status, 1) << c.name << "\n" << verified.err;
    EXPECT_TRUE(verified.out.starts_with("structure: " + c.line + "\n")) << c.name << "\n" << verified.out;
    EXPECT_NE(verified.out.find("\nNOT proven: "), std::string::npos) << c.name << "\n" << verified.out;
    EXPECT_TRUE(verified.out.ends_with(" violations in 0 exchange phases, 0 groups, 0 receive blocks, 0 words\n"))
        << c.name << "\n"
        << verified.out;
  }
  // The view command ran once per case with this output path, and no refusal may leave the HTML
  // file behind.
  EXPECT_FALSE(testing::file_exists(file("view.html")));
}

}  // namespace
}  // namespace vornc
