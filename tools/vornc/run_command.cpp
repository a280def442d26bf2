// vornc run gemm|mlp|attention: plans a workload, lowers it, runs the
// programs on the emulated board with seeded (or given) operands, and holds
// the result against the same computation in double precision.
#include <memory>
#include <optional>

#include "command_families.hpp"
#include "plan_commands.hpp"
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

int finish(const RunFlags& f, const RunSettings& settings, const std::string& workload,
           const vorn_emulator::RunResult& result, const ExactMatrix& expected, bool f16, std::uint32_t batch) {
  const vorn_emulator::ErrorBounds error = vorn_emulator::compare(result.output, expected);
  const bool matches = error.largest_relative < tolerance(f16);
  const std::string verdict = matches ? "match" : "MISMATCH";
  if (settings.emits_output) {
    deliver(f.output, [&](Output& out) { write_output(out, result.output, batch); });
    if (!matches) {
      std::fprintf(stderr, "vornc: MISMATCH: largest relative error %.3g against double precision\n",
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
  const auto plan = require(vorn_compiler::plan_blocked_gemm(config));
  Matrix left;
  Matrix right;
  if (operands) {
    left = read_matrix(operands->left, "left", config.rows, config.inner_dimension);
    right = read_matrix(operands->right, "right", config.inner_dimension, config.columns);
  } else {
    left = vorn_emulator::seeded_matrix(config.rows, config.inner_dimension, seed);
    right = vorn_emulator::seeded_matrix(config.inner_dimension, config.columns, seed + 1);
  }
  const auto result = require(vorn_emulator::run_gemm(plan, left, right));
  const bool f16 = config.data_type == vorn_compiler::GemmDataType::F16;
  return finish(f.run, settings,
                fmt::format("gemm {} x {} x {} ({}) on {} tiles", config.rows, config.inner_dimension, config.columns,
                            type_text(config.data_type), config.tile_count),
                result, vorn_emulator::exact_product(left, right), f16, 0);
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
  const auto plan = require(vorn_compiler::mlp::plan_blocked_mlp(config));
  Matrix input;
  std::vector<Matrix> weights;
  if (operands) {
    input = read_matrix(operands->input, "input", config.batch, config.width);
    if (operands->weights.size() != config.layers) {
      throw UsageError(fmt::format("--operands: weights: must hold {} matrices, got {}", config.layers,
                                   operands->weights.size()));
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
  const auto result = require(vorn_emulator::run_mlp(plan, input, weights));
  const bool f16 = config.data_type == vorn_compiler::GemmDataType::F16;
  return finish(f.run, settings,
                fmt::format("mlp {} layers of {} x {} ({}) on {} tiles", config.layers, config.batch, config.width,
                            type_text(config.data_type), config.tile_count),
                result, vorn_emulator::exact_mlp(input, weights), f16, 0);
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
  const auto plan = require(vorn_compiler::attention::plan_flash_attention(config));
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
  const auto result = require(vorn_emulator::run_attention(plan, q, k, v));
  return finish(f.run, settings,
                fmt::format("attention batch {}, sequence {}, hidden {}, {} heads on {} tiles", batch,
                            config.sequence_length, config.hidden_size, config.attention_heads, config.tile_count),
                result, vorn_emulator::exact_attention(q, k, v, batch, config.attention_heads), true, batch);
}

}  // namespace

Command run_command() {
  return {"run", "run a planned workload on the emulated board and check it against double precision",
          [](CLI::App& command) -> Runner {
            command.require_subcommand(1);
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
            return [g, m, a, gemm, mlp] {
              if (gemm->parsed()) return run_gemm(*g);
              if (mlp->parsed()) return run_mlp(*m);
              return run_attention(*a);
            };
          }};
}

}  // namespace vornc
