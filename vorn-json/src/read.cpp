// The reader's entry points: one document in, one record or one refusal out.
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "nlohmann_text.hpp"
#include "lexer.hpp"
#include "record_reader.hpp"
#include "vorn_json/json.hpp"
#include "vorn_ir/structure.hpp"

namespace vorn_json {

namespace {

using detail::Failure;
using detail::Malformed;
using detail::Path;
using detail::Reader;

// Gives the message for the first key repeated in any object. This refusal has its own failure
// kind, RepeatedKey.
ReadError repeated_key(const std::string& key) {
  return ReadError{fmt::format("malformed JSON: the key \"{}\" repeats in an object", key), ReadFailure::RepeatedKey};
}

// The verdicts win in this order: malformed text, then a repeated key, then a content failure. A
// content failure does not stop the Reader, which still consumes the rest of the text. So
// malformed text after that failure still throws, and a key repeated later in the text still wins
// over it.
template <typename T>
Read<T> read_document(std::string_view text) {
  T value{};
  Failure failure;
  bool schedule_field = false;
  std::optional<std::string> repeated;
  try {
    Reader reader(text);
    failure = reader.read(value, Path{});
    // Anything but white space after the value is malformed, even if the record itself was read.
    reader.lexer().end();
    schedule_field = reader.top_level_schedule_field;
    repeated = reader.repeated_key();
  } catch (const Malformed&) {
    // Only here is the text parsed a second time, to get a message that names the line and column.
    return std::unexpected(ReadError{detail::malformed_message(text), ReadFailure::Malformed});
  }
  if (repeated) return std::unexpected(repeated_key(*repeated));
  if (failure) return std::unexpected(ReadError{std::move(*failure), ReadFailure::Content, schedule_field});
  return value;
}

// A schedule that reads but breaks a structural rule is refused with the
// first rule it breaks; `prefix` is the path of the schedule in the document.
Read<void> check_schedule(const vorn_compiler::Schedule& schedule, std::string_view prefix) {
  // The structure check runs only after the document has been read without any failure.
  const auto violations = vorn_compiler::check_structure(schedule);
  if (violations.empty()) return {};
  std::string message = fmt::format("{}{}", prefix, vorn_compiler::structure_line(violations.front()));
  // Only the first violation is written out. With three violations, the message ends in "(and 2
  // more structural faults)".
  if (violations.size() > 1) message += fmt::format(" (and {} more structural faults)", violations.size() - 1);
  return std::unexpected(ReadError{std::move(message), ReadFailure::Content});
}

template <typename T>
Read<T> read_checked(std::string_view text, std::string_view prefix) {
  auto read = read_document<T>(text);
  if (!read) return read;
  // A schedule is checked directly. Each plan is checked through its `schedule` member, and the
  // prefix "schedule." puts the path of that member in front of the message.
  if constexpr (std::is_same_v<T, vorn_compiler::Schedule>) {
    if (auto checked = check_schedule(*read, prefix); !checked) return std::unexpected(std::move(checked.error()));
  } else {
    if (auto checked = check_schedule(read->schedule, prefix); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return read;
}

}  // namespace

// Checks only that the text is well-formed and repeats no key. No record is read, so no field is
// checked.
Read<void> validate(std::string_view text) {
  try {
    Reader reader(text);
    reader.skip();
    reader.lexer().end();
    if (const auto& repeated = reader.repeated_key()) return std::unexpected(repeated_key(*repeated));
  } catch (const Malformed&) {
    return std::unexpected(ReadError{detail::malformed_message(text), ReadFailure::Malformed});
  }
  return {};
}

Read<vorn_compiler::Schedule> read_schedule(std::string_view text) {
  return read_checked<vorn_compiler::Schedule>(text, "");
}

// Reads a schedule like read_schedule but leaves out check_structure.
Read<vorn_compiler::Schedule> read_schedule_unchecked(std::string_view text) {
  return read_document<vorn_compiler::Schedule>(text);
}

Read<vorn_compiler::BlockedGemmPlan> read_gemm_plan(std::string_view text) {
  return read_checked<vorn_compiler::BlockedGemmPlan>(text, "schedule.");
}

Read<vorn_compiler::mlp::BlockedMlpPlan> read_mlp_plan(std::string_view text) {
  return read_checked<vorn_compiler::mlp::BlockedMlpPlan>(text, "schedule.");
}

Read<vorn_compiler::attention::FlashAttentionPlan> read_attention_plan(std::string_view text) {
  return read_checked<vorn_compiler::attention::FlashAttentionPlan>(text, "schedule.");
}

Read<vorn_compiler::transformer::TransformerPlan> read_transformer_plan(std::string_view text) {
  return read_document<vorn_compiler::transformer::TransformerPlan>(text);
}

Read<std::vector<vorn_compiler::LoweredExchangePhase>> read_exchanges(std::string_view text) {
  return read_document<std::vector<vorn_compiler::LoweredExchangePhase>>(text);
}

Read<std::vector<vorn_compiler::LoweredTileProgram>> read_tile_programs(std::string_view text) {
  return read_document<std::vector<vorn_compiler::LoweredTileProgram>>(text);
}

Read<GemmOperands> read_gemm_operands(std::string_view text) { return read_document<GemmOperands>(text); }
Read<MlpOperands> read_mlp_operands(std::string_view text) { return read_document<MlpOperands>(text); }
Read<AttentionOperands> read_attention_operands(std::string_view text) {
  return read_document<AttentionOperands>(text);
}

Read<TransformerOperands> read_transformer_operands(std::string_view text) {
  return read_document<TransformerOperands>(text);
}

// Each element goes through read_float, so a number that would round to infinity as a float is
// refused.
Read<std::vector<float>> read_numbers(std::string_view text) { return read_document<std::vector<float>>(text); }

}  // namespace vorn_json
