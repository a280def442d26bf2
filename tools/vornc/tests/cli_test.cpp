// vornc end to end: each subcommand run as a process on small inputs.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "run_vornc.hpp"

namespace vornc {
namespace {

using testing::run_vornc;
using Json = nlohmann::ordered_json;

// Checks a zero exit status and an empty standard error, then parses standard output. The checks
// are EXPECTs, not ASSERTs, so the parse still runs after a failed status. Output that is not JSON
// makes Json::parse throw, and gtest reports the throw as a failure of the test.
Json parse_output(const testing::RunResult& result) {
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return Json::parse(result.out);
}

// Because Json is nlohmann::ordered_json, items() yields keys in the order they appear in the
// printed text. Comparing the result with a Keys list therefore checks the order of the fields as
// well as their names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

using Keys = std::vector<std::string>;

// --- bad input ----------------------------------------------------------------

TEST(Cli, BadInputExitsTwoWithOneLine) {
  // The files written below feed the cases. The check on the directory's entries at the end shows
  // that no case, including those given -o into this directory, left a file behind.
  testing::TemporaryDirectory directory;
  // Truncated JSON, for the malformed-JSON message with its position.
  testing::write_file(directory.file("broken.json"), R"({"layouts":[)");
  // Has a plan's top-level fields (schedule, left, right, output), so lower can tell the user this
  // is a plan rather than a schedule.
  testing::write_file(directory.file("plan.json"), R"({"schedule":{},"left":[],"right":[],"output":[]})");
  // Well-formed, but tile_count 70000 does not fit 16 bits, so the reader's error names the field
  // path.
  testing::write_file(directory.file("wrong.json"),
                      R"({"layouts":[],"phases":[],"allocations":[],"tile_count":70000,"peak_sram":[]})");
  // A kernel command on a tile the schedule does not have.
  testing::write_file(
      directory.file("outside.json"),
      R"({"layouts":[],"phases":[{"type":"Compute","op":0,"commands":[{"tile":9,"output":0,)"
      R"("inputs":[],"arguments":[],"specialization":{"operation":"add","shape":[4],"worker_count":1,)"
      R"("role":"body","alignment":16},"metadata":{}}]}],"allocations":[],"tile_count":4,"peak_sram":[]})");
  // The arguments follow the program name; `message` only has to appear somewhere in standard
  // error.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // a part of the message
  };
  // Every case here is a usage error and must exit with 2, as opposed to the library errors below,
  // which exit with 1.
  const std::vector<Case> cases = {
      {{}, "subcommand"},
      {{"frobnicate"}, "'frobnicate' is not a command (encoder, "},
      {{"encoder", "--bogus"}, "--bogus"},
      {{"encoder", "--tiles"}, "--tiles"},
      {{"encoder", "--tiles", "70000"}, "--tiles: 70000 does not fit 16 bits (at most 65535)"},
      {{"encoder", "--tiles", "sixty"}, "--tiles: 'sixty' is not a number"},
      {{"encoder", "--tiles", "-1"}, "--tiles must not be negative, got -1"},
      {{"--bogus"}, "unknown flag '--bogus' for 'vornc'"},
      {{"gem"}, "'gem' is not a command (encoder, gemm, "},
      {{"gem"}, "; did you mean 'gemm'?"},
      {{"gemm", "--rows", "64", "--inner", "64", "--colums", "64"},
       "unknown flag '--colums' for 'vornc gemm'; did you mean '--columns'?"},
      {{"gemm", "--rows=64", "--iner=64", "--columns", "64"},
       "unknown flag '--iner' for 'vornc gemm'; did you mean '--inner'?"},
      {{"run", "gem"},
       "'gem' is not a subcommand of 'vornc run' (gemm, mlp, attention, transformer); did you mean 'gemm'?"},
      {{"view", "encodr", "-o", directory.file("x.html")}, "did you mean 'encoder'?"},
      {{"encoder", "-o", ""}, "the path is empty (give - for standard output)"},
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
      {{"lower", directory.file("plan.json")}, "(this is a plan; lower reads a schedule, from --emit schedule)"},
      {{"lower", directory.path()}, "cannot read " + directory.path() + ": Is a directory"},
      {{"exchange"}, "subcommand"},
      {{"exchange", "point-to-point", "--sender", "0", "--receiver", "1"}, "--words"},
      {{"exchange", "multicast", "--sender", "0", "--receivers", "1,,2", "--words", "4"}, "--receivers: ''"},
      {{"encoder", "-o", directory.file("missing/out.txt")}, "cannot create " + directory.file("missing/out.txt")},
      {{"encoder", "--emit", "trace", "--macs-per-cycle", "0"}, "--macs-per-cycle: the rate must be at least 1"},
      {{"encoder", "--emit", "view"}, "--emit: 'view' is not one of"},
      {{"view"}, "subcommand"},
      {{"view", "encoder"}, "--output is required"},
      {{"view", "tune", "-o", directory.file("x.html")}, "subcommand"},
      {{"view", "encoder", "--emit", "trace", "-o", directory.file("x.html")}, "--emit"},
      {{"lower", directory.file("outside.json"), "--emit", "trace"},
       "outside.json: phases[0].commands[0].tile: tile 9 is not below the tile count 4"},
      {{"view", "lower", directory.file("outside.json"), "-o", directory.file("outside.html")},
       "outside.json: phases[0].commands[0].tile: tile 9 is not below the tile count 4"},
  };
  // Each case runs vornc as its own process, so one case cannot leave state behind for the next.
  for (const Case& c : cases) {
    const auto result = run_vornc(c.arguments);
    // `shown` is the space-joined command line, printed with each failed expectation to name the
    // case.
    std::string shown;
    for (const auto& a : c.arguments) shown += a + " ";
    // Status 2 is the usage exit code; the stderr text follows so a failure shows what was
    // printed.
    EXPECT_EQ(result.status, 2) << shown << "\n" << result.err;
    // A usage error must print nothing to standard output, not even part of a report.
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << "\ngot: " << result.err;
    // Every message starts with the tool's prefix, whether the CLI parser, a flag reader or a file
    // reader raised it.
    EXPECT_TRUE(result.err.starts_with("vornc: error: ")) << shown << "\ngot: " << result.err;
    // One line, ending in a newline.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << shown << "\n" << result.err;
  }
  // Only the four files written above remain. The cases that name x.html, outside.html or
  // missing/out.txt all failed before creating their output.
  EXPECT_EQ(directory.entries(), (std::vector<std::string>{"broken.json", "outside.json", "plan.json", "wrong.json"}));
}

// --version and --help both exit with 0 and print to standard output.
TEST(Cli, VersionAndHelpNameTheToolAndEveryCommand) {
  const auto version = run_vornc({"--version"});
  EXPECT_EQ(version.status, 0);
  // VORN_VERSION is a string literal macro, joined to the surrounding literals at compile time.
  EXPECT_EQ(version.out, "vornc " VORN_VERSION "\n");
  const auto help = run_vornc({"--help"});
  EXPECT_EQ(help.status, 0);
  // Each name is searched as "\n  name ", at the start of an indented help line followed by a
  // space. A name inside another word or description does not count.
  for (const char* command : {"encoder", "gemm", "mlp", "attention", "lower", "tune", "exchange", "reference"}) {
    EXPECT_NE(help.out.find(fmt::format("\n  {} ", command)), std::string::npos) << command;
  }
}

// Library errors exit with 1 and print exactly one line: "vornc: " followed by the error text.
TEST(Cli, LibraryErrorsExitOneWithTheDebugForm) {
  testing::TemporaryDirectory directory;
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The first five cases break a configuration rule and are named by their flag. The last reaches
  // the library's own check and shows its debug form.
  const std::vector<Case> cases = {
      // A rule of a configuration field is named with the field's flag.
      {{"encoder", "--hidden", "64", "--heads", "3"}, "error: --hidden 64 is not a multiple of heads 3\n"},
      {{"encoder", "--tiles", "0"}, "error: --tiles must be at least 1\n"},
      {{"encoder", "--tiles", "2000"}, "error: --tiles 2000 exceeds the board's 1472 tiles\n"},
      {{"encoder", "--arena", "0x88000:0xe0000", "--arena", "0x58000:0x80000"},
       "error: --arena[1] 0x58000:0x80000 must start at or after the end of --arena[0] 0x88000:0xe0000\n"},
      {{"encoder", "--arena", "0x88000:0xe8001"},
       "error: --arena[0] 0x88000:0xe8001 passes the end of tile SRAM at 0xe8000\n"},
      // Any other error of the library is shown in its debug form.
      {{"attention", "--batch", "1", "--sequence", "128", "--hidden", "16", "--heads", "16"},
       "error: Graph(\"FP16 attention finalization requires an even head dimension\")\n"},
  };
  // Each case runs twice, once to standard output and once to a file, so that an -o destination
  // does not change the status or the message.
  for (const Case& c : cases) {
    for (bool to_file : {false, true}) {
      std::vector<std::string> arguments = c.arguments;
      // The -o pair is appended after the case's own flags.
      if (to_file) arguments.insert(arguments.end(), {"-o", directory.file("out")});
      const auto result = run_vornc(arguments);
      EXPECT_EQ(result.status, 1) << c.arguments[0];
      // An exact match, so the error must be the whole of standard error, with nothing before or
      // after it.
      EXPECT_EQ(result.err, "vornc: " + c.error);
      EXPECT_EQ(result.out, "");
      // The library fails before anything is written, so "out" is never created in either run of
      // any case.
      EXPECT_FALSE(testing::file_exists(directory.file("out")));
    }
  }
}

// The per-tile programs are written as they are lowered. A command whose
// output has no home on the highest tile once failed the lowering after more
// than a megabyte of other programs; the reader now refuses the schedule
// before anything is lowered, and nothing is written either way.
TEST(Cli, AMissingOperandOnTheLastTileIsRefusedBeforeAnythingIsWritten) {
  // A gemm on 256 tiles gives programs large enough that a late failure would already have written
  // a lot of output.
  testing::TemporaryDirectory directory;
  // The schedule is printed to standard output, parsed and edited below, then read back through
  // lower.
  const auto planned = run_vornc(
      {"gemm", "--rows", "256", "--inner", "256", "--columns", "1024", "--tiles", "256", "--emit", "schedule"});
  // ASSERT stops the test here, because parsing an empty or failed output would only add noise.
  ASSERT_EQ(planned.status, 0) << planned.err;
  // Non-const so that an allocation can be erased from it.
  Json schedule = Json::parse(planned.out);
  // Take away the home of the last command's output on the highest tile.
  std::uint64_t tile = 0;
  std::uint64_t tensor = 0;
  // Only Compute phases carry commands; Exchange phases are skipped.
  for (const Json& phase : schedule["phases"]) {
    if (phase["type"] != "Compute") continue;
    for (const Json& command : phase["commands"]) {
      // With >=, the last command seen on the highest tile wins, so `tensor` ends up as that
      // command's output.
      if (command["tile"] >= tile) {
        tile = command["tile"];
        tensor = command["output"];
      }
    }
  }
  // The chosen tile must lie near the top of the 256 tiles, so its program would come late in the
  // lowering.
  ASSERT_GT(tile, 200u);
  Json& allocations = schedule["allocations"];
  // Looks for the Home allocation of that tensor on that tile; staging allocations have another
  // kind and are not matched.
  const auto home = std::find_if(allocations.begin(), allocations.end(), [&](const Json& a) {
    return a["tile"] == tile && a["tensor"] == tensor && a["kind"]["type"] == "Home";
  });
  // Without a Home to remove, the test would not exercise the missing operand at all.
  ASSERT_NE(home, allocations.end());
  allocations.erase(home);
  // The edited schedule is written compactly; lower reads it like any other schedule file.
  testing::write_file(directory.file("schedule.json"), schedule.dump());

  // Only the end of standard error is checked, so the prefix and any path before the message do
  // not matter.
  const std::string error = fmt::format("output tensor {} has no home allocation on tile {}\n", tensor, tile);
  const auto printed = run_vornc({"lower", directory.file("schedule.json"), "--emit", "programs"});
  // The reader refuses the schedule as bad input, giving the usage status 2, not a library
  // failure.
  EXPECT_EQ(printed.status, 2);
  EXPECT_TRUE(printed.err.ends_with(error)) << printed.err;
  // On failure the byte count is printed rather than the output itself, which could be large.
  EXPECT_TRUE(printed.out.empty()) << printed.out.size() << " bytes printed";
  // The same schedule with -o must fail the same way and create no file.
  const auto written =
      run_vornc({"lower", directory.file("schedule.json"), "--emit", "programs", "-o", directory.file("out")});
  EXPECT_EQ(written.status, 2);
  EXPECT_TRUE(written.err.ends_with(error)) << written.err;
  // Only the edited schedule remains, so the -o run did not leave a partial "out" file.
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"schedule.json"});
}

// --- exchange -------------------------------------------------------------------

TEST(Cli, ExchangePlansAreTheLibraryRows) {
  // The exchange command prints the library's rows for one sender and one receiver of 16 words.
  const Json point =
      parse_output(run_vornc({"exchange", "point-to-point", "--sender", "0", "--receiver", "1", "--words", "16"}));
  // The dump is compared as text, so key order, the nine words of each row and their exact values
  // are all fixed.
  EXPECT_EQ(point.dump(), R"({"sender":[1098907651,1084227723,2044723201,1134559232,0,0,0,0,0],)"
                          R"("receiver":[1,1098907651,1679556608,1677968960,1628962816,1084227604,1134559232,0,0]})");
  const Json multicast = parse_output(
      run_vornc({"exchange", "multicast", "--sender", "0", "--receivers", "0x1,2", "--words", "16", "--offset", "0"}));
  // One "receivers" array replaces point-to-point's single "receiver" key, and it comes after
  // "sender".
  EXPECT_EQ(keys(multicast), (Keys{"sender", "receivers"}));
  EXPECT_EQ(multicast["sender"], Json::parse("[1098907651,1084227614,2044723203,1134559232,0,0,0,0,0]"));
  // One row per named receiver: tiles 1 and 2 give two rows.
  ASSERT_EQ(multicast["receivers"].size(), 2u);
  // Each receiver row has the same nine-word length as the sender row.
  for (const Json& row : multicast["receivers"]) EXPECT_EQ(row.size(), 9u);
}

}  // namespace
}  // namespace vornc

namespace vornc {
namespace {

using testing::run_vornc;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Returns an object's keys in printed order, like `keys` above; the schema helpers below compare
// it with exact Keys lists.
std::vector<std::string> field_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// Like parse_output, and also requires the JSON to end in a newline.
Json json_output(const std::vector<std::string>& arguments) {
  const auto result = run_vornc(arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.ends_with("\n"));
  return Json::parse(result.out);
}

// The shape every Schedule has, and the variants of its phases and
// allocations.
void expect_schedule_shape(const Json& schedule) {
  // An ASSERT in a void helper returns from the helper only: the caller's remaining checks still
  // run, but nothing more in this schedule is checked.
  ASSERT_EQ(field_names(schedule), (Keys{"layouts", "phases", "allocations", "tile_count", "peak_sram"}));
  for (const Json& layout : schedule["layouts"]) {
    // Each layout carries exactly these four fields, in this order.
    EXPECT_EQ(field_names(layout), (Keys{"tensor", "tiles", "sharding", "alignment"}));
  }
  for (const Json& phase : schedule["phases"]) {
    // A phase that is not Compute must be an Exchange phase with transfers; any other type fails
    // the next check.
    if (phase["type"] == "Compute") {
      ASSERT_EQ(field_names(phase), (Keys{"type", "op", "commands"}));
      for (const Json& command : phase["commands"]) {
        EXPECT_EQ(field_names(command), (Keys{"tile", "output", "inputs", "arguments", "specialization", "metadata"}));
        EXPECT_EQ(field_names(command["specialization"]),
                  (Keys{"operation", "shape", "worker_count", "role", "alignment"}));
        // Metadata may be empty but must be an object, not null or an array.
        EXPECT_TRUE(command["metadata"].is_object());
      }
    } else {
      ASSERT_EQ(field_names(phase), (Keys{"type", "transfers"}));
      EXPECT_EQ(phase["type"], "Exchange");
      for (const Json& transfer : phase["transfers"]) {
        // A transfer names a single destination; grouping into multicasts appears only in the
        // exchanges output.
        EXPECT_EQ(field_names(transfer), (Keys{"source_tile", "destination_tile", "tensor", "bytes"}));
      }
    }
  }
  // Every allocation carries its lifetime (live_from, live_until) beside its place (tile, address,
  // size).
  for (const Json& allocation : schedule["allocations"]) {
    ASSERT_EQ(field_names(allocation), (Keys{"tensor", "tile", "address", "size", "live_from", "live_until", "kind"}));
    const Json& kind = allocation["kind"];
    // A Home kind carries only its type; any extra field makes this comparison false.
    const bool home = kind == Json{{"type", "Home"}};
    // A staging allocation must also name its phase, and nothing else.
    const bool staging = field_names(kind) == Keys{"type", "phase"} && kind["type"] == "ExchangeStaging";
    // Every allocation must be one of the two kinds; the kind is printed when it is neither.
    EXPECT_TRUE(home || staging) << kind.dump();
  }
  // peak_sram is a list of two-element pairs.
  for (const Json& pair : schedule["peak_sram"]) EXPECT_TRUE(pair.is_array() && pair.size() == 2);
}

// The exchanges output is a list of phases, each split into epochs, with a cost at both levels.
void expect_exchanges_shape(const Json& exchanges) {
  ASSERT_TRUE(exchanges.is_array());
  for (const Json& phase : exchanges) {
    ASSERT_EQ(field_names(phase), (Keys{"phase", "epochs", "cost"}));
    EXPECT_EQ(field_names(phase["cost"]), (Keys{"launches", "estimated_cycles", "payload_words"}));
    for (const Json& epoch : phase["epochs"]) {
      ASSERT_EQ(field_names(epoch), (Keys{"groups", "tile_rows", "cost"}));
      for (const Json& group : epoch["groups"]) {
        ASSERT_EQ(field_names(group),
                  (Keys{"source_tile", "destination_tiles", "tensor", "bytes", "addressing", "sender", "receivers"}));
        // Every group in these outputs uses absolute addressing.
        EXPECT_EQ(group["addressing"], "Absolute");
        // The sender row has nine words, the same length the exchange command prints.
        EXPECT_EQ(group["sender"].size(), 9u);
        // One receiver row per destination tile.
        EXPECT_EQ(group["receivers"].size(), group["destination_tiles"].size());
      }
      // Tile numbers in tile_rows must rise strictly. `first` lets tile 0 pass even though
      // `previous` starts at 0.
      std::uint64_t previous = 0;
      bool first = true;
      for (const Json& entry : epoch["tile_rows"]) {
        ASSERT_TRUE(entry.is_array() && entry.size() == 2);
        const auto tile = entry[0].get<std::uint64_t>();
        EXPECT_TRUE(first || tile > previous);
        previous = tile;
        first = false;
        EXPECT_EQ(entry[1].front(), 0x41800003u);  // the entry word
      }
    }
  }
}

// One program per tile, in tile order, so the index into the array equals each program's "tile"
// field.
void expect_programs_shape(const Json& programs, std::uint64_t tiles) {
  ASSERT_TRUE(programs.is_array());
  ASSERT_EQ(programs.size(), tiles);
  for (std::uint64_t tile = 0; tile < tiles; ++tile) {
    const Json& program = programs[tile];
    ASSERT_EQ(field_names(program), (Keys{"tile", "steps"}));
    EXPECT_EQ(program["tile"], tile);
    for (const Json& step : program["steps"]) {
      // A step is an Exchange reference (phase, epoch, row), a Compute with a resolved command, or
      // an IdleCompute.
      if (step["type"] == "Exchange") {
        EXPECT_EQ(field_names(step), (Keys{"type", "phase", "epoch", "row"}));
      } else if (step["type"] == "Compute") {
        ASSERT_EQ(field_names(step), (Keys{"type", "command"}));
        // A lowered command adds resolved addresses (output_address, input_addresses) to the
        // schedule command's fields.
        EXPECT_EQ(field_names(step["command"]), (Keys{"op", "phase", "output", "inputs", "output_address",
                                                      "input_addresses", "arguments", "specialization", "metadata"}));
      } else {
        // Any step of another type must be IdleCompute, with only its op and phase.
        EXPECT_EQ(field_names(step), (Keys{"type", "op", "phase"}));
        EXPECT_EQ(step["type"], "IdleCompute");
      }
    }
  }
}

// The default summary must equal the golden file byte for byte. VORNC_TEST_DATA is a path macro
// joined at compile time.
TEST(Cli, DefaultEncoderSummaryIsTheGoldenReport) {
  const auto result = run_vornc({"encoder"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, testing::read_file(VORNC_TEST_DATA "/encoder_summary.txt"));
}

// All three JSON forms of the default encoder are checked against their schemas.
TEST(Cli, EncoderEmitsEveryRecordKind) {
  const Json schedule = json_output({"encoder", "--emit", "schedule"});
  expect_schedule_shape(schedule);
  // The default encoder plans for 64 tiles with 22 tensor layouts; the programs list must hold one
  // entry per tile.
  EXPECT_EQ(schedule["tile_count"], 64);
  EXPECT_EQ(schedule["layouts"].size(), 22u);
  expect_exchanges_shape(json_output({"encoder", "--emit", "exchanges"}));
  expect_programs_shape(json_output({"encoder", "--emit", "programs"}), 64);

  // Hexadecimal flags and repeated arenas reach the options.
  const Json small =
      json_output({"encoder", "--tiles", "0x10", "--sequence", "8", "--hidden", "16", "--heads", "2", "--feed-forward",
                   "32", "--arena", "0x58000:0x80000", "--arena", "0x88000:0xe0000", "--emit", "schedule"});
  // "--tiles 0x10" is read as hexadecimal, 16 tiles, and the two arenas are accepted together.
  EXPECT_EQ(small["tile_count"], 16);
}

// Every workload and lower give a trace and a page; the page loads nothing
// from the network.
TEST(Cli, TraceAndBoardViewOfEveryWorkload) {
  // A 16-tile encoder schedule is written first, so "lower" has a file to read.
  testing::TemporaryDirectory directory;
  ASSERT_EQ(run_vornc({"encoder", "--tiles", "16", "--emit", "schedule", "-o", directory.file("schedule.json")}).status,
            0);
  // Each entry is a full set of planner arguments. "view" takes the same arguments with its own
  // -o.
  const std::vector<std::vector<std::string>> workloads = {
      {"encoder"},
      {"gemm", "--rows", "64", "--inner", "64", "--columns", "64", "--tiles", "16"},
      {"mlp", "--batch", "32", "--width", "64", "--layers", "2", "--tiles", "16"},
      {"attention", "--batch", "1", "--sequence", "64", "--hidden", "64", "--heads", "2", "--tiles", "16"},
      {"lower", directory.file("schedule.json")},
  };
  for (const auto& workload : workloads) {
    std::vector<std::string> trace = workload;
    // --launch-cycles 10 is appended; the cost model line below must show it beside the default
    // rates.
    trace.insert(trace.end(), {"--emit", "trace", "--launch-cycles", "10"});
    const Json events = parse_output(run_vornc(trace));
    EXPECT_FALSE(events["traceEvents"].empty()) << workload[0];
    // The cost model text is the same for every workload, so it does not depend on which planner
    // ran.
    EXPECT_EQ(events["otherData"]["cost model"], "16 MACs per cycle, 4 elements per cycle, 10 cycles per launch");

    std::vector<std::string> view = {"view"};
    view.insert(view.end(), workload.begin(), workload.end());
    // Each page is named after its workload's first argument, so the five pages do not overwrite
    // each other.
    view.insert(view.end(), {"-o", directory.file(workload[0] + ".html")});
    const auto result = run_vornc(view);
    EXPECT_EQ(result.status, 0) << workload[0] << ": " << result.err;
    const std::string page = testing::read_file(directory.file(workload[0] + ".html"));
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << workload[0];
    EXPECT_EQ(page.find("http://"), std::string::npos) << workload[0];
    EXPECT_EQ(page.find("https://"), std::string::npos) << workload[0];
  }
}

// For each kind, -o must leave standard output empty and the file equal to what printing gave.
TEST(Cli, OutputFileHoldsWhatStandardOutputShows) {
  testing::TemporaryDirectory directory;
  for (const std::string kind : {"summary", "schedule", "programs"}) {
    const auto printed = run_vornc({"encoder", "--emit", kind});
    const std::string file = directory.file(kind);
    const auto written = run_vornc({"encoder", "--emit", kind, "-o", file});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(testing::read_file(file), printed.out) << kind;
  }
  // Exactly the three files named by kind exist afterwards; no temporary file remains.
  EXPECT_EQ(directory.entries(), (std::vector<std::string>{"programs", "schedule", "summary"}));
}

// -o through a symbolic link writes the link's target and the link stays; an
// existing file keeps its permissions; /dev/stdout, redirected to a file, is
// written through (it once became a file of its own); an empty path is refused.
TEST(Cli, OutputFollowsLinksKeepsPermissionsAndRefusesAnEmptyPath) {
  // Each check uses the small point-to-point exchange plan as its output.
  testing::TemporaryDirectory directory;
  const std::vector<std::string> plan = {"exchange", "point-to-point", "--sender", "1", "--receiver",
                                         "2",        "--words",        "4"};
  const auto printed = run_vornc(plan);
  ASSERT_EQ(printed.status, 0) << printed.err;
  const std::string target = directory.file("target.json");
  const std::string link = directory.file("link.json");
  testing::write_file(target, "old");
  // The target is limited to owner read and write, so a change of mode on rewrite would show.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The link's target is relative, so it resolves inside the directory where the link lives.
  std::filesystem::create_symlink("target.json", link);
  auto arguments = plan;
  arguments.insert(arguments.end(), {"-o", link});
  const auto written = run_vornc(arguments);
  EXPECT_EQ(written.status, 0) << written.err;
  // The link itself is not replaced by a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_file(target), printed.out);
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string redirected = directory.file("redirected.json");
  // Run through the shell so that standard output is a redirected file and -o names /dev/stdout.
  const std::string command = fmt::format(
      "'{}' exchange point-to-point --sender 1 --receiver 2 --words 4 -o /dev/stdout > '{}'", VORNC_PATH, redirected);
  // A zero status from std::system means the shell, and so vornc, exited with 0.
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(testing::read_file(redirected), printed.out);
  // Confirms /dev/stdout is a symbolic link here, so the write above went through a link to the
  // redirected file.
  EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));

  arguments = plan;
  arguments.insert(arguments.end(), {"-o", ""});
  const auto empty = run_vornc(arguments);
  // The empty path is a usage error, status 2, with the hint to use -.
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("the path is empty (give - for standard output)"), std::string::npos) << empty.err;
  EXPECT_EQ(empty.out, "");
  // Only the link, its target and the redirected file exist; writing through the link created
  // nothing beside them.
  EXPECT_EQ(directory.entries(), (std::vector<std::string>{"link.json", "redirected.json", "target.json"}));
}

// For each planner, lower must print exactly what the planner prints itself for programs,
// exchanges and schedule.
TEST(Cli, LowerReadsBackWhatThePlannersWrite) {
  testing::TemporaryDirectory directory;
  struct Case {
    std::vector<std::string> planner;
  };
  const std::vector<Case> cases = {
      {{"encoder", "--sequence", "8", "--hidden", "16", "--heads", "2", "--feed-forward", "32", "--tiles", "8"}},
      {{"attention", "--batch", "1", "--sequence", "64", "--hidden", "64", "--heads", "2", "--tiles", "16"}},
      {{"gemm", "--rows", "64", "--inner", "64", "--columns", "128", "--tiles", "16"}},
      {{"mlp", "--batch", "32", "--width", "128", "--layers", "2", "--tiles", "8", "--type", "f16"}},
  };
  for (const Case& c : cases) {
    // Builds the planner's arguments plus `extra`, leaving c.planner untouched for the next call.
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> arguments = c.planner;
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      return arguments;
    };
    const std::string file = directory.file(c.planner[0] + ".json");
    // The schedule file is named after the planner, one per case.
    ASSERT_EQ(run_vornc(with({"--emit", "schedule", "-o", file})).status, 0);
    for (const std::string kind : {"programs", "exchanges", "schedule"}) {
      const auto direct = run_vornc(with({"--emit", kind}));
      const auto lowered = run_vornc({"lower", file, "--emit", kind});
      ASSERT_EQ(direct.status, 0) << direct.err;
      EXPECT_EQ(lowered.status, 0) << lowered.err;
      // Byte equality covers field order and number formatting as well as content.
      EXPECT_EQ(lowered.out, direct.out) << c.planner[0] << " " << kind;
    }
    // Standard input works the same, and the summary names its source.
    const auto piped = run_vornc({"lower", "-"}, testing::read_file(file));
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The summary names standard input as the source instead of a workload.
    EXPECT_TRUE(piped.out.starts_with("workload         schedule read from standard input\n")) << piped.out;
  }
}

// Every block list must be non-empty, and each block names its tensor, tile, address and the row
// and column range it covers.
void expect_blocks_shape(const Json& blocks) {
  ASSERT_TRUE(blocks.is_array());
  ASSERT_FALSE(blocks.empty());
  for (const Json& block : blocks) {
    EXPECT_EQ(field_names(block), (Keys{"tensor", "tile", "address", "block_row", "block_column", "row_start", "rows",
                                        "column_start", "columns"}));
  }
}

// With --emit plan, gemm prints its schedule together with the block lists of its three matrices.
TEST(Cli, GemmAndMlpEmitTheirPlans) {
  const Json gemm =
      json_output({"gemm", "--rows", "64", "--inner", "64", "--columns", "128", "--tiles", "16", "--emit", "plan"});
  ASSERT_EQ(field_names(gemm), (Keys{"schedule", "left", "right", "output"}));
  expect_schedule_shape(gemm["schedule"]);
  EXPECT_EQ(gemm["schedule"]["tile_count"], 16);
  expect_blocks_shape(gemm["left"]);
  expect_blocks_shape(gemm["right"]);
  expect_blocks_shape(gemm["output"]);
  // Planner allocations live to the end: the largest 64-bit value, exactly.
  EXPECT_EQ(gemm["schedule"]["allocations"][0]["live_until"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(gemm["schedule"]["allocations"][0]["live_until"].dump(), "18446744073709551615");

  const Json mlp =
      json_output({"mlp", "--batch", "32", "--width", "128", "--layers", "3", "--tiles", "8", "--emit", "plan"});
  // The MLP plan has one input, one block list per layer of weights and one output.
  ASSERT_EQ(field_names(mlp), (Keys{"schedule", "input", "weights", "output"}));
  expect_schedule_shape(mlp["schedule"]);
  expect_blocks_shape(mlp["input"]);
  // --layers 3 gives three weight block lists.
  ASSERT_EQ(mlp["weights"].size(), 3u);
  for (const Json& layer : mlp["weights"]) expect_blocks_shape(layer);
  expect_blocks_shape(mlp["output"]);

  // An explicit row block reaches the planner; auto is the tuned choice.
  const auto tuned = run_vornc({"gemm", "--rows", "128", "--inner", "64", "--columns", "128"});
  EXPECT_NE(tuned.out.find("row block 13, type f32"), std::string::npos) << tuned.out;
  const auto chosen =
      run_vornc({"gemm", "--rows", "128", "--inner", "64", "--columns", "128", "--row-block", "0x40", "--type", "f16"});
  EXPECT_NE(chosen.out.find("row block 64, type f16"), std::string::npos) << chosen.out;

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  // Planner rule failures exit with 1. Unreadable values, values that do not fit and missing
  // required flags exit with 2.
  const std::vector<Case> cases = {
      {{"gemm", "--rows", "64", "--inner", "64", "--columns", "65"},
       1,
       "--columns 65 is not a multiple of --block 64\n"},
      {{"gemm", "--rows", "64", "--inner", "64", "--columns", "64", "--row-block", "13", "--block", "128"},
       1,
       "--block must be 64 for f32 (64 or 128 for f16), got 128\n"},
      {{"gemm", "--rows", "64", "--inner", "64", "--columns", "64", "--type", "f64"},
       2,
       "--type: 'f64' is not f32 or f16"},
      {{"gemm", "--rows", "64", "--inner", "64", "--columns", "64", "--row-block", "many"},
       2,
       "--row-block: 'many' is not a number"},
      {{"gemm", "--rows", "65536", "--inner", "64", "--columns", "64"}, 2, "--rows: 65536 does not fit 16 bits"},
      {{"gemm", "--inner", "64", "--columns", "64"}, 2, "--rows"},
      {{"mlp", "--batch", "32", "--width", "128"}, 2, "--layers"},
      {{"mlp", "--batch", "32", "--width", "128", "--layers", "1", "--data-limit", "0x1_0000"},
       2,
       "--data-limit: '0x1_0000' is not a number"},
  };
  for (const Case& c : cases) {
    const auto result = run_vornc(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    // starts_with puts the message directly after the prefix, so nothing may come between them.
    EXPECT_TRUE(result.err.starts_with("vornc: error: " + c.error)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// Each precondition of a planner has its own message, naming the flag and
// the rule, checked in the order a user fixes them and before the row block
// is searched for; the exchange command's flags likewise.
TEST(Cli, EachPreconditionNamesItsFlagAndRule) {
  // gemm --rows 64 --inner 64 --columns 64 with the flags `more` set (a flag
  // given twice is refused as usage, so the three sizes are replaced).
  const std::vector<std::string> gemm = {"gemm", "--rows", "64", "--inner", "64", "--columns", "64"};
  // Replaces the value of a flag already present, or appends the pair if not, since a repeated
  // flag is a usage error. Example: with(gemm, {"--rows","0","--row-block","13"}) sets --rows to 0
  // and appends --row-block 13.
  const auto with = [](std::vector<std::string> arguments, const std::vector<std::string>& more) {
    // Pairs are read two at a time; a trailing unpaired element is ignored.
    for (std::size_t i = 0; i + 1 < more.size(); i += 2) {
      const auto at = std::find(arguments.begin(), arguments.end(), more[i]);
      if (at != arguments.end()) {
        *(at + 1) = more[i + 1];
      } else {
        arguments.insert(arguments.end(), {more[i], more[i + 1]});
      }
    }
    return arguments;
  };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;  // contained in standard error
  };
  // Each case breaks one rule, and the message names the flag that breaks it.
  const std::vector<Case> cases = {
      {with(gemm, {"--rows", "0"}), 1, "--rows must be at least 1\n"},
      {with(gemm, {"--rows", "0", "--row-block", "13"}), 1, "--rows must be at least 1\n"},
      {with(gemm, {"--rows", "10"}), 1, "--rows 10 is fewer than 12, the least one row shard holds\n"},
      {with(gemm, {"--block", "7"}), 1, "--block must be 64 for f32 (64 or 128 for f16), got 7\n"},
      {with(gemm, {"--block", "0"}), 1, "--block must be 64 for f32 (64 or 128 for f16), got 0\n"},
      {with(gemm, {"--block", "7", "--type", "f16"}), 1, "--block must be 64 or 128 for f16, got 7\n"},
      {with(gemm, {"--inner-block", "0"}), 1,
       "--inner-block must be a positive multiple of 8 for f32 (16 for f16), got 0\n"},
      {with(gemm, {"--columns", "60"}), 1, "--columns 60 is not a multiple of --block 64\n"},
      {with(gemm, {"--inner", "100"}), 1, "--inner 100 is not a multiple of --inner-block 32\n"},
      {with(gemm, {"--tiles", "0"}), 1, "--tiles must be at least 1\n"},
      {with(gemm, {"--tiles", "2000"}), 1, "--tiles 2000 exceeds the board's 1472 tiles\n"},
      {with(gemm, {"--data-base", "0xa0010"}), 1, "--data-base 0xa0010 is not a multiple of 32\n"},
      {with(gemm, {"--data-base", "0xe0000", "--data-limit", "0xa0000"}), 1,
       "--data-base 0xe0000 must lie below --data-limit 0xa0000\n"},
      {with(gemm, {"--data-limit", "0xf0000"}), 1, "--data-limit 0xf0000 passes the end of tile SRAM at 0xe8000\n"},
      {with(gemm, {"--row-block", "0"}), 1, "--row-block must be at least 1\n"},
      {with(gemm, {"--row-block", "11"}), 1,
       "--row-block 11 cuts rows 64 into 6 shards of as few as 10 rows, fewer than 12\n"},
      {{"mlp", "--batch", "64", "--width", "256", "--layers", "0"}, 1, "--layers must be at least 1\n"},
      {{"mlp", "--batch", "64", "--width", "100", "--layers", "2"}, 1, "--width 100 is not a multiple of --block 64\n"},
      {{"attention", "--batch", "2", "--sequence", "128", "--hidden", "256", "--heads", "4", "--tiles", "2000"},
       1,
       "--tiles 2000 exceeds the board's 1472 tiles\n"},
      {{"attention", "--batch", "2", "--sequence", "128", "--hidden", "256", "--heads", "3"},
       1,
       "--hidden 256 is not a multiple of --heads 3\n"},
      {{"reference", "--hidden", "9", "--heads", "2"}, 1, "--hidden 9 is not a multiple of heads 2\n"},
      {{"encoder", "--hidden", "9", "--heads", "2"}, 1, "--hidden 9 is not a multiple of heads 2\n"},
      {{"exchange", "point-to-point", "--sender", "0", "--receiver", "1", "--words", "0"},
       2,
       "--words must be 1..4148 (the words of one transfer), got 0\n"},
      {{"exchange", "point-to-point", "--sender", "3", "--receiver", "3", "--words", "1"},
       2,
       "--receiver 3 is the sender's own tile\n"},
      {{"exchange", "point-to-point", "--sender", "5000", "--receiver", "3", "--words", "1"},
       2,
       "--sender 5000 is not a tile of the board, whose tiles are 0..1471\n"},
      {{"exchange", "multicast", "--sender", "0", "--receivers", "1,1", "--words", "1"},
       2,
       "--receivers: tile 1 is named twice\n"},
      {{"exchange", "multicast", "--sender", "0", "--receivers", "1,5000", "--words", "1"},
       2,
       "--receivers: 5000 is not a tile of the board, whose tiles are 0..1471\n"},
  };
  // The joined command line is shown on failure to name the case.
  for (const Case& c : cases) {
    const auto result = run_vornc(c.arguments);
    // Planner preconditions exit with 1; the exchange command's flag checks exit with 2.
    EXPECT_EQ(result.status, c.status) << fmt::format("{}", fmt::join(c.arguments, " ")) << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos)
        << fmt::format("{}", fmt::join(c.arguments, " ")) << ": " << result.err;
    // No case prints a partial report on standard output.
    EXPECT_EQ(result.out, "");
  }
}

// Lists the row blocks tried and the one chosen, printed as compact JSON.
TEST(Cli, TuneListsCandidatesAndTheChoice) {
  EXPECT_EQ(json_output({"tune", "--rows", "128", "--inner-block", "32", "--columns", "128"}).dump(),
            R"({"candidates":[13,15,16,19,22,26,32,43,64,128],"chosen":13})");
  // With 65 rows and columns no candidate fits, so candidates is empty and chosen is JSON null.
  EXPECT_EQ(json_output({"tune", "--rows", "65", "--inner-block", "32", "--columns", "65"}).dump(),
            R"({"candidates":[],"chosen":null})");
  const Json half =
      json_output({"tune", "--rows", "2048", "--inner-block", "32", "--columns", "2048", "--type", "f16"});
  // In f16 the largest candidate for 2048 x 2048 is 256.
  EXPECT_EQ(half["candidates"].back(), 256);
  const Json wide = json_output({"tune", "--rows", "2304", "--inner-block", "32", "--columns", "2304"});
  // At 2304 rows and columns, the choice is 19.
  EXPECT_EQ(wide["chosen"], 19);
}

// The attention plan adds its task lists and block sizes to the schedule.
TEST(Cli, AttentionEmitsItsPlan) {
  const Json plan = json_output({"attention", "--batch", "1", "--sequence", "64", "--hidden", "64", "--heads", "2",
                                 "--tiles", "16", "--emit", "plan"});
  ASSERT_EQ(field_names(plan), (Keys{"schedule", "tasks", "key_values", "head_dimension", "padded_head_dimension",
                                     "query_block_rows", "key_block_rows", "key_block_columns"}));
  expect_schedule_shape(plan["schedule"]);
  // Hidden 64 split over 2 heads gives a head dimension of 32.
  EXPECT_EQ(plan["head_dimension"], 32);
  ASSERT_FALSE(plan["tasks"].empty());
  EXPECT_EQ(
      field_names(plan["tasks"][0]),
      (Keys{"batch", "head", "query_row_start", "query_rows", "tile", "query", "accumulator", "scores", "weights",
            "output", "query_address", "accumulator_address", "scores_address", "weights_address", "output_address"}));
  ASSERT_FALSE(plan["key_values"].empty());
  EXPECT_EQ(field_names(plan["key_values"][0]),
            (Keys{"batch", "head", "key_row_start", "key_rows", "tile", "key_tensor", "value_tensor", "key_address",
                  "value_address", "matrix_size"}));
  // Without --emit, the summary's first line names the attention configuration.
  const auto summary =
      run_vornc({"attention", "--batch", "1", "--sequence", "64", "--hidden", "64", "--heads", "2", "--tiles", "16"});
  EXPECT_EQ(summary.status, 0);
  EXPECT_TRUE(summary.out.starts_with("workload         attention: batch 1, sequence 64, hidden 64, heads 2"))
      << summary.out;
}

// The default reference prints 32 floats under "output", short enough to read back as the same
// float.
TEST(Cli, ReferencePrintsFloatsThatReadBackExactly) {
  const Json output = json_output({"reference"});
  ASSERT_EQ(field_names(output), (Keys{"output"}));
  ASSERT_EQ(output["output"].size(), 32u);
  float sum = 0.0f;
  // The values are summed as floats, read from the JSON doubles, and held to 1e-4.
  for (const Json& value : output["output"]) sum += static_cast<float>(value.get<double>());
  EXPECT_NEAR(sum, 107.46423f, 1e-4f);
  const auto text = run_vornc({"reference"}).out;
  // The printed text keeps the short forms of the first values, not the longer double-precision
  // digits.
  EXPECT_TRUE(text.starts_with(R"({"output":[17.354069,8.073391,5.544778,-26.392069,)")) << text;

  // An explicit input equal to the default gives the same output.
  testing::TemporaryDirectory directory;
  // Builds (i - 9) / 16 for i from 0 to 31, giving -0.5625 up to 1.375 in steps of 1/16; each is
  // exact in binary.
  std::string input = "[";
  for (int i = 0; i < 32; ++i) input += fmt::format("{}{}", i == 0 ? "" : ",", (static_cast<float>(i) - 9.0f) / 16.0f);
  testing::write_file(directory.file("input.json"), input + "]");
  // The reference from this file must print the same text as the default run.
  EXPECT_EQ(run_vornc({"reference", "--input", directory.file("input.json")}).out, text);

  struct Case {
    std::string input;
    int status;
    std::string error;
  };
  // A wrong input length reaches the library and exits with 1. JSON that is not a list of floats
  // is a usage error and exits with 2.
  const std::vector<Case> cases = {
      {"[1,2,3]", 1, "vornc: error: Graph(\"encoder input size mismatch\")\n"},
      {R"({"input":[]})", 2, "expected a list of numbers"},
      {"[1,\"2\"]", 2, "[1]: expected a number"},
      {"[1e39]", 2, "[0]: 1e+39 does not fit a 32-bit float"},
      {"[1,", 2, "malformed JSON"},
  };
  for (const Case& c : cases) {
    testing::write_file(directory.file("bad.json"), c.input);
    const auto result = run_vornc({"reference", "--input", directory.file("bad.json")});
    EXPECT_EQ(result.status, c.status) << c.input;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Zero heads is refused by the library with status 1, not as a usage error.
  EXPECT_EQ(run_vornc({"reference", "--heads", "0"}).status, 1);
}

}  // namespace
}  // namespace vornc
