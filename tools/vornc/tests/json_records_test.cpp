// The JSON form of the records: exact field order and values, the round trip
// of a Schedule, and the errors of reading one (each naming its field).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json_records.hpp"

namespace vornc {
namespace {

using namespace vorn_compiler;

// One of every variant and every field, with values at the edges of their
// widths.
Schedule sample_schedule() {
  Schedule schedule;
  // The second layout sets the tile to 65535 and the alignment to 0xffffffff, the largest values a
  // 16-bit tile and a 32-bit alignment can hold, so any narrowing on the way out or back shows up
  // in the round trip.
  schedule.layouts.push_back(Layout{TensorId{1}, {0, 1}, Sharding::Rows, 16});
  schedule.layouts.push_back(Layout{TensorId{2}, {65535}, Sharding::Heads, 0xffffffffu});
  KernelCommand command;
  command.tile = 65535;
  // The largest 64-bit value cannot be held exactly by a double, so the expected text
  // "18446744073709551615" only appears if integers are written exactly.
  command.output = TensorId{std::numeric_limits<std::uint64_t>::max()};
  command.inputs = {TensorId{0}, TensorId{1}};
  command.arguments = {0, 0xffffffffu};
  command.specialization = SpecializationKey{"gemm_f32", {128, 64}, 255, "inner-block-0", 32};
  // The keys are given as label, Zeta, alpha, but the expected text lists "Zeta", "alpha",
  // "label": metadata comes out in byte order, where uppercase sorts before lowercase. The empty
  // value and the escaped quotes test text escaping.
  command.metadata = {{"label", "GEMM block (0, 1) inner block 2"}, {"Zeta", "\"quoted\""}, {"alpha", ""}};
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{0, 1, TensorId{1}, 64}}}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{1}, {command}}});
  // An Exchange phase with no transfers checks that an empty variant still round-trips.
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  schedule.allocations.push_back(Allocation{TensorId{1}, 0, 0x62000, 64, 0, std::numeric_limits<std::uint64_t>::max(),
                                            AllocationKind{AllocationKind::Home{}}});
  schedule.allocations.push_back(
      Allocation{TensorId{1}, 1, 0x52000, 64, 0, 2, AllocationKind{AllocationKind::ExchangeStaging{0}}});
  schedule.tile_count = 65535;
  // 0x12000 is written as 73728 in the expected text (65536 + 8192). Keys 0, 1 and 65535 are
  // ascending, as the reader requires.
  schedule.peak_sram = {{0, 0x12000}, {1, 0}, {65535, 0xffffffffu}};
  return schedule;
}

// Serializes through the buffered writer into memory and returns everything written.
std::string schedule_text(const Schedule& schedule) {
  StringOutput out;
  write_schedule(out, schedule);
  return out.take();
}

TEST(JsonRecords, ScheduleKeepsFieldOrderVariantsAndExactIntegers) {
  const std::string text = schedule_text(sample_schedule());
  // Each fragment is searched for on its own, so only field order and values inside a fragment are
  // fixed. The layout between fragments is left free.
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
  const auto document = parse_json(schedule_text(schedule));
  ASSERT_TRUE(document) << document.error();
  const auto back = read_schedule(*document);
  ASSERT_TRUE(back) << back.error();
  // Equality covers every field, including the metadata order and the variant alternatives.
  EXPECT_EQ(*back, schedule);

  const auto empty = parse_json(schedule_text(Schedule{}));
  ASSERT_TRUE(empty);
  // If the read of the empty schedule fails, value_or yields the non-empty sample, so the
  // comparison fails rather than passing by accident.
  EXPECT_EQ(read_schedule(*empty).value_or(sample_schedule()), Schedule{});
}

TEST(JsonRecords, LoweredRecordsUseTypeTagsAndPairs) {
  LoweredExchangeEpoch epoch;
  LoweredExchangeGroup group;
  group.source_tile = 3;
  group.destination_tiles = {4, 5};
  group.tensor = TensorId{7};
  group.bytes = 8;
  group.sender = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The empty second receiver is written as nine zeros, so a receiver is a fixed-width row of nine
  // words. 0x41800003 appears as 1098907651.
  group.receivers = {{0x41800003u, 0, 0, 0, 0, 0, 0, 0, 0}, {}};
  epoch.groups.push_back(group);
  // The rows are given for tile 5 then tile 3, but they are written as [3,...] then [5,...],
  // ordered by tile. 0x43A00000 appears as 1134559232.
  epoch.tile_rows = {{5, {1, 2}}, {3, {0x43A00000u}}};
  epoch.cost = ExchangeCost{1, 99, 2};
  // The phase reuses the epoch's cost, so the same cost object appears twice in the expected dump,
  // once per epoch and once for the phase. "addressing":"Absolute" is never set here and comes
  // from the group's default.
  LoweredExchangePhase phase{4, {epoch}, epoch.cost};
  EXPECT_EQ(json_of(phase).dump(),
            R"({"phase":4,"epochs":[{"groups":[{"source_tile":3,"destination_tiles":[4,5],"tensor":7,"bytes":8,)"
            R"("addressing":"Absolute","sender":[1,2,3,4,5,6,7,8,9],"receivers":[[1098907651,0,0,0,0,0,0,0,0],)"
            R"([0,0,0,0,0,0,0,0,0]]}],"tile_rows":[[3,[1134559232]],[5,[1,2]]],)"
            R"("cost":{"launches":1,"estimated_cycles":99,"payload_words":2}}],)"
            R"("cost":{"launches":1,"estimated_cycles":99,"payload_words":2}})");

  // Only some fields are set. The expected text shows that unset arguments, shape, worker_count,
  // role and alignment are still written, as empty lists, zeros and an empty text. The addresses
  // 0x80000 and 0x50000 appear as 524288 and 327680.
  LoweredComputeCommand command;
  command.op = OpId{1};
  command.phase = 2;
  command.output = TensorId{3};
  command.inputs = {TensorId{4}};
  command.output_address = 0x80000;
  command.input_addresses = {0x50000};
  command.specialization.operation = "copy_u64";
  command.metadata = {{"label", "x"}};
  LoweredTileProgram program{
      9,
      {LoweredTileStep{LoweredTileStep::Exchange{0, 0, {0x40C00000u}}},
       LoweredTileStep{LoweredTileStep::Compute{command}}, LoweredTileStep{LoweredTileStep::IdleCompute{OpId{5}, 5}}}};
  EXPECT_EQ(json_of(program).dump(),
            R"({"tile":9,"steps":[{"type":"Exchange","phase":0,"epoch":0,"row":[1086324736]},)"
            R"({"type":"Compute","command":{"op":1,"phase":2,"output":3,"inputs":[4],"output_address":524288,)"
            R"("input_addresses":[327680],"arguments":[],"specialization":{"operation":"copy_u64","shape":[],)"
            R"("worker_count":0,"role":"","alignment":0},"metadata":{"label":"x"}}},)"
            R"({"type":"IdleCompute","op":5,"phase":5}]})");
}

TEST(JsonRecords, FloatsReadBackAsTheSameFloat) {
  for (float value : {0.1f, -26.392069f, 1e-38f, 3.4028235e38f, 17.354069f, -0.0f, 1.0f, 1.0f / 3.0f}) {
    const std::string text = json_of_float(value).dump();
    // strtof must give back the identical float, so the text carries enough digits to round-trip.
    // The size bound then rules out padding with extra digits.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    EXPECT_LE(text.size(), 16u) << text;  // the shortest form, not 17 digits of a double
  }
}

// Replaces the first occurrence of `from` in the sample's JSON by `to`.
std::string mutated(const std::string& from, const std::string& to) {
  // If `from` is absent, a failure is recorded and the sample is returned unchanged, so the
  // calling case then fails on its own check.
  std::string text = schedule_text(sample_schedule());
  const std::size_t at = text.find(from);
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
  // Each case replaces the first occurrence only, so the error names the first record, for example
  // layouts[0] or phases[1].commands[0]. Only the start of the message is compared. 70000 exceeds
  // 65535 and 256 exceeds 255. The last case puts a "[" in front, which leaves the brackets
  // unbalanced.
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
    const auto document = parse_json(mutated(c.from, c.to));
    // For a document that fails to parse, only the "malformed JSON" prefix is checked, not the
    // case's own message.
    if (!document) {
      // Only the last case makes the text itself malformed.
      EXPECT_NE(document.error().find("malformed JSON"), std::string::npos) << document.error();
      continue;
    }
    const auto schedule = read_schedule(*document);
    // An accepted mutation stops the test here, since checking its error message would then be
    // meaningless.
    ASSERT_FALSE(schedule) << c.to;
    EXPECT_TRUE(schedule.error().starts_with(c.message)) << "got: " << schedule.error() << "\nwant: " << c.message;
  }
  // "[]" is well-formed JSON, so this failure comes from read_schedule, which requires an object
  // at the root.
  const auto array = parse_json("[]");
  ASSERT_TRUE(array);
  EXPECT_EQ(read_schedule(*array).error(), "the document: expected an object, found a list");
}

TEST(JsonRecords, ParsingRejectsRepeatedKeysAndBrokenText) {
  EXPECT_EQ(parse_json(R"({"a":1,"b":{"a":2,"a":3}})").error(), "malformed JSON: the key \"a\" repeats in an object");
  EXPECT_TRUE(parse_json(R"({"a":1,"b":{"a":2}})"));
  // Each text breaks a different rule: empty input, an unclosed object, a missing value, a
  // trailing comma, a truncated literal, and trailing content. Every error must be a single line.
  for (const char* text : {"", "{", R"({"a":})", "[1,]", "nul", "{} {}"}) {
    const auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with("malformed JSON: ")) << parsed.error();
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
  }
}

TEST(JsonRecords, TextReadingAgreesWithDocumentReading) {
  // Every refusal of the one-pass reader is the one parse_json and
  // read_schedule give, and a plan's "schedule" field is noticed.
  const std::string sample = schedule_text(sample_schedule());
  const std::vector<std::string> texts = {
      sample,
      mutated(R"("tile":65535)", R"("tile":70000)"),
      // An unknown field is named before a bad value, wherever it stands.
      mutated(R"("tiles":[0,1])", R"("tiles":[0,-1],"extra":1)"),
      mutated(R"({"tensor":1,"tiles":[0,1])", R"({"extra":1,"tensor":1,"tiles":[0,-1])"),
      // A missing field is named before a bad value.
      mutated(R"("tiles":[0,1],"sharding":"Rows")", R"("tiles":[0,-1])"),
      // Within a record, fields are checked in field order, not text order.
      mutated(R"({"tensor":1,"tiles":[0,1],"sharding":"Rows","alignment":16})",
              R"({"alignment":"x","sharding":"Rows","tiles":[0,1],"tensor":-1})"),
      // A variant whose type is not its first key.
      mutated(R"({"type":"Exchange","transfers":[{)", R"({"transfers":[{)") + "",
      mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"phase":0,"type":"ExchangeStaging"})"),
      mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"phase":1e3,"type":"ExchangeStaging"})"),
      mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"phase":0,"type":7})"),
      mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"type":"ExchangeStaging","phase":0,"type":"Home"})"),
      // A repeated key, even inside an ignored value, is reported before any
      // record error; malformed text before both.
      mutated(R"("tile":65535)", R"("tile":70000,"x":{"a":[{"b":1,"b":2}]})"),
      mutated(R"("tile":65535)", R"("tile":70000,"x":{"a":1,"a":2},)"),
      mutated(R"("peak_sram":[[0,73728],)", R"("peak_sram":[[0,73728,5],)"),
      mutated(R"("peak_sram":[[0,73728],)", R"("peak_sram":[[70000,73728,5],)"),
      mutated(R"("label":"GEMM)", R"("label":"\u00e9\ud83d\ude00\n\"GEMM)"),
      mutated(R"("bytes":64)", R"("bytes":1.5e308)"),
      mutated(R"("bytes":64)", R"("bytes":-9223372036854775809)"),
      mutated(R"("bytes":64)", R"("bytes":-0)"),
      "{\"schedule\":" + sample + "}",
      "\xEF\xBB\xBF" + sample,
      " [ ] ",
      "",
  };
  // When parsing and reading both succeed, `expected` stays empty. The one-pass reader must then
  // also succeed, because its result is compared as an empty message.
  for (const std::string& text : texts) {
    std::string expected;
    const auto document = parse_json(text);
    if (!document) {
      expected = document.error();
    } else if (const auto schedule = read_schedule(*document); !schedule) {
      expected = schedule.error();
    }
    const auto read = read_schedule_text(text);
    EXPECT_EQ(read ? std::string() : read.error().message, expected) << text;
    if (read && document) {
      // Success alone is not enough: the one-pass reader must build the same Schedule as reading
      // through the parsed document.
      EXPECT_EQ(*read, *read_schedule(*document));
    }
    if (!read) {
      // has_schedule_field must be set exactly for the text that wraps the sample in {"schedule":
      // ...}. For every other refusal it must stay false.
      EXPECT_EQ(read.error().has_schedule_field, text.starts_with("{\"schedule\"")) << text;
    }
  }
  // These two checks fix the actual messages, not just agreement between the readers. The unknown
  // field is named even though tiles holds -1. The second names allocations[1] because the mutated
  // staging record is the second allocation.
  EXPECT_EQ(read_schedule_text(mutated(R"("tiles":[0,1])", R"("tiles":[0,-1],"extra":1)")).error().message,
            "layouts[0]: unknown field \"extra\"");
  EXPECT_EQ(
      read_schedule_text(mutated(R"({"type":"ExchangeStaging","phase":0})", R"({"phase":0,"type":7})")).error().message,
      "allocations[1].kind.type: expected a text, found an unsigned integer");
}

TEST(JsonRecords, RepeatedKeysAreFoundInLargeObjects) {
  std::string entries;
  // 5000 distinct keys come first, so the repeat of k4999 at the end is found only if lookups keep
  // scaling with a large object.
  for (int i = 0; i < 5000; ++i) entries += fmt::format("\"k{}\":\"v\",", i);
  const std::string text = mutated(R"("metadata":{)", "\"metadata\":{" + entries + "\"k4999\":\"w\",");
  EXPECT_EQ(read_schedule_text(text).error().message, "malformed JSON: the key \"k4999\" repeats in an object");
  EXPECT_EQ(parse_json(text).error(), "malformed JSON: the key \"k4999\" repeats in an object");
}

TEST(JsonRecords, ReaderAcceptsExactlyWhatTheParserAccepts) {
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
    const bool accepted = static_cast<bool>(parse_json(view));
    // Json::accept is the library's own validity check, so the hand-written reader must agree with
    // it on every edge case listed: number forms, escapes, invalid UTF-8, surrogates, comments, a
    // byte-order mark and trailing text.
    EXPECT_EQ(accepted, Json::accept(view)) << text;
    if (!accepted) {
      // The message is the parser's own.
      try {
        const Json parsed = Json::parse(view);
        ADD_FAILURE() << "parsed: " << parsed.dump();
      } catch (const nlohmann::json::exception& e) {
        std::string message = e.what();
        // The library's message starts with a bracketed exception id followed by "] ". Everything
        // up to and including that is cut, so the text can be compared with parse_json's message.
        message.erase(0, message.find("] ") + 2);
        EXPECT_EQ(parse_json(view).error(), "malformed JSON: " + message) << text;
      }
    }
  }
}

// Fails every write once `limit` bytes have gone through.
class FailingOutput final : public Output {
 public:
  explicit FailingOutput(std::size_t limit) : limit_(limit) {}

 protected:
  // Bytes are counted before the check, so the call that pushes the running total past limit_
  // throws, even if part of it would have fit. With a limit of 0, the first non-empty call throws.
  void write_through(std::string_view bytes) override {
    written_ += bytes.size();
    if (written_ > limit_) throw OutputError("cannot write: disk full");
  }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
};

TEST(JsonRecords, AFailingOutputEndsWritingWithItsError) {
  Schedule schedule = sample_schedule();
  // Each copied layout is roughly 60 bytes of text, so 20001 layouts make about 1.2 MB. That
  // exceeds even the largest limit of 1 MiB, so every limit is crossed while writing.
  for (int i = 0; i < 20000; ++i) schedule.layouts.push_back(schedule.layouts.front());
  for (std::size_t limit : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 20}) {
    FailingOutput out(limit);
    // flush is inside the block so that bytes still buffered when write_schedule returns are
    // pushed through write_through and can raise the error too.
    EXPECT_THROW(
        {
          write_schedule(out, schedule);
          out.flush();
        },
        OutputError);
  }
}

TEST(JsonRecords, WrittenTextsAndFloatsMatchTheDocumentForm) {
  KernelCommand command;
  // The NUL is appended as a separate string because a string literal converted to std::string
  // would end at an embedded NUL. 0x7f is included because JSON does not require it to be escaped.
  command.specialization.operation = std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f \xC3\xA9/") + std::string(1, '\0');
  command.metadata = {{"k\n", "\xF0\x9F\x98\x80"}, {"", "\x02"}};
  // Texts and number lists longer than the writer's buffer, with and
  // without escapes, land across its boundaries.
  KernelCommand long_command = command;
  long_command.metadata = {{"plain", std::string(100000, 'x')},
                           {"escaped", std::string(70000, 'y') + "\n\"" + std::string(70000, '\x01')}};
  // i * 104729 wraps modulo 2^32 for large i, which is defined for unsigned values and gives
  // varied arguments of many digit lengths.
  for (std::uint32_t i = 0; i < 40000; ++i) long_command.arguments.push_back(i * 104729u);
  // The short command is placed before and after the long one, so the writer must recover
  // correctly after large texts cross its buffer.
  Phase phase{Phase::Compute{OpId{3}, {command, long_command, command}}};
  StringOutput out;
  JsonWriter writer(out);
  writer.value(phase);
  writer.flush();
  // The reference is the library's dump of the same phase, so the fast writer must match it byte
  // for byte, including escapes.
  EXPECT_EQ(out.take(), json_of(phase).dump());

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
    write_float(fast, value);
    // Infinity and NaN are included, so the fast writer must also produce whatever the document
    // form writes for values JSON has no number for.
    EXPECT_EQ(fast.take(), json_of_float(value).dump()) << value;
  }
}

// The writer looks for bytes to escape a word at a time: a quote, a
// backslash or a control character must be found wherever it stands in a
// word or in the short tail, also next to multi-byte UTF-8.
TEST(JsonRecords, EveryByteToEscapeIsFoundWhereverItStands) {
  // The filler is either one ASCII byte or a two-byte UTF-8 character. With the latter, a text of
  // length 17 is 33 bytes, so the tested byte falls at both odd and even offsets within a word.
  for (const std::string_view filler : {std::string_view("a"), std::string_view("\xC3\xA9")}) {
    for (std::size_t length = 1; length <= 17; ++length) {
      for (std::size_t position = 0; position < length; ++position) {
        // All bytes below 0x80 are tried, so both the bytes that need escaping and the ones that
        // must pass through unchanged are covered at every position.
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
          // ASSERT stops at the first mismatch, so a fault produces one report that names the
          // byte, its position and the length, not thousands.
          ASSERT_EQ(out.take(), Json(text).dump()) << "byte " << byte << " at " << position << " of " << length;
        }
      }
    }
  }
}

// Small writes are gathered; one that does not fit sends what was gathered
// first, and one as large as the buffer then goes straight through.
TEST(JsonRecords, OutputKeepsTheOrderOfSmallAndLargeWrites) {
  StringOutput out;
  std::string expected;
  char fill = 'a';
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{40000}, std::size_t{2}, std::size_t{1} << 20, std::size_t{3}, std::size_t{32767},
        std::size_t{32768}, (std::size_t{1} << 20) + 5, std::size_t{1000000}, std::size_t{70000}, std::size_t{5}}) {
    // Each piece uses the next letter, 'a' through 'k' for the eleven sizes, so a piece written
    // out of order or merged at the wrong point changes the result.
    const std::string piece(size, fill++);
    out.write(piece);
    expected += piece;
  }
  EXPECT_EQ(out.take(), expected);
}

}  // namespace
}  // namespace vornc
