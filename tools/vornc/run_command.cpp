// vornc run gemm|mlp|attention|transformer: plans a workload, lowers it,
// runs the programs on the emulated board with seeded (or given) operands,
// and holds the result against the same computation in double precision
// (the transformer: against transformer_reference, bit for bit).
#include <cstdint>
#include <memory>
#include <optional>

#include "command_families.hpp"
#include "field_flags.hpp"
#ifdef VORN_HAVE_ONNX
#include "onnx_commands.hpp"
#endif
#include "option_flags.hpp"
#include "plan_commands.hpp"
#include "progress.hpp"
#include "workload_commands.hpp"
#include "vorn_compiler/reference/reference.hpp"
#include "vorn_workloads/workloads.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"
#include "vorn_json/json.hpp"

namespace vornc {

namespace {

using vorn_emulator::ExactMatrix;
using vorn_emulator::Matrix;

struct RunFlags {
  std::string seed = "1";
  std::string operands;
  std::string emit = "report";
  std::string output;

  void add_to(CLI::App& command) {
    command.add_option("--seed", seed, "seed of the operands, drawn uniformly from [-1, 1)")->capture_default_str();
    command.add_option("--operands", operands, "read the operands from a JSON file (- for standard input)");
    command.add_option("--emit", emit, "report or output (the result as JSON)")->capture_default_str();
    add_output_flag(command, output);
  }
};

// --- operands from JSON -------------------------------------------------------

// The operand file `file`, when one is given, read by `read` (one of
// vorn_json's operand readers); a UsageError naming the file and the
// reader's cause (a line and column, or a field path) when it is not such a
// file.
template <typename Read>
auto read_operands(const std::string& file, Read read) {
  using Operands = typename decltype(read(std::string_view()))::value_type;
  if (file.empty()) return std::optional<Operands>();
  auto operands = read(read_input(file));
  if (!operands) throw UsageError(fmt::format("--operands: {}: {}", input_name(file), operands.error().message));
  return std::optional<Operands>(std::move(*operands));
}

// A rows x columns list of lists of numbers, appended to `values`; `name` is
// the list's path in the file ("left", "weights[1]", "q[0]").
void read_rows(const vorn_json::MatrixRows& given, const std::string& name, std::uint32_t rows, std::uint32_t columns,
               std::vector<float>& values) {
  if (given.size() != rows) {
    throw UsageError(fmt::format("--operands: {}: must have {} rows, got {}", name, rows, given.size()));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    if (given[r].size() != columns) {
      throw UsageError(
          fmt::format("--operands: {}[{}]: must have {} values, got {}", name, r, columns, given[r].size()));
    }
    values.insert(values.end(), given[r].begin(), given[r].end());
  }
}

Matrix read_matrix(const vorn_json::MatrixRows& given, const std::string& name, std::uint32_t rows,
                   std::uint32_t columns) {
  Matrix matrix{rows, columns, {}};
  matrix.values.reserve(std::size_t{rows} * columns);
  read_rows(given, name, rows, columns, matrix.values);
  return matrix;
}

// batch x sequence x hidden, flattened to (batch x sequence) x hidden.
Matrix read_batched(const std::vector<vorn_json::MatrixRows>& given, const std::string& name, std::uint32_t batch,
                    std::uint32_t sequence, std::uint32_t hidden) {
  if (given.size() != batch) {
    throw UsageError(fmt::format("--operands: {}: must hold {} batches, got {}", name, batch, given.size()));
  }
  Matrix matrix{batch * sequence, hidden, {}};
  for (std::uint32_t b = 0; b < batch; ++b) {
    read_rows(given[b], fmt::format("{}[{}]", name, b), sequence, hidden, matrix.values);
  }
  return matrix;
}

// What the run flags ask for, read and checked.
struct RunSettings {
  bool emits_output = false;
  std::uint64_t seed = 0;
};

RunSettings read_settings(const RunFlags& f) {
  RunSettings settings;
  if (f.emit == "output") {
    settings.emits_output = true;
  } else if (f.emit != "report") {
    throw UsageError(fmt::format("--emit: '{}' is not report or output", f.emit));
  }
  settings.seed = number<std::uint64_t>("--seed", f.seed);
  return settings;
}

// --- output -------------------------------------------------------------------

void write_rows(Output& out, const Matrix& matrix, std::uint32_t first_row, std::uint32_t rows) {
  out.write('[');
  for (std::uint32_t r = 0; r < rows; ++r) {
    out.write(r == 0 ? "[" : ",\n [");
    for (std::uint32_t c = 0; c < matrix.columns; ++c) {
      if (c != 0) out.write(',');
      out.write(fmt::format("{}", matrix.at(first_row + r, c)));
    }
    out.write(']');
  }
  out.write(']');
}

// {"output": rows x columns}, or batch x sequence x hidden when `batch` > 0.
void write_output(Output& out, const Matrix& matrix, std::uint32_t batch) {
  out.write("{\"output\": ");
  if (batch == 0) {
    write_rows(out, matrix, 0, matrix.rows);
  } else {
    const std::uint32_t sequence = matrix.rows / batch;
    out.write('[');
    for (std::uint32_t b = 0; b < batch; ++b) {
      if (b != 0) out.write(",\n");
      write_rows(out, matrix, b * sequence, sequence);
    }
    out.write(']');
  }
  out.write("}\n");
}

// --- the run and its report ---------------------------------------------------

// A result matches when its norm-wise relative error stays below this.
double tolerance(bool f16) { return f16 ? 1e-2 : 1e-4; }

// Compares the run with `expected` and writes the report or the output; the
// progress line is erased before anything is written.
int finish(const RunFlags& f, const RunSettings& settings, const std::string& workload,
           const vorn_emulator::RunResult& result, const ExactMatrix& expected, bool f16, std::uint32_t batch,
           Progress& progress) {
  const vorn_emulator::ErrorBounds error = vorn_emulator::compare(result.output, expected);
  const bool matches = error.largest_relative < tolerance(f16);
  const std::string verdict = matches ? "match" : "MISMATCH";
  progress.finish();
  if (settings.emits_output) {
    deliver(f.output, [&](Output& out) { write_output(out, result.output, batch); });
    if (!matches) {
      std::fprintf(stderr, "vornc: error: MISMATCH: largest relative error %.3g against double precision\n",
                   error.largest_relative);
    }
  } else {
    deliver(f.output, [&](Output& out) {
      out.write(fmt::format("run {}\n", workload));
      out.write(fmt::format("  tiles touched        {}\n", result.counts.tiles_touched));
      out.write(fmt::format("  kernels run          {}\n", result.counts.kernels_run));
      out.write(fmt::format("  exchange epochs      {}\n", result.counts.exchange_epochs));
      out.write(fmt::format("  words moved          {}\n", result.counts.words_moved));
      out.write(fmt::format("  largest abs error    {:.3g}\n", error.largest_absolute));
      out.write(
          fmt::format("  largest rel error    {:.3g} (tolerance {:.0e})\n", error.largest_relative, tolerance(f16)));
      out.write(verdict + "\n");
    });
  }
  return matches ? 0 : 1;
}

struct RunGemmFlags {
  GemmPlanFlags plan;
  RunFlags run;
};

int run_gemm(const RunGemmFlags& f) {
  const auto config = f.plan.read();
  const RunSettings settings = read_settings(f.run);
  const auto operands = read_operands(f.run.operands, vorn_json::read_gemm_operands);
  const std::uint64_t seed = settings.seed;
  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning the GEMM");
  const auto plan = require_fields(vorn_compiler::plan_blocked_gemm(config));
  Matrix left;
  Matrix right;
  if (operands) {
    left = read_matrix(operands->left, "left", config.rows, config.inner_dimension);
    right = read_matrix(operands->right, "right", config.inner_dimension, config.columns);
  } else {
    left = vorn_emulator::seeded_matrix(config.rows, config.inner_dimension, seed);
    right = vorn_emulator::seeded_matrix(config.inner_dimension, config.columns, seed + 1);
  }
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  progress.stage("lowering per-tile programs");
  const auto programs = require(vorn_emulator::lower_programs(plan.schedule, topology));
  progress.stage("running on the emulated board");
  const auto result = require(vorn_emulator::run_gemm(plan, programs, topology, left, right));
  progress.stage("comparing with double precision");
  const ExactMatrix expected = vorn_emulator::exact_product(left, right);
  const bool f16 = config.data_type == vorn_compiler::GemmDataType::F16;
  return finish(f.run, settings,
                fmt::format("gemm {} x {} x {} ({}) on {} tiles", config.rows, config.inner_dimension, config.columns,
                            type_text(config.data_type), config.tile_count),
                result, expected, f16, 0, progress);
}

struct RunMlpFlags {
  MlpPlanFlags plan;
  RunFlags run;
};

int run_mlp(const RunMlpFlags& f) {
  const auto config = f.plan.read();
  const RunSettings settings = read_settings(f.run);
  const auto operands = read_operands(f.run.operands, vorn_json::read_mlp_operands);
  const std::uint64_t seed = settings.seed;
  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning the MLP");
  const auto plan = require_fields(vorn_compiler::mlp::plan_blocked_mlp(config));
  Matrix input;
  std::vector<Matrix> weights;
  if (operands) {
    input = read_matrix(operands->input, "input", config.batch, config.width);
    if (operands->weights.size() != config.layers) {
      throw UsageError(
          fmt::format("--operands: weights: must hold {} matrices, got {}", config.layers, operands->weights.size()));
    }
    for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
      weights.push_back(
          read_matrix(operands->weights[layer], fmt::format("weights[{}]", layer), config.width, config.width));
    }
  } else {
    input = vorn_emulator::seeded_matrix(config.batch, config.width, seed);
    for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
      weights.push_back(vorn_emulator::seeded_matrix(config.width, config.width, seed + 1 + layer));
    }
  }
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  progress.stage("lowering per-tile programs");
  const auto programs = require(vorn_emulator::lower_programs(plan.schedule, topology));
  progress.stage("running on the emulated board");
  const auto result = require(vorn_emulator::run_mlp(plan, programs, topology, input, weights));
  progress.stage("comparing with double precision");
  const ExactMatrix expected = vorn_emulator::exact_mlp(input, weights);
  const bool f16 = config.data_type == vorn_compiler::GemmDataType::F16;
  return finish(f.run, settings,
                fmt::format("mlp {} layers of {} x {} ({}) on {} tiles", config.layers, config.batch, config.width,
                            type_text(config.data_type), config.tile_count),
                result, expected, f16, 0, progress);
}

struct RunAttentionFlags {
  AttentionPlanFlags plan;
  RunFlags run;
};

int run_attention(const RunAttentionFlags& f) {
  const auto config = f.plan.read();
  const RunSettings settings = read_settings(f.run);
  const auto operands = read_operands(f.run.operands, vorn_json::read_attention_operands);
  const std::uint64_t seed = settings.seed;
  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning flash attention");
  const auto plan = require_fields(vorn_compiler::attention::plan_flash_attention(config));
  const std::uint32_t batch = config.batch_size;
  const std::uint32_t rows = batch * config.sequence_length;
  Matrix q;
  Matrix k;
  Matrix v;
  if (operands) {
    q = read_batched(operands->q, "q", batch, config.sequence_length, config.hidden_size);
    k = read_batched(operands->k, "k", batch, config.sequence_length, config.hidden_size);
    v = read_batched(operands->v, "v", batch, config.sequence_length, config.hidden_size);
  } else {
    q = vorn_emulator::seeded_matrix(rows, config.hidden_size, seed);
    k = vorn_emulator::seeded_matrix(rows, config.hidden_size, seed + 1);
    v = vorn_emulator::seeded_matrix(rows, config.hidden_size, seed + 2);
  }
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  progress.stage("lowering per-tile programs");
  const auto programs = require(vorn_emulator::lower_programs(plan.schedule, topology));
  progress.stage("running on the emulated board");
  const auto result = require(vorn_emulator::run_attention(plan, programs, topology, q, k, v));
  progress.stage("comparing with double precision");
  const ExactMatrix expected = vorn_emulator::exact_attention(q, k, v, batch, config.attention_heads);
  return finish(f.run, settings,
                fmt::format("attention batch {}, sequence {}, hidden {}, {} heads on {} tiles", batch,
                            config.sequence_length, config.hidden_size, config.attention_heads, config.tile_count),
                result, expected, true, batch, progress);
}

// --- transformer ----------------------------------------------------------------

using vorn_compiler::TransformerConfig;
using vorn_compiler::TransformerLayerWeights;
using vorn_compiler::TransformerWeights;

struct RunTransformerFlags {
  OptionFlags<TransformerConfig> plan;
  RunFlags run;
};

// Layer `layer`'s weights from the operand file, in the shapes `config`
// gives; a vector the configuration leaves out must be empty.
TransformerLayerWeights read_layer(const vorn_json::TransformerLayerOperands& given, const TransformerConfig& config,
                                   std::uint16_t layer) {
  const std::uint32_t h = config.hidden, ff = config.feed_forward;
  const auto matrix = [&](const vorn_json::MatrixRows& rows, const char* name, std::uint32_t r, std::uint32_t c) {
    return read_matrix(rows, fmt::format("weights {} {}", layer, name), r, c).values;
  };
  const auto vector = [&](const std::vector<float>& values, const char* name, std::uint32_t size, bool present,
                          const char* flag) {
    const std::size_t want = present ? size : 0;
    if (values.size() != want) {
      throw UsageError(fmt::format("--operands: weights {} {} must hold {} values ({} is {})", layer, name, want, flag,
                                   present ? "on" : "off"));
    }
    return values;
  };
  const bool bias = config.projection_bias, norm = config.norm_affine;
  TransformerLayerWeights w;
  w.wq = matrix(given.wq, "wq", h, h);
  w.wk = matrix(given.wk, "wk", h, h);
  w.wv = matrix(given.wv, "wv", h, h);
  w.wo = matrix(given.wo, "wo", h, h);
  w.w1 = matrix(given.w1, "w1", h, ff);
  w.w2 = matrix(given.w2, "w2", ff, h);
  w.bq = vector(given.bq, "bq", h, bias, "--projection-bias");
  w.bk = vector(given.bk, "bk", h, bias, "--projection-bias");
  w.bv = vector(given.bv, "bv", h, bias, "--projection-bias");
  w.bo = vector(given.bo, "bo", h, bias, "--projection-bias");
  w.b1 = vector(given.b1, "b1", ff, bias, "--projection-bias");
  w.b2 = vector(given.b2, "b2", h, bias, "--projection-bias");
  w.norm1_gain = vector(given.norm1_gain, "norm1_gain", h, norm, "--norm-affine");
  w.norm1_bias = vector(given.norm1_bias, "norm1_bias", h, norm, "--norm-affine");
  w.norm2_gain = vector(given.norm2_gain, "norm2_gain", h, norm, "--norm-affine");
  w.norm2_bias = vector(given.norm2_bias, "norm2_bias", h, norm, "--norm-affine");
  return w;
}

int run_transformer(const RunTransformerFlags& f) {
  const TransformerConfig config = f.plan.read();
  const RunSettings settings = read_settings(f.run);
  const auto operands = read_operands(f.run.operands, vorn_json::read_transformer_operands);
  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning the transformer");
  const auto plan = require_fields(vorn_workloads::TRANSFORMER.plan(config));
  Matrix input;
  TransformerWeights weights;
  if (operands) {
    input = read_matrix(operands->input, "input", config.sequence, config.hidden);
    if (operands->weights.size() != config.layers) {
      throw UsageError(
          fmt::format("--operands: weights must hold {} layers, not {}", config.layers, operands->weights.size()));
    }
    for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
      weights.push_back(read_layer(operands->weights[layer], config, layer));
    }
  } else {
    input = vorn_emulator::seeded_matrix(config.sequence, config.hidden, settings.seed);
    weights = vorn_compiler::deterministic_weights(config);
  }
  // The entry lowers and runs in one call (streamed weights run once per layer).
  progress.stage("lowering and running on the emulated board");
  const auto result = require(vorn_workloads::TRANSFORMER.run(plan, input, weights));
  progress.stage("computing the transformer reference");
  const auto expected = require(vorn_compiler::transformer_reference(config, input.values, weights));
  if (expected.size() != result.output.values.size()) {
    throw LibraryFailure{
        fmt::format("the run gave {} floats, the reference {}", result.output.values.size(), expected.size())};
  }
  const BitComparison comparison = compare_bits(result.output.values, expected, config.hidden, "transformer_reference");
  const std::string& verdict = comparison.verdict;
  progress.finish();
  if (settings.emits_output) {
    deliver(f.run.output, [&](Output& out) { write_output(out, result.output, 0); });
    if (comparison.first) std::fprintf(stderr, "vornc: error: %s\n", verdict.c_str());
  } else {
    deliver(f.run.output, [&](Output& out) {
      out.write(fmt::format("run transformer {} layers, sequence {}, hidden {}, {} heads, feed-forward {} on {} tiles",
                            config.layers, config.sequence, config.hidden, config.heads, config.feed_forward,
                            config.tile_count));
      out.write(plan.layers_per_run == plan.layers
                    ? std::string(" (weights resident)\n")
                    : fmt::format(" (weights streamed: {} runs)\n", plan.layers / plan.layers_per_run));
      out.write(fmt::format("  tiles touched        {}\n", result.counts.tiles_touched));
      out.write(fmt::format("  kernels run          {}\n", result.counts.kernels_run));
      out.write(fmt::format("  exchange epochs      {}\n", result.counts.exchange_epochs));
      out.write(fmt::format("  words moved          {}\n", result.counts.words_moved));
      out.write(verdict + "\n");
    });
  }
  return comparison.first ? 1 : 0;
}

}  // namespace

Command run_command() {
  return {
    "run", "run a planned workload on the emulated board and check it against double precision",
        [](CLI::App& command) -> Runner {
#ifdef VORN_HAVE_ONNX
          // A workload by name, or a model: vornc run MODEL.onnx --input FILE.
          command.require_subcommand(0, 1);
          const Runner model = add_model_run(command);
#else
          command.require_subcommand(1);
#endif
          auto g = std::make_shared<RunGemmFlags>();
          CLI::App* gemm = command.add_subcommand("gemm", "emulate a blocked matrix product");
          g->plan.add_to(*gemm);
          g->run.add_to(*gemm);
          auto m = std::make_shared<RunMlpFlags>();
          CLI::App* mlp = command.add_subcommand("mlp", "emulate a multi-layer perceptron");
          m->plan.add_to(*mlp);
          m->run.add_to(*mlp);
          auto a = std::make_shared<RunAttentionFlags>();
          CLI::App* attention = command.add_subcommand("attention", "emulate blocked (flash) attention");
          a->plan.add_to(*attention);
          a->run.add_to(*attention);
          auto t = std::make_shared<RunTransformerFlags>();
          CLI::App* transformer = command.add_subcommand(
              "transformer", "emulate a transformer stack and compare it with transformer_reference bit for bit");
          t->plan.add_to(*transformer);
          t->run.add_to(*transformer);
#ifdef VORN_HAVE_ONNX
          return [g, m, a, t, gemm, mlp, attention, transformer, model] {
            if (!gemm->parsed() && !mlp->parsed() && !attention->parsed() && !transformer->parsed()) return model();
#else
          return [g, m, a, t, gemm, mlp, attention] {
#endif
            if (gemm->parsed()) return run_gemm(*g);
            if (mlp->parsed()) return run_mlp(*m);
            if (attention->parsed()) return run_attention(*a);
            return run_transformer(*t);
          };
        }
  };
}

}  // namespace vornc
