// vornc end to end: each subcommand run as a process on small inputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_vornc.hpp"

namespace vornc {
namespace {

using testing::run_vornc;
using Json = nlohmann::ordered_json;

Json parse_output(const testing::RunResult& result) {
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return Json::parse(result.out);
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

using Keys = std::vector<std::string>;

// --- bad input ----------------------------------------------------------------

TEST(Cli, BadInputExitsTwoWithOneLine) {
  testing::TemporaryDirectory directory;
  testing::write_file(directory.file("broken.json"), R"({"layouts":[)");
  testing::write_file(directory.file("wrong.json"),
                      R"({"layouts":[],"phases":[],"allocations":[],"tile_count":70000,"peak_sram":[]})");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // a part of the message
  };
  const std::vector<Case> cases = {
      {{}, "subcommand"},
      {{"frobnicate"}, "frobnicate"},
      {{"encoder", "--bogus"}, "--bogus"},
      {{"encoder", "--tiles"}, "--tiles"},
      {{"encoder", "--tiles", "70000"}, "--tiles: 70000 does not fit 16 bits (at most 65535)"},
      {{"encoder", "--tiles", "sixty"}, "--tiles: 'sixty' is not a number"},
      {{"encoder", "--tiles", "-1"}, "--tiles"},
      {{"encoder", "--exchange-base", "0x1000000000"}, "--exchange-base: 0x1000000000 does not fit 32 bits"},
      {{"encoder", "--arena", "0x58000"}, "--arena: '0x58000' is not BASE:LIMIT"},
      {{"encoder", "--arena", "0x58000:x"}, "--arena: 'x' is not a number"},
      {{"encoder", "--emit", "plan"}, "--emit: 'plan' is not one of summary, schedule, exchanges, programs"},
      {{"encoder", "--emit", "everything"}, "--emit: 'everything'"},
      {{"lower"}, "file"},
      {{"lower", directory.file("absent.json")}, "cannot read " + directory.file("absent.json")},
      {{"lower", directory.file("broken.json")}, directory.file("broken.json") + ": malformed JSON: "},
      {{"lower", directory.file("wrong.json")},
       directory.file("wrong.json") + ": tile_count: 70000 does not fit 16 bits"},
      {{"lower", "-"}, "standard input: malformed JSON"},
      {{"exchange"}, "subcommand"},
      {{"exchange", "point-to-point", "--sender", "0", "--receiver", "1"}, "--words"},
      {{"exchange", "multicast", "--sender", "0", "--receivers", "1,,2", "--words", "4"}, "--receivers: ''"},
      {{"encoder", "-o", directory.file("missing/out.txt")}, "cannot create " + directory.file("missing/out.txt")},
  };
  for (const Case& c : cases) {
    const auto result = run_vornc(c.arguments);
    std::string shown;
    for (const auto& a : c.arguments) shown += a + " ";
    EXPECT_EQ(result.status, 2) << shown << "\n" << result.err;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << "\ngot: " << result.err;
    // One line, ending in a newline.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << shown << "\n" << result.err;
  }
  EXPECT_EQ(directory.entries(), (std::vector<std::string>{"broken.json", "wrong.json"}));
}

TEST(Cli, LibraryErrorsExitOneWithTheDebugForm) {
  testing::TemporaryDirectory directory;
  // A transfer to a tile the board does not have fails in the exchange library.
  testing::write_file(directory.file("far.json"),
                      R"({"layouts":[],"phases":[{"type":"Exchange","transfers":[)"
                      R"({"source_tile":0,"destination_tile":2000,"tensor":0,"bytes":64}]}],)"
                      R"("allocations":[{"tensor":0,"tile":0,"address":401408,"size":64,"live_from":0,"live_until":1,)"
                      R"("kind":{"type":"Home"}},{"tensor":0,"tile":2000,"address":335872,"size":64,"live_from":0,)"
                      R"("live_until":1,"kind":{"type":"ExchangeStaging","phase":0}}],"tile_count":2001,"peak_sram":[]})");
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"encoder", "--hidden", "64", "--heads", "3"}, "error: Graph(\"invalid encoder dimensions\")\n"},
      {{"encoder", "--tiles", "0"}, "error: Graph(\"invalid compiler options\")\n"},
      {{"encoder", "--arena", "0x88000:0xe0000", "--arena", "0x58000:0x80000"},
       "error: Graph(\"invalid compiler options\")\n"},
      {{"lower", directory.file("far.json"), "--emit", "exchanges"}, "error: Exchange(Tile(2000))\n"},
      {{"exchange", "point-to-point", "--sender", "0", "--receiver", "1", "--words", "0"}, "error: Count(0)\n"},
      {{"exchange", "point-to-point", "--sender", "3", "--receiver", "3", "--words", "1"}, "error: DuplicateTile\n"},
      {{"exchange", "multicast", "--sender", "0", "--receivers", "1,1", "--words", "1"}, "error: ReceiverSet\n"},
  };
  for (const Case& c : cases) {
    for (bool to_file : {false, true}) {
      std::vector<std::string> arguments = c.arguments;
      if (to_file) arguments.insert(arguments.end(), {"-o", directory.file("out")});
      const auto result = run_vornc(arguments);
      EXPECT_EQ(result.status, 1) << c.arguments[0];
      EXPECT_EQ(result.err, c.error);
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(testing::file_exists(directory.file("out")));
    }
  }
}

// --- exchange -------------------------------------------------------------------

TEST(Cli, ExchangePlansAreTheLibraryRows) {
  const Json point = parse_output(run_vornc({"exchange", "point-to-point", "--sender", "0", "--receiver", "1",
                                             "--words", "16"}));
  EXPECT_EQ(point.dump(), R"({"sender":[1098907651,1084227723,2044723201,1134559232,0,0,0,0,0],)"
                          R"("receiver":[1,1098907651,1679556608,1677968960,1628962816,1084227604,1134559232,0,0]})");
  const Json multicast = parse_output(run_vornc({"exchange", "multicast", "--sender", "0", "--receivers", "0x1,2",
                                                 "--words", "16", "--offset", "0"}));
  EXPECT_EQ(keys(multicast), (Keys{"sender", "receivers"}));
  EXPECT_EQ(multicast["sender"], Json::parse("[1098907651,1084227614,2044723203,1134559232,0,0,0,0,0]"));
  ASSERT_EQ(multicast["receivers"].size(), 2u);
  for (const Json& row : multicast["receivers"]) EXPECT_EQ(row.size(), 9u);
}

}  // namespace
}  // namespace vornc
