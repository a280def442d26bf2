#include "commands.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json_records.hpp"
#include "log_sink.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "summary.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/compile.hpp"
#include "vorn_compiler/encoder.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/reference.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_support/checked.hpp"

namespace vornc {

namespace {

using namespace vorn_compiler;

// A malformed command line or unreadable input: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error the library returned, in its debug form: exit status 1.
struct LibraryFailure {
  std::string debug_form;
};

template <std::unsigned_integral T>
T number(std::string_view flag, const std::string& text) {
  auto value = parse_number<T>(flag, text);
  if (!value) throw UsageError(value.error());
  return *value;
}

template <typename T, typename E>
T require(std::expected<T, E> result) {
  if (!result) throw LibraryFailure{fmt::format("{}", result.error())};
  return std::move(*result);
}

std::string read_input(const std::string& file) {
  if (file == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw UsageError("cannot read standard input");
    return text;
  }
  std::error_code ignored;
  if (std::filesystem::is_directory(file, ignored)) {
    throw UsageError(fmt::format("cannot read {}: {}", file, std::strerror(EISDIR)));
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw UsageError(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) throw UsageError(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
  return std::move(text).str();
}

std::string input_name(const std::string& file) { return file == "-" ? "standard input" : file; }

// Writes to standard output, or atomically to `path`.
void deliver(const std::string& path, const std::function<void(Output&)>& write, Progress* progress = nullptr) {
  if (path.empty() || path == "-") {
    DescriptorOutput out(STDOUT_FILENO, "standard output");
    write(out);
    out.flush();
    return;
  }
  AtomicFileOutput out(path);
  write(out);
  if (progress != nullptr) progress->stage(fmt::format("saving {}", path));
  out.commit();
}

// --- --emit and -o ------------------------------------------------------------

enum class EmitKind { Summary, Schedule, Plan, Exchanges, Programs };

struct EmitFlags {
  std::string kind = "summary";
  std::string output;
};

void add_emit_flags(CLI::App& command, EmitFlags& flags, bool has_plan) {
  command
      .add_option("--emit", flags.kind,
                  has_plan ? "what to print: summary, schedule, plan, exchanges or programs"
                           : "what to print: summary, schedule, exchanges or programs")
      ->capture_default_str();
  command.add_option("-o,--output", flags.output, "write to FILE instead of standard output");
}

void add_output_flag(CLI::App& command, std::string& output) {
  command.add_option("-o,--output", output, "write to FILE instead of standard output");
}

EmitKind parse_emit(const std::string& kind, bool has_plan) {
  if (kind == "summary") return EmitKind::Summary;
  if (kind == "schedule") return EmitKind::Schedule;
  if (kind == "plan" && has_plan) return EmitKind::Plan;
  if (kind == "exchanges") return EmitKind::Exchanges;
  if (kind == "programs") return EmitKind::Programs;
  throw UsageError(fmt::format("--emit: '{}' is not one of {}", kind,
                               has_plan ? "summary, schedule, plan, exchanges, programs"
                                        : "summary, schedule, exchanges, programs"));
}

// What a planning command produced: its schedule, and for the planners a
// writer of the whole plan record.
struct Planned {
  Workload workload;
  const Schedule& schedule;
  std::function<void(Output&)> write_plan;
};

void emit(const EmitFlags& flags, EmitKind kind, const Planned& planned, Progress& progress) {
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  switch (kind) {
    case EmitKind::Summary: {
      progress.stage("lowering exchanges");
      const auto exchanges = require(planned.schedule.lower_exchanges(topology));
      const std::string report = summary_report(planned.workload, planned.schedule, exchanges, topology);
      progress.finish();
      deliver(flags.output, [&](Output& out) { out.write(report); });
      return;
    }
    case EmitKind::Schedule:
      progress.stage("writing the schedule");
      deliver(
          flags.output,
          [&](Output& out) {
            write_schedule(out, planned.schedule);
            out.write('\n');
          },
          &progress);
      return;
    case EmitKind::Plan:
      progress.stage("writing the plan");
      deliver(
          flags.output,
          [&](Output& out) {
            planned.write_plan(out);
            out.write('\n');
          },
          &progress);
      return;
    case EmitKind::Exchanges: {
      progress.stage("lowering exchanges");
      const auto exchanges = require(planned.schedule.lower_exchanges(topology));
      progress.stage("writing exchange phases", exchanges.size(), "phases");
      deliver(
          flags.output,
          [&](Output& out) {
            write_list(out, exchanges, &progress);
            out.write('\n');
          },
          &progress);
      return;
    }
    case EmitKind::Programs: {
      progress.stage("lowering per-tile programs");
      const auto programs = require(planned.schedule.lower_tile_programs(topology));
      progress.stage("writing per-tile programs", programs.size(), "tiles");
      deliver(
          flags.output,
          [&](Output& out) {
            write_list(out, programs, &progress);
            out.write('\n');
          },
          &progress);
      return;
    }
  }
}

// --- encoder ------------------------------------------------------------------

// The encoder's shape, shared by encoder and reference.
struct EncoderShapeFlags {
  std::string sequence;
  std::string hidden;
  std::string heads;
  std::string feed_forward;
};

void add_encoder_shape_flags(CLI::App& command, EncoderShapeFlags& f) {
  command.add_option("--sequence", f.sequence, "token rows")->capture_default_str();
  command.add_option("--hidden", f.hidden, "model width")->capture_default_str();
  command.add_option("--heads", f.heads, "attention heads")->capture_default_str();
  command.add_option("--feed-forward", f.feed_forward, "feed-forward width")->capture_default_str();
}

EncoderConfig read_encoder_shape_flags(const EncoderShapeFlags& f) {
  EncoderConfig config;
  config.sequence = number<std::uint64_t>("--sequence", f.sequence);
  config.hidden = number<std::uint64_t>("--hidden", f.hidden);
  config.heads = number<std::uint64_t>("--heads", f.heads);
  config.feed_forward = number<std::uint64_t>("--feed-forward", f.feed_forward);
  return config;
}

struct EncoderFlags {
  EncoderShapeFlags shape{"32", "64", "4", "256"};
  std::string tiles = "64";
  std::string exchange_base = "0x50000";
  std::string exchange_limit = "0x58000";
  std::vector<std::string> arenas;
  EmitFlags emit;
};

void add_encoder(CLI::App& app, EncoderFlags& f, CLI::App*& command) {
  command = app.add_subcommand("encoder", "compile the transformer encoder layer");
  add_encoder_shape_flags(*command, f.shape);
  command->add_option("--tiles", f.tiles, "tiles to compile for")->capture_default_str();
  command->add_option("--exchange-base", f.exchange_base, "first byte of the exchange window")->capture_default_str();
  command->add_option("--exchange-limit", f.exchange_limit, "end of the exchange window")->capture_default_str();
  command
      ->add_option("--arena", f.arenas,
                   "data arena BASE:LIMIT, repeatable (default 0x58000:0x80000 and 0x88000:0xe0000)")
      ->allow_extra_args(false);
  add_emit_flags(*command, f.emit, false);
}

MemoryArena parse_arena(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError(fmt::format("--arena: '{}' is not BASE:LIMIT", text));
  return MemoryArena{number<std::uint32_t>("--arena", text.substr(0, colon)),
                     number<std::uint32_t>("--arena", text.substr(colon + 1))};
}

int run_encoder(const EncoderFlags& f) {
  const EmitKind kind = parse_emit(f.emit.kind, false);
  const EncoderConfig config = read_encoder_shape_flags(f.shape);
  CompilerOptions options = CompilerOptions::default_options();
  options.tile_count = number<std::uint16_t>("--tiles", f.tiles);
  options.exchange_base = number<std::uint32_t>("--exchange-base", f.exchange_base);
  options.exchange_limit = number<std::uint32_t>("--exchange-limit", f.exchange_limit);
  if (!f.arenas.empty()) {
    options.data_arenas.clear();
    for (const std::string& arena : f.arenas) options.data_arenas.push_back(parse_arena(arena));
  }

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("compiling the encoder");
  const Graph graph = require(encoder_graph(config));
  const Schedule schedule = require(compile(graph, options));
  const Planned planned{Workload{"encoder",
                                 {{"sequence", std::to_string(config.sequence)},
                                  {"hidden", std::to_string(config.hidden)},
                                  {"heads", std::to_string(config.heads)},
                                  {"feed-forward", std::to_string(config.feed_forward)}}},
                        schedule,
                        {}};
  emit(f.emit, kind, planned, progress);
  return 0;
}

// --- gemm, mlp and tune -----------------------------------------------------------

GemmDataType parse_type(const std::string& text) {
  if (text == "f32") return GemmDataType::F32;
  if (text == "f16") return GemmDataType::F16;
  throw UsageError(fmt::format("--type: '{}' is not f32 or f16", text));
}

std::string type_text(GemmDataType type) { return type.kind == GemmDataType::F16 ? "f16" : "f32"; }

// --row-block: a number, or "auto" for the tuned choice of the problem.
std::uint16_t row_block(const std::string& text, std::uint16_t rows, std::uint16_t inner_block, std::uint16_t columns,
                        std::uint16_t block, std::uint16_t tiles, GemmDataType type) {
  if (text != "auto") return number<std::uint16_t>("--row-block", text);
  const auto chosen = choose_gemm_row_block_for(rows, inner_block, columns, block, tiles, type);
  if (!chosen) {
    throw LibraryFailure{fmt::format(
        "no row block fits rows {}, inner block {}, columns {}, block {} on {} tiles ({}); give --row-block N", rows,
        inner_block, columns, block, tiles, type_text(type))};
  }
  return *chosen;
}

// Flags that the blocked products (gemm and mlp) share.
struct BlockedFlags {
  explicit BlockedFlags(std::string default_inner_block) : inner_block(std::move(default_inner_block)) {}
  std::string block = "64";
  std::string inner_block;
  std::string row_block = "auto";
  std::string tiles = "1472";
  std::string data_base = "0xa0000";
  std::string data_limit = "0xe8000";
  std::string type = "f32";
  EmitFlags emit;
};

void add_blocked_flags(CLI::App& command, BlockedFlags& f) {
  command.add_option("--block", f.block, "output column block width")->capture_default_str();
  command.add_option("--inner-block", f.inner_block, "inner block depth")->capture_default_str();
  command.add_option("--row-block", f.row_block, "most rows of one row shard, or auto (the tuned choice)")
      ->capture_default_str();
  command.add_option("--tiles", f.tiles, "tiles used")->capture_default_str();
  command.add_option("--data-base", f.data_base, "first byte of the resident data window")->capture_default_str();
  command.add_option("--data-limit", f.data_limit, "end of the resident data window")->capture_default_str();
  command.add_option("--type", f.type, "element type")->capture_default_str();
  add_emit_flags(command, f.emit, true);
}

// The shared settings of a blocked product of `rows` x `columns` outputs,
// with the row block tuned when it is "auto".
template <typename Config>
void read_blocked_flags(const BlockedFlags& f, std::uint16_t rows, std::uint16_t columns, Config& config) {
  config.block_dimension = number<std::uint16_t>("--block", f.block);
  config.inner_block_dimension = number<std::uint16_t>("--inner-block", f.inner_block);
  config.tile_count = number<std::uint16_t>("--tiles", f.tiles);
  config.data_base = number<std::uint32_t>("--data-base", f.data_base);
  config.data_limit = number<std::uint32_t>("--data-limit", f.data_limit);
  config.data_type = parse_type(f.type);
  config.row_block_dimension = row_block(f.row_block, rows, config.inner_block_dimension, columns,
                                         config.block_dimension, config.tile_count, config.data_type);
}

// The parameters every blocked product reports after its own.
template <typename Config>
void append_blocked_parameters(const Config& config, std::vector<std::pair<std::string, std::string>>& parameters) {
  parameters.emplace_back("block", std::to_string(config.block_dimension));
  parameters.emplace_back("inner block", std::to_string(config.inner_block_dimension));
  parameters.emplace_back("row block", std::to_string(config.row_block_dimension));
  parameters.emplace_back("type", type_text(config.data_type));
}

struct GemmFlags {
  std::string rows;
  std::string inner;
  std::string columns;
  BlockedFlags blocked{"32"};
};

void add_gemm(CLI::App& app, GemmFlags& f, CLI::App*& command) {
  command = app.add_subcommand("gemm", "plan a blocked matrix product, output = left x right");
  command->add_option("--rows", f.rows, "rows of the left operand and of the output")->required();
  command->add_option("--inner", f.inner, "left columns = right rows")->required();
  command->add_option("--columns", f.columns, "right and output columns")->required();
  add_blocked_flags(*command, f.blocked);
}

int run_gemm(const GemmFlags& f) {
  const EmitKind kind = parse_emit(f.blocked.emit.kind, true);
  BlockedGemmConfig config;
  config.rows = number<std::uint16_t>("--rows", f.rows);
  config.inner_dimension = number<std::uint16_t>("--inner", f.inner);
  config.columns = number<std::uint16_t>("--columns", f.columns);
  read_blocked_flags(f.blocked, config.rows, config.columns, config);

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning the GEMM");
  const auto plan = require(plan_blocked_gemm(config));
  std::vector<std::pair<std::string, std::string>> parameters{{"rows", std::to_string(config.rows)},
                                                              {"inner", std::to_string(config.inner_dimension)},
                                                              {"columns", std::to_string(config.columns)}};
  append_blocked_parameters(config, parameters);
  const Planned planned{Workload{"gemm", std::move(parameters)}, plan.schedule,
                        [&](Output& out) { write_plan(out, plan); }};
  emit(f.blocked.emit, kind, planned, progress);
  return 0;
}

struct MlpFlags {
  std::string batch;
  std::string width;
  std::string layers;
  BlockedFlags blocked{"64"};
};

void add_mlp(CLI::App& app, MlpFlags& f, CLI::App*& command) {
  command = app.add_subcommand("mlp", "plan a multi-layer perceptron of blocked products with GeLU");
  command->add_option("--batch", f.batch, "rows of the activations")->required();
  command->add_option("--width", f.width, "columns of the activations; weights are width x width")->required();
  command->add_option("--layers", f.layers, "number of layers")->required();
  add_blocked_flags(*command, f.blocked);
}

int run_mlp(const MlpFlags& f) {
  const EmitKind kind = parse_emit(f.blocked.emit.kind, true);
  mlp::BlockedMlpConfig config;
  config.batch = number<std::uint16_t>("--batch", f.batch);
  config.width = number<std::uint16_t>("--width", f.width);
  config.layers = number<std::uint16_t>("--layers", f.layers);
  read_blocked_flags(f.blocked, config.batch, config.width, config);

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning the MLP");
  const auto plan = require(mlp::plan_blocked_mlp(config));
  std::vector<std::pair<std::string, std::string>> parameters{{"batch", std::to_string(config.batch)},
                                                              {"width", std::to_string(config.width)},
                                                              {"layers", std::to_string(config.layers)}};
  append_blocked_parameters(config, parameters);
  const Planned planned{Workload{"mlp", std::move(parameters)}, plan.schedule,
                        [&](Output& out) { write_plan(out, plan); }};
  emit(f.blocked.emit, kind, planned, progress);
  return 0;
}

struct TuneFlags {
  std::string rows;
  std::string inner_block;
  std::string columns;
  std::string block = "64";
  std::string tiles = "1472";
  std::string type = "f32";
  std::string output;
};

void add_tune(CLI::App& app, TuneFlags& f, CLI::App*& command) {
  command = app.add_subcommand("tune", "list the GEMM row-block candidates and the chosen one");
  command->add_option("--rows", f.rows, "rows of the left operand and of the output")->required();
  command->add_option("--inner-block", f.inner_block, "inner block depth")->required();
  command->add_option("--columns", f.columns, "output columns")->required();
  command->add_option("--block", f.block, "output column block width")->capture_default_str();
  command->add_option("--tiles", f.tiles, "tiles computing output blocks at once")->capture_default_str();
  command->add_option("--type", f.type, "element type")->capture_default_str();
  add_output_flag(*command, f.output);
}

int run_tune(const TuneFlags& f) {
  const auto rows = number<std::uint16_t>("--rows", f.rows);
  const auto inner_block = number<std::uint16_t>("--inner-block", f.inner_block);
  const auto columns = number<std::uint16_t>("--columns", f.columns);
  const auto block = number<std::uint16_t>("--block", f.block);
  const auto tiles = number<std::uint16_t>("--tiles", f.tiles);
  const GemmDataType type = parse_type(f.type);
  Json result = Json::object();
  result["candidates"] = Json::array();
  for (std::uint16_t candidate : gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, type)) {
    result["candidates"].push_back(candidate);
  }
  const auto chosen = choose_gemm_row_block_for(rows, inner_block, columns, block, tiles, type);
  result["chosen"] = chosen ? Json(*chosen) : Json(nullptr);
  deliver(f.output, [&](Output& out) {
    write_json(out, result);
    out.write('\n');
  });
  return 0;
}

// --- attention ----------------------------------------------------------------

struct AttentionFlags {
  std::string batch;
  std::string sequence;
  std::string hidden;
  std::string heads;
  std::string query_rows = "0";
  std::string key_rows = "0";
  std::string tiles = "1472";
  std::string data_base = "0xa0000";
  std::string data_limit = "0xe8000";
  EmitFlags emit;
};

void add_attention(CLI::App& app, AttentionFlags& f, CLI::App*& command) {
  command = app.add_subcommand("attention", "plan blocked (flash) attention");
  command->add_option("--batch", f.batch, "batch size")->required();
  command->add_option("--sequence", f.sequence, "rows of queries, keys and values")->required();
  command->add_option("--hidden", f.hidden, "model width")->required();
  command->add_option("--heads", f.heads, "attention heads")->required();
  command->add_option("--query-rows", f.query_rows, "query block rows (0: the planner chooses)")->capture_default_str();
  command->add_option("--key-rows", f.key_rows, "key block rows (0: the planner chooses)")->capture_default_str();
  command->add_option("--tiles", f.tiles, "tiles available")->capture_default_str();
  command->add_option("--data-base", f.data_base, "first byte of each tile's data window")->capture_default_str();
  command->add_option("--data-limit", f.data_limit, "end of each tile's data window")->capture_default_str();
  add_emit_flags(*command, f.emit, true);
}

int run_attention(const AttentionFlags& f) {
  const EmitKind kind = parse_emit(f.emit.kind, true);
  attention::FlashAttentionConfig config;
  config.batch_size = number<std::uint16_t>("--batch", f.batch);
  config.sequence_length = number<std::uint16_t>("--sequence", f.sequence);
  config.hidden_size = number<std::uint16_t>("--hidden", f.hidden);
  config.attention_heads = number<std::uint16_t>("--heads", f.heads);
  config.query_block_rows = number<std::uint16_t>("--query-rows", f.query_rows);
  config.key_block_rows = number<std::uint16_t>("--key-rows", f.key_rows);
  config.tile_count = number<std::uint16_t>("--tiles", f.tiles);
  config.data_base = number<std::uint32_t>("--data-base", f.data_base);
  config.data_limit = number<std::uint32_t>("--data-limit", f.data_limit);

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning flash attention");
  const auto plan = require(attention::plan_flash_attention(config));
  const Planned planned{Workload{"attention",
                                 {{"batch", std::to_string(config.batch_size)},
                                  {"sequence", std::to_string(config.sequence_length)},
                                  {"hidden", std::to_string(config.hidden_size)},
                                  {"heads", std::to_string(config.attention_heads)},
                                  {"query blocks", fmt::format("{} rows", plan.query_block_rows)},
                                  {"key blocks", fmt::format("{} rows", plan.key_block_rows)}}},
                        plan.schedule,
                        [&](Output& out) { write_plan(out, plan); }};
  emit(f.emit, kind, planned, progress);
  return 0;
}

// --- lower --------------------------------------------------------------------

struct LowerFlags {
  std::string file;
  EmitFlags emit;
};

void add_lower(CLI::App& app, LowerFlags& f, CLI::App*& command) {
  command = app.add_subcommand("lower", "lower a schedule read as JSON (FILE, or - for standard input)");
  command->add_option("file", f.file, "the schedule's JSON, or - for standard input")->required();
  add_emit_flags(*command, f.emit, false);
}

int run_lower(const LowerFlags& f) {
  const EmitKind kind = parse_emit(f.emit.kind, false);
  Progress progress(Progress::stderr_is_terminal());
  progress.stage("reading the schedule");
  const std::string text = read_input(f.file);
  const auto document = parse_json(text);
  if (!document) throw UsageError(fmt::format("{}: {}", input_name(f.file), document.error()));
  auto schedule = read_schedule(*document);
  if (!schedule) {
    // A plan (--emit plan) holds its schedule in a field; say so.
    const bool plan = document->is_object() && document->contains("schedule");
    throw UsageError(fmt::format("{}: {}{}", input_name(f.file), schedule.error(),
                                 plan ? " (this is a plan; lower reads a schedule, from --emit schedule)" : ""));
  }
  const Planned planned{Workload{fmt::format("schedule read from {}", input_name(f.file)), {}}, *schedule, {}};
  emit(f.emit, kind, planned, progress);
  return 0;
}

// --- reference ----------------------------------------------------------------

struct ReferenceFlags {
  EncoderShapeFlags shape{"4", "8", "2", "16"};
  std::string input;
  std::string output;
};

void add_reference(CLI::App& app, ReferenceFlags& f, CLI::App*& command) {
  command = app.add_subcommand("reference", "compute the encoder layer in plain 32-bit float");
  add_encoder_shape_flags(*command, f.shape);
  command->add_option("--input", f.input,
                      "JSON list of sequence x hidden numbers, row-major (default: value i = (i - 9) / 16)");
  add_output_flag(*command, f.output);
}

// The input list of a reference run, read from `file`.
std::vector<float> read_reference_input(const std::string& file) {
  const auto document = parse_json(read_input(file));
  if (!document) throw UsageError(fmt::format("{}: {}", input_name(file), document.error()));
  if (!document->is_array()) throw UsageError(fmt::format("{}: expected a list of numbers", input_name(file)));
  std::vector<float> values;
  values.reserve(document->size());
  for (std::size_t i = 0; i < document->size(); ++i) {
    const Json& item = (*document)[i];
    if (!item.is_number()) throw UsageError(fmt::format("{}: [{}]: expected a number", input_name(file), i));
    const double value = item.get<double>();
    const auto narrowed = static_cast<float>(value);
    if (!std::isfinite(narrowed)) {
      throw UsageError(fmt::format("{}: [{}]: {} does not fit a 32-bit float", input_name(file), i, item.dump()));
    }
    values.push_back(narrowed);
  }
  return values;
}

int run_reference(const ReferenceFlags& f) {
  const EncoderConfig config = read_encoder_shape_flags(f.shape);
  std::vector<float> input;
  if (!f.input.empty()) {
    input = read_reference_input(f.input);
  } else {
    const auto count = vorn_support::checked_mul(config.sequence, config.hidden);
    if (!count || *count > input.max_size()) {
      throw UsageError(fmt::format("--sequence {} x --hidden {} values do not fit in memory", config.sequence,
                                   config.hidden));
    }
    input.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) input.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
  }

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("computing the encoder reference");
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const std::vector<float> output = require(encoder_reference(config, input, weights));
  for (std::size_t i = 0; i < output.size(); ++i) {
    // JSON has no form for these; writing null would lose the value.
    if (!std::isfinite(output[i])) {
      throw LibraryFailure{fmt::format("output value {} is {}, which JSON cannot hold", i, output[i])};
    }
  }
  progress.finish();
  deliver(f.output, [&](Output& out) {
    out.write("{\"output\":[");
    for (std::size_t i = 0; i < output.size(); ++i) {
      if (i != 0) out.write(',');
      write_json(out, json_of_float(output[i]));
    }
    out.write("]}\n");
  });
  return 0;
}

// --- exchange -----------------------------------------------------------------

struct PointToPointFlags {
  std::string sender;
  std::string receiver;
  std::string words;
  std::string output;
};

struct MulticastFlags {
  std::string sender;
  std::string receivers;
  std::string words;
  std::string offset = "0";
  std::string output;
};

void add_exchange(CLI::App& app, PointToPointFlags& p, MulticastFlags& m, CLI::App*& command,
                  CLI::App*& point_to_point, CLI::App*& multicast) {
  command = app.add_subcommand("exchange", "encode one transfer with the exchange library");
  command->require_subcommand(1);
  point_to_point = command->add_subcommand("point-to-point", "the Plan of a transfer from one tile to another");
  point_to_point->add_option("--sender", p.sender, "sending logical tile")->required();
  point_to_point->add_option("--receiver", p.receiver, "receiving logical tile")->required();
  point_to_point->add_option("--words", p.words, "32-bit words sent")->required();
  add_output_flag(*point_to_point, p.output);
  multicast = command->add_subcommand("multicast", "the MulticastPlan of a transfer to several tiles");
  multicast->add_option("--sender", m.sender, "sending logical tile")->required();
  multicast->add_option("--receivers", m.receivers, "receiving logical tiles, A,B,C")->required();
  multicast->add_option("--words", m.words, "32-bit words sent")->required();
  multicast->add_option("--offset", m.offset, "cycles after the earliest start")->capture_default_str();
  add_output_flag(*multicast, m.output);
}

int run_point_to_point(const PointToPointFlags& p) {
  const auto sender = number<std::uint16_t>("--sender", p.sender);
  const auto receiver = number<std::uint16_t>("--receiver", p.receiver);
  const auto words = number<std::uint32_t>("--words", p.words);
  const auto plan = require(vorn_exchange::Topology::tarsk().point_to_point(sender, receiver, words));
  deliver(p.output, [&](Output& out) {
    write_json(out, json_of(plan));
    out.write('\n');
  });
  return 0;
}

int run_multicast(const MulticastFlags& m) {
  const auto sender = number<std::uint16_t>("--sender", m.sender);
  const auto receivers = parse_number_list<std::uint16_t>("--receivers", m.receivers);
  if (!receivers) throw UsageError(receivers.error());
  const auto words = number<std::uint32_t>("--words", m.words);
  const auto offset = number<std::uint32_t>("--offset", m.offset);
  const auto plan = require(vorn_exchange::Topology::tarsk().multicast(sender, *receivers, words, offset));
  deliver(m.output, [&](Output& out) {
    write_json(out, json_of(plan));
    out.write('\n');
  });
  return 0;
}

// One line: CLI11's messages may span lines.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Shows what each flag takes in --help: numbers as N, the others by form.
void name_value_types(CLI::App& command) {
  for (CLI::Option* option : command.get_options()) {
    if (option->get_expected_min() == 0) continue;  // --help
    const std::string name = option->get_name(false, true);
    const std::string type = name == "--emit"                                   ? "KIND"
                             : name == "-o,--output" || name == "--input"       ? "FILE"
                             : name == "file"                                   ? "FILE|-"
                             : name == "--arena"                                ? "BASE:LIMIT"
                             : name == "--receivers"                            ? "A,B,C"
                             : name == "--row-block"                            ? "N|auto"
                             : name == "--type"                                 ? "f32|f16"
                                                                                : "N";
    option->type_name(type);
  }
  for (CLI::App* sub : command.get_subcommands({})) name_value_types(*sub);
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"vornc: plan, lower, report and export workloads for the VORN21 tarsk board", "vornc"};
  app.require_subcommand(1);

  EncoderFlags encoder_flags;
  GemmFlags gemm_flags;
  MlpFlags mlp_flags;
  TuneFlags tune_flags;
  AttentionFlags attention_flags;
  LowerFlags lower_flags;
  ReferenceFlags reference_flags;
  PointToPointFlags point_to_point_flags;
  MulticastFlags multicast_flags;
  CLI::App* encoder = nullptr;
  CLI::App* gemm = nullptr;
  CLI::App* mlp = nullptr;
  CLI::App* tune = nullptr;
  CLI::App* attention = nullptr;
  CLI::App* lower = nullptr;
  CLI::App* reference = nullptr;
  CLI::App* exchange = nullptr;
  CLI::App* point_to_point = nullptr;
  CLI::App* multicast = nullptr;
  add_encoder(app, encoder_flags, encoder);
  add_gemm(app, gemm_flags, gemm);
  add_mlp(app, mlp_flags, mlp);
  add_attention(app, attention_flags, attention);
  add_lower(app, lower_flags, lower);
  add_tune(app, tune_flags, tune);
  add_exchange(app, point_to_point_flags, multicast_flags, exchange, point_to_point, multicast);
  add_reference(app, reference_flags, reference);
  name_value_types(app);
  std::string log_level;
  add_log_flag(app, log_level);

  // CLI11 reports a misspelt command only as a missing one; name it.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) known = known || command->check_name(argv[1]);
    if (!known) {
      std::string names;
      for (const CLI::App* command : app.get_subcommands({})) {
        names += names.empty() ? "" : ", ";
        names += command->get_name();
      }
      std::fprintf(stderr, "vornc: '%s' is not a command (%s)\n", argv[1], names.c_str());
      return 2;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vornc: %s\n", one_line(e.what()).c_str());
    return 2;
  }

  try {
    StderrLog log(log_level);
    if (encoder->parsed()) return run_encoder(encoder_flags);
    if (gemm->parsed()) return run_gemm(gemm_flags);
    if (mlp->parsed()) return run_mlp(mlp_flags);
    if (tune->parsed()) return run_tune(tune_flags);
    if (attention->parsed()) return run_attention(attention_flags);
    if (lower->parsed()) return run_lower(lower_flags);
    if (reference->parsed()) return run_reference(reference_flags);
    if (point_to_point->parsed()) return run_point_to_point(point_to_point_flags);
    if (multicast->parsed()) return run_multicast(multicast_flags);
    std::fprintf(stderr, "vornc: no command given\n");
    return 2;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vornc: %s\n", one_line(e.what()).c_str());
    return 2;
  } catch (const OutputError& e) {
    std::fprintf(stderr, "vornc: %s\n", one_line(e.what()).c_str());
    return 2;
  } catch (const LibraryFailure& failure) {
    std::fprintf(stderr, "error: %s\n", failure.debug_form.c_str());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vornc: out of memory\n");
    return 1;
  } catch (const std::length_error&) {
    std::fprintf(stderr, "vornc: out of memory\n");
    return 1;
  }
}

}  // namespace vornc
