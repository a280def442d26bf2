// JSON form of the compiler's records, the interface other tools read.
//
// Every record is an object whose keys are its field names in field order;
// TensorId and OpId are plain integers; plain enumerations are their variant
// name; variant records carry "type" first, then the variant's fields; maps
// keyed by an integer are arrays of [key, value] pairs in ascending key
// order; text-to-text maps are objects; exchange rows are arrays of 9
// integers. All integers are exact.
//
// The field names come from each record's description (describe.hpp), so a
// record's fields are named once for its debug form, its JSON form and its
// reader. Large documents (schedules, plans, per-tile programs) are written
// straight into an Output with no document tree, and a schedule is read in
// one pass over its text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "output.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/plan.hpp"

namespace vornc {

using Json = nlohmann::ordered_json;

// --- Writing ----------------------------------------------------------------

[[nodiscard]] Json json_of(const vorn_compiler::Layout& layout);
[[nodiscard]] Json json_of(const vorn_compiler::SpecializationKey& key);
[[nodiscard]] Json json_of(const vorn_compiler::KernelCommand& command);
[[nodiscard]] Json json_of(const vorn_compiler::Transfer& transfer);
[[nodiscard]] Json json_of(const vorn_compiler::Phase& phase);
[[nodiscard]] Json json_of(const vorn_compiler::AllocationKind& kind);
[[nodiscard]] Json json_of(const vorn_compiler::Allocation& allocation);
[[nodiscard]] Json json_of(vorn_compiler::Sharding sharding);
[[nodiscard]] Json json_of(const vorn_exchange::ExchangeRow& row);
[[nodiscard]] Json json_of(const vorn_exchange::Plan& plan);
[[nodiscard]] Json json_of(const vorn_exchange::MulticastPlan& plan);
[[nodiscard]] Json json_of(vorn_compiler::ExchangeAddressing addressing);
[[nodiscard]] Json json_of(const vorn_compiler::ExchangeCost& cost);
[[nodiscard]] Json json_of(const vorn_compiler::LoweredExchangeGroup& group);
[[nodiscard]] Json json_of(const vorn_compiler::LoweredExchangeEpoch& epoch);
[[nodiscard]] Json json_of(const vorn_compiler::LoweredExchangePhase& phase);
[[nodiscard]] Json json_of(const vorn_compiler::LoweredComputeCommand& command);
[[nodiscard]] Json json_of(const vorn_compiler::LoweredTileStep& step);
[[nodiscard]] Json json_of(const vorn_compiler::LoweredTileProgram& program);
[[nodiscard]] Json json_of(const vorn_compiler::BlockPlacement& block);
[[nodiscard]] Json json_of(const std::vector<vorn_compiler::BlockPlacement>& blocks);
[[nodiscard]] Json json_of(const vorn_compiler::attention::AttentionTaskPlacement& task);
[[nodiscard]] Json json_of(const vorn_compiler::attention::AttentionKeyValuePlacement& key_value);

// A 32-bit float as a JSON number whose shortest decimal form parses back to
// the same float. Not-finite values have no JSON form and are rejected by the
// caller before this is called.
[[nodiscard]] Json json_of_float(float value);

// Writes one value compactly.
void write_json(Output& out, const Json& value);

// Streams a Schedule.
void write_schedule(Output& out, const vorn_compiler::Schedule& schedule);

// Streams the planners' plan records.
void write_plan(Output& out, const vorn_compiler::attention::FlashAttentionPlan& plan);
void write_plan(Output& out, const vorn_compiler::BlockedGemmPlan& plan);
void write_plan(Output& out, const vorn_compiler::mlp::BlockedMlpPlan& plan);

// Streams a list of records, one element at a time; `progress` (may be null)
// is advanced once per element.
template <typename T>
void write_list(Output& out, const std::vector<T>& values, Progress* progress = nullptr) {
  JsonWriter writer(out);
  writer.list(values, [&](const T& value) {
    writer.value(value);
    if (progress != nullptr) progress->advance();
  });
  writer.flush();
}

// Writes a float as write_json(out, json_of_float(value)) does.
void write_float(Output& out, float value);

// --- Reading ----------------------------------------------------------------

// Parses a JSON text strictly: malformed text and objects that repeat a key
// are errors. The error is a one-line description.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text);

// Reads a Schedule from its JSON form. Every field must be present with the
// right type and fit its width; unknown fields are rejected. The error names
// the offending field by its path, e.g. "phases[2].commands[0].tile: 70000
// does not fit 16 bits".
[[nodiscard]] std::expected<vorn_compiler::Schedule, std::string> read_schedule(const Json& value);

// Reads the lowered exchange phases written by --emit exchanges, by the same
// rules.
[[nodiscard]] std::expected<std::vector<vorn_compiler::LoweredExchangePhase>, std::string> read_exchanges(
    const Json& value);

// Reads a Schedule straight from its JSON text, in one pass and without a
// document: the errors of parse_json first, then those of read_schedule.
// The refusal says whether the document was an object with a "schedule"
// field (a plan rather than a schedule).
[[nodiscard]] std::expected<vorn_compiler::Schedule, json_reader::Refusal> read_schedule_text(std::string_view text);

}  // namespace vornc
