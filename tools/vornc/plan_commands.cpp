/*
 * Declares the planning subcommands encoder, gemm, mlp and attention, and gathers them with the
 * workload commands. Each command's builder registers its flags into an object that a shared_ptr
 * keeps alive, and returns a runner that reads those flags when the command runs. Each runner
 * converts the flag text into a configuration and plans or compiles it under a Progress stage. It
 * then packs the schedule, the reported parameters and, for the planners, a callback writing the
 * plan as JSON into a Planned value for the shared emit path. GemmPlanFlags and MlpPlanFlags check
 * the configuration before tuning an "auto" row block.
 */
#include "plan_commands.hpp"

#include <memory>

#include "emit.hpp"
#include "encoder_shape_flags.hpp"
#include "field_flags.hpp"
#include "workload_commands.hpp"
#include "vorn_json/json.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/compile.hpp"
#include "vorn_compiler/encoder.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_package/memory_map.hpp"

namespace vornc {

using namespace vorn_compiler;

// Matching is exact and case-sensitive: "F16" is rejected with a UsageError.
GemmDataType parse_type(const std::string& text) {
  if (text == "f32") return GemmDataType::F32;
  if (text == "f16") return GemmDataType::F16;
  throw UsageError(fmt::format("--type: '{}' is not f32 or f16", text));
}

// Any kind other than F16 is reported as "f32".
std::string type_text(GemmDataType type) { return type.kind == GemmDataType::F16 ? "f16" : "f32"; }

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// --- encoder ------------------------------------------------------------------

struct EncoderFlags {
  // The flags hold text defaulted from the compiler's defaults, so --help can show them. They are
  // converted by number<> only in run_encoder, which receives the flag's name.
  EncoderShapeFlags shape = EncoderShapeFlags::of(EncoderConfig::default_config());
  std::string tiles = std::to_string(CompilerOptions::default_options().tile_count);
  std::string exchange_base = hex_text(CompilerOptions::default_options().exchange_base);
  std::string exchange_limit = hex_text(CompilerOptions::default_options().exchange_limit);
  std::vector<std::string> arenas;
  EmitFlags emit;
};

// The default arenas as --help names them: "0x58000:0x80000 and 0x88000:0xe0000".
std::string default_arenas_text() {
  // Every arena after the first is preceded by " and "; an empty default list gives an empty
  // string.
  std::string text;
  for (const MemoryArena& arena : CompilerOptions::default_options().data_arenas) {
    text += text.empty() ? "" : " and ";
    text += fmt::format("{}:{}", hex_text(arena.base), hex_text(arena.limit));
  }
  return text;
}

// The split is at the first colon: "0x1000:0x2000" gives base "0x1000" and limit "0x2000", while a
// text without a colon is refused.
MemoryArena parse_arena(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError(fmt::format("--arena: '{}' is not BASE:LIMIT", text));
  return MemoryArena{number<std::uint32_t>("--arena", text.substr(0, colon)),
                     number<std::uint32_t>("--arena", text.substr(colon + 1))};
}

int run_encoder(const EncoderFlags& f) {
  const EmitKind kind = parse_emit(f.emit, false);
  const EncoderConfig config = f.shape.read();
  CompilerOptions options = CompilerOptions::default_options();
  options.tile_count = number<std::uint16_t>("--tiles", f.tiles);
  options.exchange_base = number<std::uint32_t>("--exchange-base", f.exchange_base);
  options.exchange_limit = number<std::uint32_t>("--exchange-limit", f.exchange_limit);
  // Arenas given with --arena replace the whole default list rather than adding to it.
  if (!f.arenas.empty()) {
    options.data_arenas.clear();
    for (const std::string& arena : f.arenas) options.data_arenas.push_back(parse_arena(arena));
  }

  Progress progress(Progress::stderr_is_terminal());
  // A stage with no total shows the elapsed seconds.
  progress.stage("compiling the encoder");
  const Graph graph = require_fields(encoder_graph(config));
  Schedule schedule = require_fields(compile(graph, options));
  // The encoder supplies an empty plan callback, while gemm, mlp and attention supply one that
  // writes their plan as JSON.
  Planned planned{Workload{"encoder",
                           {{"sequence", std::to_string(config.sequence)},
                            {"hidden", std::to_string(config.hidden)},
                            {"heads", std::to_string(config.heads)},
                            {"feed-forward", std::to_string(config.feed_forward)}}},
                  schedule,
                  {}};
  return emit(f.emit, kind, planned, progress);
}

Command encoder_command() {
  return {
      "encoder", "compile the transformer encoder layer", [](CLI::App& command) -> Runner {
        // The flags live in a shared_ptr, so the runner that CLI11's callbacks fill and the
        // returned runner share one object after this builder returns.
        auto f = std::make_shared<EncoderFlags>();
        f->shape.add_to(command);
        command.add_option("--tiles", f->tiles, "tiles to compile for")->capture_default_str();
        command.add_option("--exchange-base", f->exchange_base, "first byte of the exchange window")
            ->capture_default_str();
        command.add_option("--exchange-limit", f->exchange_limit, "end of the exchange window")->capture_default_str();
        command
            .add_option("--arena", f->arenas,
                        fmt::format("data arena BASE:LIMIT, repeatable (default {})", default_arenas_text()))
            ->allow_extra_args(false);
        add_emit_flags(command, f->emit, false);
        return [f] { return run_encoder(*f); };
      }};
}

// --- gemm and mlp -------------------------------------------------------------

// --row-block: a number, or "auto" for the tuned choice of the problem.
std::uint16_t tuned_row_block(const std::string& text, std::uint16_t rows, std::uint16_t inner_block,
                              std::uint16_t columns, std::uint16_t block, std::uint16_t tiles, GemmDataType type) {
  // Any text other than "auto" must parse as a 16-bit number. For "auto",
  // choose_gemm_row_block_for picks a row block, and no fitting choice throws a LibraryFailure
  // that suggests giving --row-block N.
  if (text != "auto") return number<std::uint16_t>("--row-block", text);
  const auto chosen = choose_gemm_row_block_for(rows, inner_block, columns, block, tiles, type);
  if (!chosen) {
    throw LibraryFailure{fmt::format(
        "no row block fits rows {}, inner block {}, columns {}, block {} on {} tiles ({}); give --row-block N", rows,
        inner_block, columns, block, tiles, type_text(type))};
  }
  return *chosen;
}

// Overloads let both read functions call check_config whatever their config type.
Result<void> check_config(const BlockedGemmConfig& config) { return check_gemm_config(config); }
Result<void> check_config(const mlp::BlockedMlpConfig& config) { return mlp::check_mlp_config(config); }

// The parameters every blocked product reports after its own.
template <typename Config>
void append_blocked_parameters(const Config& config, Parameters& parameters) {
  // GemmPlanFlags and MlpPlanFlags both use these four fields, so one template serves both. The
  // entries follow the product's own shape parameters.
  parameters.emplace_back("block", std::to_string(config.block_dimension));
  parameters.emplace_back("inner block", std::to_string(config.inner_block_dimension));
  parameters.emplace_back("row block", std::to_string(config.row_block_dimension));
  parameters.emplace_back("type", type_text(config.data_type));
}

struct GemmFlags {
  GemmPlanFlags plan;
  EmitFlags emit;
};

int run_gemm(const GemmFlags& f) {
  const EmitKind kind = parse_emit(f.emit, true);
  const BlockedGemmConfig config = f.plan.read();

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning the GEMM");
  auto plan = require_fields(plan_blocked_gemm(config));
  Parameters parameters{{"rows", std::to_string(config.rows)},
                        {"inner", std::to_string(config.inner_dimension)},
                        {"columns", std::to_string(config.columns)}};
  append_blocked_parameters(config, parameters);
  // The JSON callback captures plan by reference; it stays valid because emit runs before plan
  // goes out of scope.
  Planned planned{Workload{"gemm", std::move(parameters)}, plan.schedule,
                  [&](Output& out) { vorn_json::write_plan(out, plan); }};
  return emit(f.emit, kind, planned, progress);
}

Command gemm_command() {
  return {"gemm", "plan a blocked matrix product, output = left x right", [](CLI::App& command) -> Runner {
            auto f = std::make_shared<GemmFlags>();
            f->plan.add_to(command);
            add_emit_flags(command, f->emit, true);
            return [f] { return run_gemm(*f); };
          }};
}

struct MlpFlags {
  MlpPlanFlags plan;
  EmitFlags emit;
};

// Mirrors run_gemm, with batch, width and layers as the reported shape.
int run_mlp(const MlpFlags& f) {
  const EmitKind kind = parse_emit(f.emit, true);
  const mlp::BlockedMlpConfig config = f.plan.read();

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning the MLP");
  auto plan = require_fields(mlp::plan_blocked_mlp(config));
  Parameters parameters{{"batch", std::to_string(config.batch)},
                        {"width", std::to_string(config.width)},
                        {"layers", std::to_string(config.layers)}};
  append_blocked_parameters(config, parameters);
  Planned planned{Workload{"mlp", std::move(parameters)}, plan.schedule,
                  [&](Output& out) { vorn_json::write_plan(out, plan); }};
  return emit(f.emit, kind, planned, progress);
}

Command mlp_command() {
  return {"mlp", "plan a multi-layer perceptron of blocked products with GeLU", [](CLI::App& command) -> Runner {
            auto f = std::make_shared<MlpFlags>();
            f->plan.add_to(command);
            add_emit_flags(command, f->emit, true);
            return [f] { return run_mlp(*f); };
          }};
}

// --- attention ----------------------------------------------------------------

struct AttentionFlags {
  AttentionPlanFlags plan;
  EmitFlags emit;
};

int run_attention(const AttentionFlags& f) {
  const EmitKind kind = parse_emit(f.emit, true);
  const attention::FlashAttentionConfig config = f.plan.read();

  Progress progress(Progress::stderr_is_terminal());
  progress.stage("planning flash attention");
  // The reported query and key block row counts come from the plan rather than from the flags.
  auto plan = require_fields(attention::plan_flash_attention(config));
  Planned planned{Workload{"attention",
                           {{"batch", std::to_string(config.batch_size)},
                            {"sequence", std::to_string(config.sequence_length)},
                            {"hidden", std::to_string(config.hidden_size)},
                            {"heads", std::to_string(config.attention_heads)},
                            {"query blocks", fmt::format("{} rows", plan.query_block_rows)},
                            {"key blocks", fmt::format("{} rows", plan.key_block_rows)}}},
                  plan.schedule, [&](Output& out) { vorn_json::write_plan(out, plan); }};
  return emit(f.emit, kind, planned, progress);
}

Command attention_command() {
  return {"attention", "plan blocked (flash) attention", [](CLI::App& command) -> Runner {
            auto f = std::make_shared<AttentionFlags>();
            f->plan.add_to(command);
            add_emit_flags(command, f->emit, true);
            return [f] { return run_attention(*f); };
          }};
}

}  // namespace

// The placeholder row block present during check_config is overwritten by the tuned or given value
// before the config is returned.
BlockedGemmConfig GemmPlanFlags::read() const {
  BlockedGemmConfig config = options.read();
  // Every other setting known to be right before the row block is tuned, so
  // that a refusal names its cause.
  require_fields(check_config(config));
  config.row_block_dimension =
      tuned_row_block(options.text("row-block"), config.rows, config.inner_block_dimension, config.columns,
                      config.block_dimension, config.tile_count, config.data_type);
  return config;
}

mlp::BlockedMlpConfig MlpPlanFlags::read() const {
  mlp::BlockedMlpConfig config = options.read();
  require_fields(check_config(config));
  // The MLP's batch is passed as the rows, and its width as the columns, of the product being
  // tuned.
  config.row_block_dimension =
      tuned_row_block(options.text("row-block"), config.batch, config.inner_block_dimension, config.width,
                      config.block_dimension, config.tile_count, config.data_type);
  return config;
}

std::vector<Command> plan_commands() {
  // The four commands here come first, followed by the workload commands in the order
  // workload_plan_commands gives them.
  std::vector<Command> commands{encoder_command(), gemm_command(), mlp_command(), attention_command()};
  for (Command& command : workload_plan_commands()) commands.push_back(std::move(command));
  return commands;
}

}  // namespace vornc
