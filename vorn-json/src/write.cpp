// The writers' entry points: one record, or one list a record at a time.
#include "vorn_json/json.hpp"
#include "vorn_json/writer.hpp"

namespace vorn_json {

namespace {

// Writes `values` as one JSON list through a fresh JsonWriter and returns the output's status.
// `written_one` runs after each element has been handed to the writer, so a caller can count or
// report progress.
template <typename T>
Written write_list(vorn_support::Output& out, std::span<const T> values, const std::function<void()>& written_one) {
  JsonWriter writer(out);
  writer.list(values, [&](const T& value) {
    writer.value(value);
    // An empty std::function is skipped, so a caller may pass no callback.
    if (written_one) written_one();
  });
  // Flushing first pushes what the writer still buffers into `out`, so the status returned covers
  // every byte of the list.
  writer.flush();
  return out.status();
}

}  // namespace

Written write_schedule(vorn_support::Output& out, const vorn_compiler::Schedule& schedule) {
  return write_value(out, schedule);
}

Written write_plan(vorn_support::Output& out, const vorn_compiler::BlockedGemmPlan& plan) {
  return write_value(out, plan);
}

Written write_plan(vorn_support::Output& out, const vorn_compiler::mlp::BlockedMlpPlan& plan) {
  return write_value(out, plan);
}

Written write_plan(vorn_support::Output& out, const vorn_compiler::attention::FlashAttentionPlan& plan) {
  return write_value(out, plan);
}

Written write_plan(vorn_support::Output& out, const vorn_compiler::transformer::TransformerPlan& plan) {
  return write_value(out, plan);
}

// The callback runs once per phase written. The test counts these calls against the number of
// phases.
Written write_exchanges(vorn_support::Output& out, std::span<const vorn_compiler::LoweredExchangePhase> phases,
                        const std::function<void()>& written_one) {
  return write_list(out, phases, written_one);
}

Written write_tile_programs(vorn_support::Output& out, std::span<const vorn_compiler::LoweredTileProgram> programs,
                            const std::function<void()>& written_one) {
  return write_list(out, programs, written_one);
}

Written write_operands(vorn_support::Output& out, const GemmOperands& operands) { return write_value(out, operands); }
Written write_operands(vorn_support::Output& out, const MlpOperands& operands) { return write_value(out, operands); }
Written write_operands(vorn_support::Output& out, const AttentionOperands& operands) {
  return write_value(out, operands);
}

Written write_operands(vorn_support::Output& out, const TransformerOperands& operands) {
  return write_value(out, operands);
}

}  // namespace vorn_json
