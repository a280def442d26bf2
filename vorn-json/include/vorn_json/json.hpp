// The JSON form of the compiler's records, the interface other tools read:
// one strict reader and one writer for schedules, plans, lowered exchanges,
// per-tile programs and operand files. The form of every record is derived
// from its description (see writer.hpp for the mapping), so a record's
// fields are named once for its debug form, its JSON form and its reader.
//
// The reader reads a document in one pass over its text, without a document
// tree. Every field must be present, of the right kind and fit its width;
// unknown fields, repeated keys and malformed text are refused. A refusal is
// one line: malformed text is named by line and column
// ("malformed JSON: syntax error while parsing value - ...; last read: ..."),
// anything else by the path of the field at fault
// ("phases[2].commands[0].tile: 70000 does not fit 16 bits").
//
// The writers stream into a vorn_support::Output without flushing it; each
// returns the output's status, the same failure that the output's flush()
// or commit() reports later.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_json/operands.hpp"
#include "vorn_support/describe.hpp"
#include "vorn_support/output.hpp"

namespace vorn_json {

// What kind of refusal a ReadError is, in the order they win.
enum class ReadFailure : std::uint8_t {
  Malformed,    // the text is not JSON
  RepeatedKey,  // an object repeats a key
  Content,      // a field is missing, unknown, of the wrong kind or too large
};

// Why a text was refused.
struct ReadError {
  std::string message;
  ReadFailure failure = ReadFailure::Content;
  // The document is an object with a "schedule" field: a plan, most likely,
  // read where its schedule was expected.
  bool schedule_field = false;
  bool operator==(const ReadError&) const = default;
};

constexpr auto describe(std::type_identity<ReadFailure>) {
  using namespace vorn_support::describing;
  return enumeration(named(ReadFailure::Malformed, "Malformed"), named(ReadFailure::RepeatedKey, "RepeatedKey"),
                     named(ReadFailure::Content, "Content"));
}

constexpr auto describe(std::type_identity<ReadError>) {
  using namespace vorn_support::describing;
  return record("ReadError", member("message", &ReadError::message), member("failure", &ReadError::failure),
                member("schedule_field", &ReadError::schedule_field));
}

template <typename T>
using Read = std::expected<T, ReadError>;
using Written = std::expected<void, vorn_support::OutputError>;

// Checks that `text` is well-formed JSON in which no object repeats a key.
[[nodiscard]] Read<void> validate(std::string_view text);

// --- Reading ------------------------------------------------------------------

// A schedule, and the schedule of each plan, must also keep the structural
// rules of vorn_ir/structure.hpp; the first it breaks is the refusal
// ("phases[3].commands[0].tile: tile 1000 is not below the tile count 64",
// "schedule." before the path in a plan), with the count of any others.
[[nodiscard]] Read<vorn_compiler::Schedule> read_schedule(std::string_view text);
// The same without the structural rules, for a checker that reports every
// broken rule itself (vorn_verify::verify_exchanges).
[[nodiscard]] Read<vorn_compiler::Schedule> read_schedule_unchecked(std::string_view text);
[[nodiscard]] Read<vorn_compiler::BlockedGemmPlan> read_gemm_plan(std::string_view text);
[[nodiscard]] Read<vorn_compiler::mlp::BlockedMlpPlan> read_mlp_plan(std::string_view text);
[[nodiscard]] Read<vorn_compiler::attention::FlashAttentionPlan> read_attention_plan(std::string_view text);
[[nodiscard]] Read<vorn_compiler::transformer::TransformerPlan> read_transformer_plan(std::string_view text);
// The lowered exchange phases (Schedule::lower_exchanges, --emit exchanges).
[[nodiscard]] Read<std::vector<vorn_compiler::LoweredExchangePhase>> read_exchanges(std::string_view text);
// The per-tile programs (Schedule::lower_tile_programs, --emit programs).
[[nodiscard]] Read<std::vector<vorn_compiler::LoweredTileProgram>> read_tile_programs(std::string_view text);
[[nodiscard]] Read<GemmOperands> read_gemm_operands(std::string_view text);
[[nodiscard]] Read<MlpOperands> read_mlp_operands(std::string_view text);
[[nodiscard]] Read<AttentionOperands> read_attention_operands(std::string_view text);
[[nodiscard]] Read<TransformerOperands> read_transformer_operands(std::string_view text);
// A list of numbers, each read as the nearest 32-bit float (the encoder
// reference's input); a number beyond the float range is refused.
[[nodiscard]] Read<std::vector<float>> read_numbers(std::string_view text);

// --- Writing ------------------------------------------------------------------

Written write_schedule(vorn_support::Output& out, const vorn_compiler::Schedule& schedule);
Written write_plan(vorn_support::Output& out, const vorn_compiler::BlockedGemmPlan& plan);
Written write_plan(vorn_support::Output& out, const vorn_compiler::mlp::BlockedMlpPlan& plan);
Written write_plan(vorn_support::Output& out, const vorn_compiler::attention::FlashAttentionPlan& plan);
Written write_plan(vorn_support::Output& out, const vorn_compiler::transformer::TransformerPlan& plan);
// Lists are written one element at a time; `written_one` (may be empty) is
// called after each.
Written write_exchanges(vorn_support::Output& out, std::span<const vorn_compiler::LoweredExchangePhase> phases,
                        const std::function<void()>& written_one = {});
Written write_tile_programs(vorn_support::Output& out, std::span<const vorn_compiler::LoweredTileProgram> programs,
                            const std::function<void()>& written_one = {});
Written write_operands(vorn_support::Output& out, const GemmOperands& operands);
Written write_operands(vorn_support::Output& out, const MlpOperands& operands);
Written write_operands(vorn_support::Output& out, const AttentionOperands& operands);
Written write_operands(vorn_support::Output& out, const TransformerOperands& operands);

}  // namespace vorn_json
