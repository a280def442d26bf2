// The JSON form of the records: exact field order and values, the round trip
// of every record the library reads, and the errors of reading one (each
// naming its field). nlohmann::json stands as the reference for what is
// well-formed JSON and for the compact form the writer must produce.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_json/json.hpp"
#include "vorn_json/writer.hpp"

namespace vorn_json {
namespace {

using namespace vorn_compiler;
using vorn_support::Output;
using vorn_support::OutputError;
using vorn_support::StringOutput;
using Json = nlohmann::ordered_json;

// The compact text of any value with a JSON form.
template <typename T>
std::string json_text(const T& value) {
  // The write result is checked here, so a failing write shows up as a test failure and not as a
  // silently short text.
  StringOutput out;
  EXPECT_TRUE(write_value(out, value).has_value());
  return out.take();
}

// What a JSON document writer makes of `text` once parsed: the same bytes
// when `text` is in the compact form.
std::string reference_form(std::string_view text) { return Json::parse(text).dump(); }

// A float as vornc has always written it: its shortest decimal, read back as
// a double and written as one.
std::string reference_float(float value) {
  const std::string shortest = fmt::format("{}", value);
  // Example: 0.1f formats as "0.1", which becomes the double 0.1 and is written as 0.1. It is not
  // written as the float's exact value widened to a double.
  return Json(std::strtod(shortest.c_str(), nullptr)).dump();
}

// One of every variant and every field, with values at the edges of their
// widths.
Schedule sample_schedule() {
  Schedule schedule;
  schedule.layouts.push_back(Layout{TensorId{1}, {0, 1}, Sharding::Rows, 16});
  // 65535 and 0xffffffff sit at the top of 16-bit and 32-bit fields.
  schedule.layouts.push_back(Layout{TensorId{2}, {65535}, Sharding::Heads, 0xffffffffu});
  KernelCommand command;
  command.tile = 65535;
  // The largest 64-bit id must appear digit for digit, as 18446744073709551615, so integers may
  // not pass through a double on the way out.
  command.output = TensorId{std::numeric_limits<std::uint64_t>::max()};
  command.inputs = {TensorId{0}, TensorId{1}};
  command.arguments = {0, 0xffffffffu};
  command.specialization = SpecializationKey{"gemm_f32", {128, 64}, 255, "inner-block-0", 32};
  // Inserted out of byte order on purpose. The expected text lists "Zeta", "alpha", "label": keys
  // come out in byte order, where an uppercase letter sorts before a lowercase one.
  command.metadata = {{"label", "GEMM block (0, 1) inner block 2"}, {"Zeta", "\"quoted\""}, {"alpha", ""}};
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{0, 1, TensorId{1}, 64}}}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{1}, {command}}});
  // An exchange phase with no transfers must also round trip.
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  schedule.allocations.push_back(Allocation{TensorId{1}, 0, 0x62000, 64, 0, std::numeric_limits<std::uint64_t>::max(),
                                            AllocationKind{AllocationKind::Home{}}});
  schedule.allocations.push_back(
      Allocation{TensorId{1}, 1, 0x52000, 64, 0, 2, AllocationKind{AllocationKind::ExchangeStaging{0}}});
  schedule.tile_count = 65535;
  // 0x12000 appears in the expected text as 73728. The keys must ascend, as a later case shows.
  schedule.peak_sram = {{0, 0x12000}, {1, 0}, {65535, 0xffffffffu}};
  return schedule;
}

// The write result is not checked here. The readers and the expected fragments then catch any
// failure.
std::string schedule_text(const Schedule& schedule) {
  StringOutput out;
  write_schedule(out, schedule);
  return out.take();
}

TEST(JsonRecords, ScheduleKeepsFieldOrderVariantsAndExactIntegers) {
  const std::string text = schedule_text(sample_schedule());
  // Each fragment must appear somewhere in the text. Together they fix field order, variant tags
  // and exact integers without asserting the whole document.
  for (const char* expected : {
           R"({"layouts":[{"tensor":1,"tiles":[0,1],"sharding":"Rows","alignment":16},)",
           R"({"type":"Exchange","transfers":[{"source_tile":0,"destination_tile":1,"tensor":1,"bytes":64}]})",
           R"({"type":"Compute","op":1,"commands":[{"tile":65535,"output":18446744073709551615,"inputs":[0,1],)",
           R"("arguments":[0,4294967295],"specialization":{"operation":"gemm_f32","shape":[128,64],)",
           R"("worker_count":255,"role":"inner-block-0","alignment":32},)",
           R"("metadata":{"Zeta":"\"quoted\"","alpha":"","label":"GEMM block (0, 1) inner block 2"}}]})",
           R"("live_until":18446744073709551615,"kind":{"type":"Home"}})",
           R"("kind":{"type":"ExchangeStaging","phase":0}})",
           R"("tile_count":65535,"peak_sram":[[0,73728],[1,0],[65535,4294967295]]})",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing " << expected << "\nin " << text;
  }
}

TEST(JsonRecords, ScheduleRoundTrips) {
  const Schedule schedule = sample_schedule();
  const std::string text = schedule_text(schedule);
  // The text must first be well-formed JSON before the record reader's round trip is compared.
  ASSERT_TRUE(validate(text).has_value());
  const auto back = read_schedule_unchecked(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, schedule);

  const std::string empty = schedule_text(Schedule{});
  ASSERT_TRUE(validate(empty).has_value());
  // A failed read falls back to the sample, which differs from an empty schedule, so a failure
  // cannot pass as equality.
  EXPECT_EQ(read_schedule_unchecked(empty).value_or(sample_schedule()), Schedule{});
}

// read_schedule holds a schedule to the structural rules (vorn_ir/structure.hpp)
// and names the first one broken, with the count of the others; a plan's
// schedule is named under "schedule.". The record form alone is what
// read_schedule_unchecked reads.
TEST(JsonRecords, SchedulesThatCannotRunAreRefusedWithTheFieldAndTheRule) {
  const std::string sample = schedule_text(sample_schedule());
  ASSERT_TRUE(read_schedule_unchecked(sample).has_value());
  // The same text passes the record reader but fails the structural rules: its tile_count of 65535
  // is above the limit the message names, and other faults are counted after it.
  const auto refused = read_schedule(sample);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure, ReadFailure::Content);
  EXPECT_TRUE(refused.error().message.starts_with("tile_count: 65535 exceeds the board's 1472 tiles (and "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(" more structural faults)")) << refused.error().message;
  // An empty schedule has a single fault, so its message carries no count of others.
  EXPECT_EQ(read_schedule(schedule_text(Schedule{})).error().message, "tile_count: must be at least 1, got 0");

  BlockedGemmConfig config{128, 128, 128, 64, 32, 0, 16, 0xa0000, 0xe8000, GemmDataType::F32};
  // Dereferenced directly; the test assumes this configuration has a row block.
  config.row_block_dimension = *choose_gemm_row_block_for(128, 32, 128, 64, 16, GemmDataType::F32);
  auto gemm = plan_blocked_gemm(config);
  ASSERT_TRUE(gemm.has_value());
  // Oversizing one allocation breaks one structural rule. Read through the plan reader, the field
  // path gains the "schedule." prefix; read alone, it does not.
  gemm->schedule.allocations[0].size = 1000000000;
  StringOutput out;
  ASSERT_TRUE(write_plan(out, *gemm).has_value());
  EXPECT_EQ(read_gemm_plan(out.take()).error().message,
            "schedule.allocations[0].size: 1000000000 bytes do not fit the tile's 0xe8000 bytes of SRAM");
  StringOutput schedule_out;
  ASSERT_TRUE(write_schedule(schedule_out, gemm->schedule).has_value());
  EXPECT_EQ(read_schedule(schedule_out.take()).error().message,
            "allocations[0].size: 1000000000 bytes do not fit the tile's 0xe8000 bytes of SRAM");
}

// What the planners and the lowering produce reads back as it was written,
// through each public reader.
TEST(JsonRecords, PlansExchangesProgramsAndOperandsRoundTrip) {
  BlockedGemmConfig config{128, 128, 128, 64, 32, 0, 16, 0xa0000, 0xe8000, GemmDataType::F32};
  config.row_block_dimension = *choose_gemm_row_block_for(128, 32, 128, 64, 16, GemmDataType::F32);
  const auto gemm = plan_blocked_gemm(config);
  ASSERT_TRUE(gemm.has_value());
  const auto gemm_text = [&] {
    StringOutput out;
    EXPECT_TRUE(write_plan(out, *gemm).has_value());
    return out.take();
  }();
  // A failed read yields a default plan, which cannot equal a planned one.
  EXPECT_EQ(read_gemm_plan(gemm_text).value_or(BlockedGemmPlan{}), *gemm);

  const auto mlp =
      mlp::plan_blocked_mlp(mlp::BlockedMlpConfig{24, 128, 2, 64, 64, 12, 8, 0xa0000, 0xe8000, GemmDataType::F32});
  ASSERT_TRUE(mlp.has_value()) << fmt::format("{}", mlp.error());
  StringOutput mlp_out;
  write_plan(mlp_out, *mlp);
  EXPECT_EQ(read_mlp_plan(mlp_out.take()).value_or(mlp::BlockedMlpPlan{}), *mlp);

  const auto attention = attention::plan_flash_attention(attention::FlashAttentionConfig{.batch_size = 1,
                                                                                         .sequence_length = 64,
                                                                                         .hidden_size = 64,
                                                                                         .attention_heads = 2,
                                                                                         .query_block_rows = 16,
                                                                                         .key_block_rows = 0,
                                                                                         .tile_count = 16,
                                                                                         .data_base = 0xA0000,
                                                                                         .data_limit = 0xE8000});
  ASSERT_TRUE(attention.has_value()) << fmt::format("{}", attention.error());
  StringOutput attention_out;
  write_plan(attention_out, *attention);
  EXPECT_EQ(read_attention_plan(attention_out.take()).value_or(attention::FlashAttentionPlan{}), *attention);

  const auto topology = vorn_exchange::Topology::tarsk();
  const auto exchanges = gemm->schedule.lower_exchanges(topology);
  ASSERT_TRUE(exchanges.has_value());
  std::size_t phases_written = 0;
  StringOutput exchanges_out;
  // The callback must run exactly once per lowered phase.
  write_exchanges(exchanges_out, *exchanges, [&] { ++phases_written; });
  EXPECT_EQ(phases_written, exchanges->size());
  EXPECT_EQ(read_exchanges(exchanges_out.take()).value_or(std::vector<LoweredExchangePhase>{}), *exchanges);

  const auto programs = gemm->schedule.lower_tile_programs(topology);
  ASSERT_TRUE(programs.has_value());
  StringOutput programs_out;
  write_tile_programs(programs_out, *programs);
  EXPECT_EQ(read_tile_programs(programs_out.take()).value_or(std::vector<LoweredTileProgram>{}), *programs);

  // Edge floats: a negative zero, the smallest positive subnormal, and a value near the float
  // maximum.
  const GemmOperands gemm_operands{{{1.0f, -0.5f}, {0.1f, 3e38f}}, {{-0.0f}, {1e-45f}}};
  StringOutput operands_out;
  write_operands(operands_out, gemm_operands);
  const std::string operands_text = operands_out.take();
  // Whole numbers keep a ".0", negative zero keeps its sign, and large or tiny values use the
  // exponent form with an explicit sign. This is the same text as the reference float form.
  EXPECT_EQ(operands_text, R"({"left":[[1.0,-0.5],[0.1,3e+38]],"right":[[-0.0],[1e-45]]})");
  const auto operands_back = read_gemm_operands(operands_text);
  ASSERT_TRUE(operands_back.has_value()) << operands_back.error().message;
  EXPECT_EQ(*operands_back, gemm_operands);
  // Equality alone cannot tell -0.0 from 0.0, so the sign bit is checked separately.
  EXPECT_TRUE(std::signbit(operands_back->right[0][0]));
  const MlpOperands mlp_operands{{{2.0f}}, {{{1.0f}}, {{0.25f}}}};
  StringOutput mlp_operands_out;
  write_operands(mlp_operands_out, mlp_operands);
  EXPECT_EQ(read_mlp_operands(mlp_operands_out.take()).value_or(MlpOperands{}), mlp_operands);
  const AttentionOperands attention_operands{{{{1.0f}}}, {{{2.0f}}}, {{{3.0f}, {4.0f}}}};
  StringOutput attention_operands_out;
  write_operands(attention_operands_out, attention_operands);
  EXPECT_EQ(read_attention_operands(attention_operands_out.take()).value_or(AttentionOperands{}), attention_operands);
}

// Numbers are read as the nearest float; beyond the float range, or not a
// number, they are refused with their place.
TEST(JsonRecords, NumbersReadAsTheNearestFloat) {
  // The integer one past the 64-bit range is still a finite float. 1e-50 is below the smallest
  // subnormal and reads as 0.
  const auto read = read_numbers("[0, -0, -0.0, 1, -7, 0.1, 1e-3, 3.4028235e38, 18446744073709551616, 1e-50]");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const std::vector<float> expected = {0.0f, 0.0f, -0.0f, 1.0f, -7.0f, 0.1f, 1e-3f, 3.4028235e38f, 1.8446744e19f, 0.0f};
  EXPECT_EQ(*read, expected);
  EXPECT_FALSE(std::signbit((*read)[1]));  // "-0" is the integer 0
  EXPECT_TRUE(std::signbit((*read)[2]));
  struct Case {
    const char* text;
    const char* message;
  };
  // Each refusal is a content failure. Its message names the element's index, or "the document"
  // when the top level is not a list.
  for (const Case& c : {
           Case{"[1e39]", "[0]: 1e+39 does not fit a 32-bit float"},
           Case{"[1, -3.5e38]", "[1]: -3.5e+38 does not fit a 32-bit float"},
           // Just above the largest float, but nearer to it than to twice
           // the step below it: read as the largest float.
           Case{"[3.4028235677973366e38]", "[0]: 3.4028235677973366e+38 does not fit a 32-bit float"},
           Case{"[1,\"2\"]", "[1]: expected a number, found a text"},
           Case{"[null]", "[0]: expected a number, found null"},
           Case{R"({"input":[]})", "the document: expected a list of numbers, found an object"},
       }) {
    const auto refused = read_numbers(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().failure, ReadFailure::Content);
  }
  // A little below the refused value above, this rounds down to the largest finite float instead
  // of overflowing.
  EXPECT_EQ(read_numbers("[3.4028235677973362e38]").value_or(std::vector<float>{}),
            std::vector<float>{std::numeric_limits<float>::max()});
}

TEST(JsonRecords, LoweredRecordsUseTypeTagsAndPairs) {
  LoweredExchangeEpoch epoch;
  LoweredExchangeGroup group;
  group.source_tile = 3;
  group.destination_tiles = {4, 5};
  group.tensor = TensorId{7};
  group.bytes = 8;
  group.sender = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The empty braces zero-fill the second receiver, which is written as nine zeros.
  group.receivers = {{0x41800003u, 0, 0, 0, 0, 0, 0, 0, 0}, {}};
  epoch.groups.push_back(group);
  // Given with key 5 before key 3, but written as [[3,...],[5,...]]: pairs are written in
  // ascending key order. Words are written as plain integers, e.g. 0x43A00000 as 1134559232.
  epoch.tile_rows = {{5, {1, 2}}, {3, {0x43A00000u}}};
  epoch.cost = ExchangeCost{1, 99, 2};
  LoweredExchangePhase phase{4, {epoch}, epoch.cost};
  // "addressing" is never set here, so "Absolute" is its default value. The phase's own cost
  // repeats the epoch's.
  EXPECT_EQ(json_text(phase),
            R"({"phase":4,"epochs":[{"groups":[{"source_tile":3,"destination_tiles":[4,5],"tensor":7,"bytes":8,)"
            R"("addressing":"Absolute","sender":[1,2,3,4,5,6,7,8,9],"receivers":[[1098907651,0,0,0,0,0,0,0,0],)"
            R"([0,0,0,0,0,0,0,0,0]]}],"tile_rows":[[3,[1134559232]],[5,[1,2]]],)"
            R"("cost":{"launches":1,"estimated_cycles":99,"payload_words":2}}],)"
            R"("cost":{"launches":1,"estimated_cycles":99,"payload_words":2}})");

  LoweredComputeCommand command;
  command.op = OpId{1};
  command.phase = 2;
  command.output = TensorId{3};
  command.inputs = {TensorId{4}};
  command.output_address = 0x80000;
  command.input_addresses = {0x50000};
  command.specialization.operation = "copy_u64";
  command.metadata = {{"label", "x"}};
  // One step of each variant. The compute command leaves arguments, shape, worker count, role and
  // alignment unset, and the writer still writes each of them as an empty list, 0 or "".
  LoweredTileProgram program{
      9,
      {LoweredTileStep{LoweredTileStep::Exchange{0, 0, {0x40C00000u}}},
       LoweredTileStep{LoweredTileStep::Compute{command}}, LoweredTileStep{LoweredTileStep::IdleCompute{OpId{5}, 5}}}};
  EXPECT_EQ(json_text(program),
            R"({"tile":9,"steps":[{"type":"Exchange","phase":0,"epoch":0,"row":[1086324736]},)"
            R"({"type":"Compute","command":{"op":1,"phase":2,"output":3,"inputs":[4],"output_address":524288,)"
            R"("input_addresses":[327680],"arguments":[],"specialization":{"operation":"copy_u64","shape":[],)"
            R"("worker_count":0,"role":"","alignment":0},"metadata":{"label":"x"}}},)"
            R"({"type":"IdleCompute","op":5,"phase":5}]})");
}

TEST(JsonRecords, FloatsReadBackAsTheSameFloat) {
  for (float value : {0.1f, -26.392069f, 1e-38f, 3.4028235e38f, 17.354069f, -0.0f, 1.0f, 1.0f / 3.0f}) {
    const std::string text = json_text(value);
    // Reading the text back as a float must give the very same value.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    EXPECT_LE(text.size(), 16u) << text;  // the shortest form, not 17 digits of a double
  }
}

// Replaces the first occurrence of `from` in the sample's JSON by `to`.
std::string mutated(const std::string& from, const std::string& to) {
  std::string text = schedule_text(sample_schedule());
  const std::size_t at = text.find(from);
  // A missing `from` fails the test and leaves the text unchanged, so that case then checks the
  // untouched sample.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(JsonRecords, ReadingNamesTheWrongField) {
  struct Case {
    std::string from;
    std::string to;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("commands":[{"tile":65535)", R"("commands":[{"tile":70000)",
       "phases[1].commands[0].tile: 70000 does not fit 16 bits"},
      {R"("worker_count":255)", R"("worker_count":256)",
       "phases[1].commands[0].specialization.worker_count: 256 does not fit 8 bits"},
      {R"("bytes":64)", R"("bytes":-64)", "phases[0].transfers[0].bytes: expected an unsigned integer, found -64"},
      {R"("bytes":64)", R"("bytes":64.5)", "phases[0].transfers[0].bytes: expected an unsigned integer, found 64.5"},
      {R"("bytes":64)", R"("bytes":"64")", "phases[0].transfers[0].bytes: expected an unsigned integer, found a text"},
      {R"("live_until":18446744073709551615)", R"("live_until":18446744073709551616)",
       "allocations[0].live_until: expected an unsigned integer"},
      {R"("tiles":[0,1])", R"("tiles":[0,1],"extra":1)", "layouts[0]: unknown field \"extra\""},
      {R"(,"alignment":16},)", R"(},)", "layouts[0]: missing field \"alignment\""},
      {R"("sharding":"Rows")", R"("sharding":"Diagonal")", "layouts[0].sharding: unknown variant \"Diagonal\""},
      {R"({"type":"Home"})", R"({"type":"Away"})", "allocations[0].kind.type: unknown variant \"Away\""},
      {R"({"type":"Home"})", R"({"type":"Home","phase":1})", "allocations[0].kind: unknown field \"phase\""},
      {R"({"type":"Exchange","transfers":[{)", R"({"transfers":[{)", "phases[0]: missing field \"type\""},
      {R"("label":"GEMM)", R"("label":7,"x":"GEMM)", "phases[1].commands[0].metadata.label: expected a text"},
      {R"([[0,73728],[1,0])", R"([[1,73728],[1,0])", "peak_sram[1][0]: key 1 repeats or is out of ascending order"},
      {R"([[0,73728],)", R"([[0],)", "peak_sram[0]: expected a [key, value] pair"},
      {R"("tile_count":65535)", R"("tile_count":null)", "tile_count: expected an unsigned integer, found null"},
      {R"({"layouts":[)", R"([{"layouts":[)", "expected"},
  };
  for (const Case& c : cases) {
    const std::string text = mutated(c.from, c.to);
    const auto schedule = read_schedule_unchecked(text);
    ASSERT_FALSE(schedule) << c.to;
    // validate separates the one case whose text is not JSON at all. That case is a Malformed
    // failure; every other case is a Content failure naming its field.
    if (!validate(text)) {
      // Only the last case makes the text itself malformed.
      EXPECT_NE(schedule.error().message.find("malformed JSON"), std::string::npos) << schedule.error().message;
      EXPECT_EQ(schedule.error().failure, ReadFailure::Malformed);
      continue;
    }
    EXPECT_TRUE(schedule.error().message.starts_with(c.message))
        << "got: " << schedule.error().message << "\nwant: " << c.message;
    EXPECT_EQ(schedule.error().failure, ReadFailure::Content);
  }
  ASSERT_TRUE(validate("[]"));
  // Well-formed JSON of the wrong kind at the top level is refused as "the document".
  EXPECT_EQ(read_schedule_unchecked("[]").error().message, "the document: expected an object, found a list");
}

TEST(JsonRecords, ValidationRejectsRepeatedKeysAndBrokenText) {
  // The repeat is inside a nested object, and its failure kind is RepeatedKey rather than
  // Malformed.
  EXPECT_EQ(validate(R"({"a":1,"b":{"a":2,"a":3}})").error(),
            (ReadError{"malformed JSON: the key \"a\" repeats in an object", ReadFailure::RepeatedKey}));
  // The same key in two different objects is not a repeat.
  EXPECT_TRUE(validate(R"({"a":1,"b":{"a":2}})"));
  // Empty input, an unclosed object, a missing value, a trailing comma, a cut-off literal and two
  // documents in a row.
  for (const char* text : {"", "{", R"({"a":})", "[1,]", "nul", "{} {}"}) {
    const auto parsed = validate(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().message.starts_with("malformed JSON: ")) << parsed.error().message;
    // The parser's message must fit on one line.
    EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos);
    EXPECT_EQ(parsed.error().failure, ReadFailure::Malformed);
  }
}

// The order in which refusals win, each case with the message the reader
// gives (the same the document reader it replaced gave), and whether a
// plan's "schedule" field is noticed.
TEST(JsonRecords, RefusalsComeInTheirOrder) {
  const std::string sample = schedule_text(sample_schedule());
  struct Case {
    std::string text;
    std::string message;  // empty: read
    bool schedule_field = false;
  };
  // The order of this list matters: the checks after the loop refer to cases[7] (variant keys in
  // swapped order), cases[15] (unicode escapes) and cases[20] (a byte order mark before the
  // sample).
  const std::vector<Case> cases = {
      {sample, ""},
      {mutated(R"("tile":65535)", R"("tile":70000)"), "phases[1].commands[0].tile: 70000 does not fit 16 bits"},
      // An unknown field is named before a bad value, wherever it stands.
      {mutated(R"("tiles":[0,1])", R"("tiles":[0,-1],"extra":1)"), "layouts[0]: unknown field \"extra\""},
      {mutated(R"({"tensor":1,"tiles":[0,1])", R"({"extra":1,"tensor":1,"tiles":[0,-1])"),
       "layouts[0]: unknown field \"extra\""},
      // A missing field is named before a bad value.
      {mutated(R"("tiles":[0,1],"sharding":"Rows")", R"("tiles":[0,-1])"), "layouts[0]: missing field \"sharding\""},
      // Within a record, fields are checked in field order, not text order.
      {mutated(R"({"tensor":1,"tiles":[0,1],"sharding":"Rows","alignment":16})",
               R"({"alignment":"x","sharding":"Rows","tiles":[0,1],"tensor":-1})"),
       "layouts[0].tensor: expected an unsigned integer, found -1"},
      // A variant whose type is not its first key.
      {mutated(R"({"type":"Exchange","transfers":[{)", R"({"transfers":[{)"), "phases[0]: missing field \"type\""},
      {mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"phase":0,"type":"ExchangeStaging"})"), ""},
      {mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"phase":1e3,"type":"ExchangeStaging"})"),
       "allocations[1].kind.phase: expected an unsigned integer, found 1000.0"},
      {mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"phase":0,"type":7})"),
       "allocations[1].kind.type: expected a text, found an unsigned integer"},
      {mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"type":"ExchangeStaging","phase":0,"type":"Home"})"),
       "malformed JSON: the key \"type\" repeats in an object"},
      // A repeated key, even inside an ignored value, is reported before any
      // record error; malformed text before both.
      {mutated(R"("tile":65535)", R"("tile":70000,"x":{"a":[{"b":1,"b":2}]})"),
       "malformed JSON: the key \"b\" repeats in an object"},
      {mutated(R"("tile":65535)", R"("tile":70000,"x":{"a":1,"a":2},)"),
       "malformed JSON: parse error at line 1, column 319: syntax error while parsing object key - unexpected ','; "
       "expected string literal"},
      {mutated(R"("peak_sram":[[0,73728],)", R"("peak_sram":[[0,73728,5],)"),
       "peak_sram[0]: expected a [key, value] pair"},
      {mutated(R"("peak_sram":[[0,73728],)", R"("peak_sram":[[70000,73728,5],)"),
       "peak_sram[0]: expected a [key, value] pair"},
      {mutated(R"("label":"GEMM)", R"("label":"\u00e9\ud83d\ude00\n\"GEMM)"), ""},
      {mutated(R"("bytes":64)", R"("bytes":1.5e308)"),
       "phases[0].transfers[0].bytes: expected an unsigned integer, found 1.5e+308"},
      {mutated(R"("bytes":64)", R"("bytes":-9223372036854775809)"),
       "phases[0].transfers[0].bytes: expected an unsigned integer, found -9.223372036854776e+18"},
      {mutated(R"("bytes":64)", R"("bytes":-0)"),
       "phases[0].transfers[0].bytes: expected an unsigned integer, found 0"},
      {"{\"schedule\":" + sample + "}", "the document: unknown field \"schedule\"", true},
      {"\xEF\xBB\xBF" + sample, ""},
      {" [ ] ", "the document: expected an object, found a list"},
      {"",
       "malformed JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    const auto read = read_schedule_unchecked(c.text);
    // An empty expected message means the read must succeed.
    EXPECT_EQ(read ? std::string() : read.error().message, c.message) << c.text;
    if (!read) {
      // Only the case wrapping the sample in a "schedule" object sets this flag.
      EXPECT_EQ(read.error().schedule_field, c.schedule_field) << c.text;
    }
  }
  // What was read is what the text says.
  EXPECT_EQ(read_schedule_unchecked(cases[7].text).value_or(Schedule{}), sample_schedule());
  EXPECT_EQ(read_schedule_unchecked(cases[20].text).value_or(Schedule{}), sample_schedule());
  const auto unicode = read_schedule_unchecked(cases[15].text);
  ASSERT_TRUE(unicode.has_value());
  EXPECT_EQ(unicode->phases[1].compute()->commands[0].metadata.at("label"),
            "\xC3\xA9\xF0\x9F\x98\x80\n\"GEMM block (0, 1) inner block 2");
}

TEST(JsonRecords, RepeatedKeysAreFoundInLargeObjects) {
  std::string entries;
  // 5000 distinct keys come first, then "k4999" repeats at the end, far from its first occurrence.
  for (int i = 0; i < 5000; ++i) entries += fmt::format("\"k{}\":\"v\",", i);
  const std::string text = mutated(R"("metadata":{)", "\"metadata\":{" + entries + "\"k4999\":\"w\",");
  EXPECT_EQ(read_schedule_unchecked(text).error().message, "malformed JSON: the key \"k4999\" repeats in an object");
  EXPECT_EQ(validate(text).error().message, "malformed JSON: the key \"k4999\" repeats in an object");
}

TEST(JsonRecords, ReaderAcceptsExactlyWhatTheParserAccepts) {
  // Numbers at the edges of the grammar, bad escapes, lone surrogates, overlong and out-of-range
  // UTF-8, trailing text, byte order marks and comments. For each, validate must accept exactly
  // when nlohmann::json::accept does.
  for (const char* text : {
           "0",
           "-0",
           "1.5e3",
           "1E+2",
           "-1e-2",
           "01",
           "1.",
           ".5",
           "+1",
           "1e",
           "--1",
           "18446744073709551616",
           "1e999",
           "-1e999",
           "\"\\u0000\"",
           "\"\\ud800\"",
           "\"\\udc00\"",
           "\"\\ud800\\udc00\"",
           "\"\\x\"",
           "\"\xC3\xA9\"",
           "\"\xC3\"",
           "\"\xE0\x80\x80\"",
           "\"\xED\xA0\x80\"",
           "\"\xF4\x90\x80\x80\"",
           "\"\xF0\x9F\x98\x80\"",
           "\"tab\there\"",
           "[1,2",
           "[1 2]",
           "{\"a\" 1}",
           "{\"a\":1,}",
           "{,}",
           "[,]",
           "true",
           "tru",
           "falsey",
           "null ",
           " \t\r\n{}",
           "{} x",
           "\xEF\xBB\xBF{}",
           "\xEF\xBB{}",
           "/*c*/{}",
           "[[[[[[[[[[]]]]]]]]]]",
           "{\"a\":{\"b\":[{}]}}",
           "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
       }) {
    const std::string_view view(text);
    const bool accepted = static_cast<bool>(validate(view));
    EXPECT_EQ(accepted, Json::accept(view)) << text;
    if (!accepted) {
      // The message is the parser's own.
      try {
        const Json parsed = Json::parse(view);
        ADD_FAILURE() << "parsed: " << parsed.dump();
      } catch (const nlohmann::json::exception& e) {
        std::string message = e.what();
        // Drops the library's bracketed exception id, up to and including "] ", leaving the text
        // the reader is expected to quote.
        message.erase(0, message.find("] ") + 2);
        EXPECT_EQ(validate(view).error().message, "malformed JSON: " + message) << text;
        EXPECT_EQ(read_schedule_unchecked(view).error().message, "malformed JSON: " + message) << text;
      }
    }
  }
}

// Fails every write once `limit` bytes have gone through, and counts the
// bytes it was handed.
class FailingOutput final : public Output {
 public:
  explicit FailingOutput(std::size_t limit) : limit_(limit) {}
  // Counts every byte offered, including the piece that fails.
  std::size_t handed = 0;

 protected:
  std::expected<void, OutputError> write_through(std::string_view bytes) override {
    handed += bytes.size();
    // The count only grows, so once past the limit every later write fails as well.
    if (handed > limit_) return std::unexpected(OutputError{"cannot write: disk full"});
    return {};
  }

 private:
  std::size_t limit_;
};

TEST(JsonRecords, AFailingOutputEndsWritingWithItsError) {
  // About 6 MB, several times the output's buffer.
  Schedule schedule = sample_schedule();
  // 100000 copies of one layout make a text far larger than one output buffer.
  for (int i = 0; i < 100000; ++i) schedule.layouts.push_back(schedule.layouts.front());
  for (std::size_t limit : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 20}) {
    FailingOutput out(limit);
    // Limits of 0, 100 and 1 MiB put the failure in the first write, early in the text, and after
    // several buffers.
    const auto written = write_schedule(out, schedule);
    ASSERT_FALSE(written.has_value()) << limit;
    EXPECT_EQ(written.error(), OutputError{"cannot write: disk full"});
    // The error persists: a later flush reports it again.
    EXPECT_EQ(out.flush().error(), OutputError{"cannot write: disk full"});
    // Nothing was handed over after the failing piece of at most one buffer.
    EXPECT_LE(out.handed, limit + (std::size_t{1} << 20)) << limit;
  }
}

TEST(JsonRecords, WrittenTextsAndFloatsMatchTheDocumentForm) {
  KernelCommand command;
  // Every escape kind, DEL (0x7f, left as itself), non-ASCII bytes and '/' (not escaped). The
  // trailing NUL is appended through std::string(1, '\0') because a string literal would end
  // there.
  command.specialization.operation = std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f \xC3\xA9/") + std::string(1, '\0');
  command.metadata = {{"k\n", "\xF0\x9F\x98\x80"}, {"", "\x02"}};
  // Texts and number lists longer than the writer's buffer, with and
  // without escapes, land across its boundaries.
  KernelCommand long_command = command;
  long_command.metadata = {{"plain", std::string(100000, 'x')},
                           {"escaped", std::string(70000, 'y') + "\n\"" + std::string(70000, '\x01')}};
  // The products wrap around in 32 bits, which gives numbers of varying digit counts.
  for (std::uint32_t i = 0; i < 40000; ++i) long_command.arguments.push_back(i * 104729u);
  Phase phase{Phase::Compute{OpId{3}, {command, long_command, command}}};
  StringOutput out;
  JsonWriter writer(out);
  writer.value(phase);
  writer.flush();
  const std::string written = out.take();
  // Parsing and re-dumping compact JSON gives back the same bytes, so equality proves the writer's
  // output is in the compact form.
  EXPECT_EQ(written, reference_form(written));

  std::vector<float> floats = {0.0f,
                               -0.0f,
                               1.0f,
                               0.1f,
                               1e-5f,
                               1e-4f,
                               123456789.0f,
                               1e15f,
                               1e16f,
                               1e17f,
                               3.4028235e38f,
                               1.17549435e-38f,
                               1e-45f,
                               -2.5f,
                               16777216.0f,
                               1.0f / 3.0f,
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  // And a sweep over the bit patterns of finite floats.
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00012345u) floats.push_back(std::bit_cast<float>(bits));
  for (float value : floats) {
    StringOutput fast;
    JsonWriter float_writer(fast);
    // Infinity and NaN are written as null, as the reference's dump of a non-finite double is.
    float_writer.float_number(value);
    float_writer.flush();
    EXPECT_EQ(fast.take(), reference_float(value)) << value;
  }
}

// The writer looks for bytes to escape a word at a time: a quote, a
// backslash or a control character must be found wherever it stands in a
// word or in the short tail, also next to multi-byte UTF-8.
TEST(JsonRecords, EveryByteToEscapeIsFoundWhereverItStands) {
  // A one-byte and a two-byte filler move the byte under test to every offset relative to the
  // eight-byte words.
  for (const std::string_view filler : {std::string_view("a"), std::string_view("\xC3\xA9")}) {
    // 1 to 17 fillers cover texts shorter than a word, a whole word, and words plus a short tail.
    for (std::size_t length = 1; length <= 17; ++length) {
      for (std::size_t position = 0; position < length; ++position) {
        for (int byte = 0; byte < 0x80; ++byte) {
          std::string text;
          for (std::size_t i = 0; i < length; ++i) {
            if (i == position) {
              text += static_cast<char>(byte);
            } else {
              text += filler;
            }
          }
          StringOutput out;
          JsonWriter writer(out);
          writer.text(text);
          writer.flush();
          // The reference is nlohmann's dump of the same string.
          ASSERT_EQ(out.take(), Json(text).dump()) << "byte " << byte << " at " << position << " of " << length;
        }
      }
    }
  }
}

// A text for an HTML <script> element: no '<' and no control character
// appears as itself, and the text reads back as it was.
TEST(JsonRecords, ScriptTextsCannotCloseTheirElement) {
  for (int byte = 0; byte < 0x80; ++byte) {
    // The two-byte tail checks that non-ASCII bytes pass through unchanged.
    const std::string text = "a" + std::string(1, static_cast<char>(byte)) + "\xC3\xA9";
    StringOutput out;
    JsonWriter writer(out);
    writer.script_text(text);
    writer.flush();
    const std::string written = out.take();
    std::string expected;
    if (byte == '"' || byte == '\\') {
      expected = std::string("\\") + static_cast<char>(byte);
    } else if (byte < 0x20 || byte == '<') {
      // Lowercase hex, as in the writer's own escape table.
      expected = fmt::format("\\u{:04x}", byte);
    } else {
      expected = std::string(1, static_cast<char>(byte));
    }
    EXPECT_EQ(written, "\"a" + expected + "\xC3\xA9\"") << byte;
    // The escaped text must still parse back to the original bytes.
    EXPECT_EQ(Json::parse(written).get<std::string>(), text) << byte;
  }
}

}  // namespace
}  // namespace vorn_json
