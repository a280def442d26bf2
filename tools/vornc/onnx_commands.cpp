/*
 * Reads an exported transformer encoder from ONNX and either plans it (import) or runs it on the
 * emulated board (run MODEL.onnx). ModelFlags holds the model path, an optional sequence length
 * and the planning flags. Its import reads the file, applies those flags to the imported
 * configuration and refuses any configuration the planner will not validate. run_import passes the
 * result to emit_transformer. run_model reads the input floats, plans and runs the model, then
 * either delivers the output or compares it with expected values by relative error.
 */
#include "onnx_commands.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "emit.hpp"
#include "field_flags.hpp"
#include "option_flags.hpp"
#include "workload_commands.hpp"
#include "vorn_emulator/run.hpp"
#include "vorn_json/json.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_onnx/import.hpp"
#include "vorn_workloads/workloads.hpp"

namespace vornc {

using vorn_compiler::TransformerConfig;

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

struct ModelFlags {
  std::string model;
  std::string sequence;
  // Only the options named in PLANNING_OPTIONS become flags; the shape fields come from the model
  // itself.
  OptionFlags<TransformerConfig> planning{vorn_onnx::PLANNING_OPTIONS};

  void add_to(CLI::App& command, bool required) {
    CLI::Option* file =
        command.add_option("model", model, "an ONNX model: a transformer encoder stack exported from PyTorch");
    file->type_name("MODEL.onnx");
    // The model is optional under run, where it is an alternative to a workload subcommand; its
    // absence is reported by the runner.
    if (required) file->required();
    command.add_option("--sequence", sequence, "the sequence length, for a model whose length is symbolic");
    planning.add_to(command);
  }

  // The model read, its configuration completed by the planning flags. A
  // model that cannot be read is bad input (exit 2); the message lists every
  // node that was not understood, one per line.
  [[nodiscard]] vorn_onnx::ImportedModel import(Progress& progress) const {
    std::optional<std::uint16_t> length;
    // An empty --sequence passes no length, leaving the model's own; a given value is parsed into
    // a 16-bit count.
    if (!sequence.empty()) length = number<std::uint16_t>("--sequence", sequence);
    progress.stage(fmt::format("reading {}", model));
    auto imported = vorn_onnx::import_onnx_file(model, length);
    if (!imported) {
      // "FILE: REASON", then one indented line per node not understood.
      const std::string message = imported.error().message();
      std::vector<std::string> lines;
      std::size_t start = 0;
      // The message is split on each newline: "f: bad\n  n1" gives the first line "f: bad" and the
      // detail "  n1". A message with no newline yields one line, so front() below always exists.
      for (std::size_t end = message.find('\n'); end != std::string::npos; end = message.find('\n', start)) {
        lines.push_back(message.substr(start, end - start));
        start = end + 1;
      }
      lines.push_back(message.substr(start));
      const std::string first = lines.front();
      lines.erase(lines.begin());
      throw UsageError(first, std::move(lines));
    }
    // The planning flags overwrite only their own fields; the shape taken from the model stays as
    // imported.
    planning.read_into(imported->config);
    // Validation runs after the flags are applied, so a flag value the planner rejects is caught
    // here too.
    refuse_unplannable(imported->config);
    return std::move(*imported);
  }

  // A model whose shape the planner does not take is refused before
  // anything runs, naming the model; only the planning settings are flags.
  void refuse_unplannable(const TransformerConfig& config) const {
    auto valid = vorn_compiler::transformer::validate(config);
    if (valid) return;
    // Only graph errors are reworded with the model's name; any other error kind is passed on as
    // its formatted text.
    const auto* graph = std::get_if<vorn_compiler::CompileError::Graph>(&valid.error().value);
    if (graph == nullptr) throw LibraryFailure{fmt::format("{}", valid.error())};
    const std::string flag = with_flags(graph->field);
    // When the failing field spells as a --flag that is a planning option, the message is shown in
    // flag terms, since the user can change that value; otherwise the message is left as it is.
    const bool planning_field = flag.starts_with("--") && vorn_onnx::is_planning_option(flag.substr(2));
    throw LibraryFailure{
        fmt::format("cannot plan {}: {}", model, planning_field ? with_flags(graph->message) : graph->message)};
  }
};

std::string shape_text(const std::vector<std::uint64_t>& dimensions) {
  std::string text = "[";
  // For example, {1, 128, 64} gives "[1, 128, 64]", and an empty shape gives "[]".
  for (std::size_t i = 0; i < dimensions.size(); ++i) text += fmt::format("{}{}", i == 0 ? "" : ", ", dimensions[i]);
  return text + "]";
}

// What the summary says of the model, before the configuration.
Parameters model_parameters(const std::string& file, const vorn_onnx::ImportedModel& model) {
  const vorn_onnx::ModelInterface& interface = model.interface;
  return {{"model", fmt::format("{} (opset {}{})", file, interface.opset,
                                interface.producer.empty() ? std::string() : ", " + interface.producer)},
          {"model input", fmt::format("{} {}", interface.input_name, shape_text(interface.input_shape))},
          {"model output", fmt::format("{} {}", interface.output_name, shape_text(interface.output_shape))}};
}

// --- vornc import -------------------------------------------------------------

struct ImportFlags {
  ModelFlags model;
  EmitFlags emit;
};

int run_import(const ImportFlags& f) {
  // The result is discarded; the call only makes a bad --emit fail before the slow model read.
  static_cast<void>(parse_emit(f.emit, true));  // a bad --emit before the model is read
  Progress progress(Progress::stderr_is_terminal());
  const vorn_onnx::ImportedModel imported = f.model.import(progress);
  return emit_transformer(imported.config, model_parameters(f.model.model, imported), f.emit, progress);
}

// --- vornc run MODEL.onnx -----------------------------------------------------

struct ModelRunFlags {
  ModelFlags model;
  std::string input;
  std::string expected;
  // The tolerance is kept as text and parsed only when the run starts, so --help shows the default
  // exactly as written.
  std::string tolerance = "1e-5";
  std::string output;
};

// A list of the model's sequence x hidden floats (its input or output, in
// the model's own layout: with batch 1 both layouts order them alike).
std::vector<float> read_values(const std::string& flag, const std::string& file, const TransformerConfig& config) {
  auto values = vorn_json::read_numbers(read_input(file));
  if (!values) throw UsageError(fmt::format("{}: {}: {}", flag, input_name(file), values.error().message));
  // Widening to size_t before multiplying keeps the product from overflowing; sequence 128 and
  // hidden 64 want 8192 values.
  const std::size_t want = std::size_t{config.sequence} * config.hidden;
  if (values->size() != want) {
    throw UsageError(fmt::format("{}: {} holds {} values, the model takes {} x {} = {}", flag, input_name(file),
                                 values->size(), config.sequence, config.hidden, want));
  }
  return std::move(*values);
}

double read_tolerance(const std::string& text) {
  double value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no leading '+' or whitespace, and trailing text, infinities, NaN and
  // negatives are all refused.
  if (failure != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    throw UsageError(fmt::format("--tolerance: '{}' is not a finite number of at least 0", text));
  }
  return value;
}

int run_model(const ModelRunFlags& f) {
  // This check comes before the model is imported, so a missing --input costs no read.
  if (f.input.empty()) throw UsageError("--input is required to run a model (a JSON list of its input floats)");
  const double tolerance = read_tolerance(f.tolerance);
  Progress progress(Progress::stderr_is_terminal());
  const vorn_onnx::ImportedModel imported = f.model.import(progress);
  const TransformerConfig& config = imported.config;
  vorn_emulator::Matrix input{config.sequence, config.hidden, read_values("--input", f.input, config)};
  std::optional<std::vector<float>> expected;
  // Expected values must have the same sequence x hidden count as the input.
  if (!f.expected.empty()) expected = read_values("--expected", f.expected, config);

  progress.stage("planning the transformer");
  const auto plan = require(vorn_workloads::TRANSFORMER.plan(config));
  progress.stage("running on the emulated board");
  const auto result = require(vorn_workloads::TRANSFORMER.run(plan, input, imported.weights));
  progress.finish();
  const std::vector<float>& output = result.output.values;
  // Without --expected, the raw output values are delivered and the exit code is 0.
  if (!expected) {
    deliver_output_values(f.output, output);
    return 0;
  }
  double largest_error = 0;
  double largest_magnitude = 0;
  std::size_t worst = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // A value that is not finite is as wrong as a value can be (a NaN would
    // otherwise compare as no error at all).
    const double error = std::isfinite(output[i])
                             ? std::fabs(static_cast<double>(output[i]) - static_cast<double>((*expected)[i]))
                             : std::numeric_limits<double>::infinity();
    // The strict comparison keeps the earliest index on ties; if every error is 0, worst stays 0.
    if (error > largest_error) {
      largest_error = error;
      worst = i;
    }
    largest_magnitude = std::max(largest_magnitude, std::fabs(static_cast<double>((*expected)[i])));
  }
  // The error is scaled by the largest expected magnitude, not per element. An error of 0.002 over
  // magnitude 4 gives 0.0005, which is beyond the default 1e-5. When every expected value is zero,
  // the raw error is compared instead.
  const double ratio = largest_magnitude == 0 ? largest_error : largest_error / largest_magnitude;
  const bool within = ratio <= tolerance;
  deliver(f.output, [&](Output& out) {
    out.write(fmt::format("run {}: {} layers, sequence {}, hidden {}, {} heads, feed-forward {} on {} tiles\n",
                          f.model.model, config.layers, config.sequence, config.hidden, config.heads,
                          config.feed_forward, config.tile_count));
    out.write(fmt::format("  kernels run          {}\n", result.counts.kernels_run));
    out.write(fmt::format("  words moved          {}\n", result.counts.words_moved));
    // The flat index is split into row and column: index 130 with hidden 64 is output[2][2].
    out.write(fmt::format("  largest abs error    {:.3g} (output[{}][{}])\n", largest_error, worst / config.hidden,
                          worst % config.hidden));
    out.write(fmt::format("  largest magnitude    {:.3g}\n", largest_magnitude));
    out.write(fmt::format("  largest abs error / largest magnitude  {:.3g} (tolerance {:g})\n", ratio, tolerance));
    out.write(within ? "within tolerance\n" : "BEYOND TOLERANCE\n");
  });
  // Exit 1 means the model ran but missed the tolerance, which keeps it apart from bad input.
  return within ? 0 : 1;
}

}  // namespace

Command import_command() {
  return {"import", "plan a transformer encoder stack exported from PyTorch (ONNX), like vornc transformer",
          [](CLI::App& command) -> Runner {
            auto f = std::make_shared<ImportFlags>();
            // For import, the model argument is required.
            f->model.add_to(command, true);
            add_emit_flags(command, f->emit, true);
            return [f] { return run_import(*f); };
          }};
}

Runner add_model_run(CLI::App& run) {
  auto f = std::make_shared<ModelRunFlags>();
  // The model is optional here, so that run's workload subcommands still parse without one.
  f->model.add_to(run, false);
  run.add_option("--input", f->input, "the model's input: a JSON list of sequence x hidden floats, row-major");
  run.add_option("--expected", f->expected, "compare with this output (same form) instead of printing the output");
  run.add_option("--tolerance", f->tolerance,
                 "with --expected: the largest absolute error allowed, over the expected output's largest magnitude")
      ->capture_default_str();
  add_output_flag(run, f->output);
  return [f] {
    // With neither a workload subcommand nor a model there is nothing to run, and the message
    // names both choices.
    if (f->model.model.empty()) {
      throw UsageError("give a workload (gemm, mlp, attention, transformer) or an ONNX model to run");
    }
    return run_model(*f);
  };
}

}  // namespace vornc
