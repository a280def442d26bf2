#include "json_records.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vornc {

using namespace vorn_compiler;

// --- Writing ----------------------------------------------------------------

namespace {

template <typename T>
void write_value(Output& out, const T& value) {
  JsonWriter writer(out);
  writer.value(value);
  writer.flush();
}

template <typename T>
std::string json_text(const T& value) {
  StringOutput out;
  write_value(out, value);
  return out.take();
}

template <typename T>
Json json_value(const T& value) {
  return Json::parse(json_text(value));
}

}  // namespace

Json json_of(const Layout& layout) { return json_value(layout); }
Json json_of(const SpecializationKey& key) { return json_value(key); }
Json json_of(const KernelCommand& command) { return json_value(command); }
Json json_of(const Transfer& transfer) { return json_value(transfer); }
Json json_of(const Phase& phase) { return json_value(phase); }
Json json_of(const AllocationKind& kind) { return json_value(kind); }
Json json_of(const Allocation& allocation) { return json_value(allocation); }
Json json_of(Sharding sharding) { return json_value(sharding); }
Json json_of(const vorn_exchange::ExchangeRow& row) { return json_value(row); }
Json json_of(const vorn_exchange::Plan& plan) { return json_value(plan); }
Json json_of(const vorn_exchange::MulticastPlan& plan) { return json_value(plan); }
Json json_of(ExchangeAddressing addressing) { return json_value(addressing); }
Json json_of(const ExchangeCost& cost) { return json_value(cost); }
Json json_of(const LoweredExchangeGroup& group) { return json_value(group); }
Json json_of(const LoweredExchangeEpoch& epoch) { return json_value(epoch); }
Json json_of(const LoweredExchangePhase& phase) { return json_value(phase); }
Json json_of(const LoweredComputeCommand& command) { return json_value(command); }
Json json_of(const LoweredTileStep& step) { return json_value(step); }
Json json_of(const LoweredTileProgram& program) { return json_value(program); }
Json json_of(const BlockPlacement& block) { return json_value(block); }
Json json_of(const std::vector<BlockPlacement>& blocks) { return json_value(blocks); }
Json json_of(const attention::AttentionTaskPlacement& task) { return json_value(task); }
Json json_of(const attention::AttentionKeyValuePlacement& key_value) { return json_value(key_value); }

Json json_of_float(float value) {
  // {fmt} prints the shortest decimal that reads back as this float; stored
  // as the double nearest that decimal, it is printed with the same digits.
  const std::string text = fmt::format("{}", value);
  return Json(std::strtod(text.c_str(), nullptr));
}

void write_float(Output& out, float value) {
  JsonWriter writer(out);
  writer.float_number(value);
  writer.flush();
}

void write_json(Output& out, const Json& value) { out.write(value.dump()); }

void write_schedule(Output& out, const Schedule& schedule) { write_value(out, schedule); }

void write_plan(Output& out, const attention::FlashAttentionPlan& plan) { write_value(out, plan); }
void write_plan(Output& out, const BlockedGemmPlan& plan) { write_value(out, plan); }
void write_plan(Output& out, const mlp::BlockedMlpPlan& plan) { write_value(out, plan); }

std::string JsonWriter::fraction_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::array<char, 64> buffer{};
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), end);
}

void JsonWriter::float_number(float value) {
  const std::string shortest = fmt::format("{}", value);
  raw(fraction_text(std::strtod(shortest.c_str(), nullptr)));
}

void JsonWriter::plain_text(std::string_view value) {
  if (value.size() + 2 > capacity - used_) {
    raw('"');
    raw(value);
    raw('"');
    return;
  }
  char* const start = buffer_.get() + used_;
  start[0] = '"';
  std::memcpy(start + 1, value.data(), value.size());
  start[value.size() + 1] = '"';
  used_ += value.size() + 2;
}

namespace {

[[nodiscard]] bool escaped(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || c == '"' || c == '\\';
}

// A word whose every byte is 1: times a byte, that byte in every place.
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101;

// Whether any of the eight bytes of `word` may need escaping. Exact for "any":
// the borrows of the subtractions only mark bytes above one that matches.
[[nodiscard]] bool may_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t high = EVERY_BYTE * 0x80;
  const auto zero_byte = [](std::uint64_t v) { return (v - EVERY_BYTE) & ~v & high; };
  const std::uint64_t control = (word - EVERY_BYTE * 0x20) & ~word & high;
  return (control | zero_byte(word ^ (EVERY_BYTE * '"')) | zero_byte(word ^ (EVERY_BYTE * '\\'))) != 0;
}

template <typename Word>
[[nodiscard]] std::uint64_t load(const char* bytes) noexcept {
  Word word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// One to eight bytes at `bytes` as one word of only those bytes (some twice)
// and spaces, which need no escape; loads overlap rather than loop.
[[nodiscard]] std::uint64_t load_short(const char* bytes, std::size_t count) noexcept {
  constexpr std::uint64_t spaces = EVERY_BYTE * ' ';
  if (count >= 4) return load<std::uint32_t>(bytes) | load<std::uint32_t>(bytes + count - 4) << 32;
  if (count >= 2) {
    return load<std::uint16_t>(bytes) | load<std::uint16_t>(bytes + count - 2) << 16 | (spaces & ~0xffffffffULL);
  }
  return load<std::uint8_t>(bytes) | (spaces & ~0xffULL);
}

// The length of the longest prefix of `value` with nothing to escape, found
// a word at a time; only a word that may hold an escape is read byte by byte.
[[nodiscard]] std::size_t plain_prefix(std::string_view value) noexcept {
  const char* const bytes = value.data();
  const std::size_t size = value.size();
  std::size_t plain = 0;
  for (; size - plain > sizeof(std::uint64_t); plain += sizeof(std::uint64_t)) {
    if (may_escape(load<std::uint64_t>(bytes + plain))) break;
  }
  if (size - plain <= sizeof(std::uint64_t) &&
      (plain == size || !may_escape(load_short(bytes + plain, size - plain)))) {
    return size;
  }
  while (plain < size && !escaped(bytes[plain])) ++plain;
  return plain;
}

}  // namespace

void JsonWriter::text(std::string_view value) {
  const std::size_t plain = plain_prefix(value);
  if (plain == value.size()) {
    plain_text(value);
    return;
  }
  raw('"');
  raw(value.substr(0, plain));
  for (std::size_t i = plain; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!escaped(value[i])) {
      raw(value[i]);
      continue;
    }
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\b': raw("\\b"); break;
      case '\f': raw("\\f"); break;
      case '\n': raw("\\n"); break;
      case '\r': raw("\\r"); break;
      case '\t': raw("\\t"); break;
      default: raw(fmt::format("\\u{:04x}", c)); break;
    }
  }
  raw('"');
}

// --- Reading ----------------------------------------------------------------

std::expected<Json, std::string> parse_json(std::string_view text) {
  // The parser keeps the last of repeated keys silently; the one-pass check
  // reports malformed text and the first repeated key instead.
  if (auto valid = json_reader::validate(text); !valid) return std::unexpected(std::move(valid.error()));
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("malformed JSON: ") + e.what());
  }
}

namespace {

// The text of a document as parsed, for the text reader: dump() writes the
// signed integer that "-0" parses to as "0", which would read as unsigned.
void document_text(const Json& value, std::string& text) {
  if (value.is_object()) {
    text += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) text += ',';
      first = false;
      text += Json(key).dump();
      text += ':';
      document_text(member, text);
    }
    text += '}';
  } else if (value.is_array()) {
    text += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) text += ',';
      document_text(value[i], text);
    }
    text += ']';
  } else if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) {
    text += "-0";
  } else {
    text += value.dump();
  }
}

}  // namespace

std::expected<Schedule, std::string> read_schedule(const Json& value) {
  std::string text;
  document_text(value, text);
  auto schedule = json_reader::read<Schedule>(text);
  if (!schedule) return std::unexpected(std::move(schedule.error().message));
  return std::move(*schedule);
}

std::expected<Schedule, json_reader::Refusal> read_schedule_text(std::string_view text) {
  return json_reader::read<Schedule>(text);
}

std::expected<std::vector<LoweredExchangePhase>, std::string> read_exchanges(const Json& value) {
  std::string text;
  document_text(value, text);
  auto phases = json_reader::read<std::vector<LoweredExchangePhase>>(text);
  if (!phases) return std::unexpected(std::move(phases.error().message));
  return std::move(*phases);
}

}  // namespace vornc
