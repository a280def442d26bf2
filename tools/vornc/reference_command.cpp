// vornc reference: the encoder layer in plain 32-bit float.
#include <cmath>
#include <memory>

#include "command_families.hpp"
#include "encoder_shape_flags.hpp"
#include "field_flags.hpp"
#include "vorn_json/json.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_compiler/reference.hpp"
#include "vorn_support/checked.hpp"

namespace vornc {

namespace {

using namespace vorn_compiler;

// vornc's small default shape for a reference run.
constexpr EncoderConfig REFERENCE_DEFAULT_SHAPE{4, 8, 2, 16};

struct ReferenceFlags {
  EncoderShapeFlags shape = EncoderShapeFlags::of(REFERENCE_DEFAULT_SHAPE);
  std::string input;
  std::string output;
};

// The input list of a reference run, read from `file`.
std::vector<float> read_reference_input(const std::string& file) {
  auto values = vorn_json::read_numbers(read_input(file));
  if (!values) throw UsageError(fmt::format("{}: {}", input_name(file), values.error().message));
  return std::move(*values);
}

// The default input: value i = (i - 9) / 16.
std::vector<float> default_reference_input(const EncoderConfig& config) {
  std::vector<float> input;
  const auto count = vorn_support::checked_mul(config.sequence, config.hidden);
  if (!count || *count > input.max_size()) {
    throw UsageError(
        fmt::format("--sequence {} x --hidden {} values do not fit in memory", config.sequence, config.hidden));
  }
  input.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) input.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
  return input;
}

int run_reference(const ReferenceFlags& f) {
  const EncoderConfig config = f.shape.read();
  // The shapes vornc encoder compiles, and no others (the library's
  // reference also computes widths the compiled layer does not take).
  require_fields(check_encoder_width(config));
  const std::vector<float> input = f.input.empty() ? default_reference_input(config) : read_reference_input(f.input);

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("computing the encoder reference");
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const std::vector<float> output = require_fields(encoder_reference(config, input, weights));
  progress.finish();
  deliver_output_values(f.output, output);
  return 0;
}

}  // namespace

Command reference_command() {
  return {"reference", "compute the encoder layer in plain 32-bit float", [](CLI::App& command) -> Runner {
            auto f = std::make_shared<ReferenceFlags>();
            f->shape.add_to(command);
            command.add_option("--input", f->input,
                               "JSON list of sequence x hidden numbers, row-major (default: value i = (i - 9) / 16)");
            add_output_flag(command, f->output);
            return [f] { return run_reference(*f); };
          }};
}

}  // namespace vornc
