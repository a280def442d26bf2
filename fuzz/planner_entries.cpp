// Fuzz entries of the planners and the compile driver. Every field of each
// configuration is decoded over its whole width; configurations whose plan
// would be too large for one short run (millions of blocks) are skipped, as
// planning them is slow, not wrong.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "byte_reader.hpp"
#include "entries.hpp"
#include "lower_plan.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/compile.hpp"
#include "vorn_compiler/encoder.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_fuzz {

namespace {

using vorn_compiler::GemmDataType;

// Blocks (and block rounds) one run may plan.
constexpr std::uint64_t block_budget = std::uint64_t{1} << 16;

[[nodiscard]] std::uint64_t ceiling_division(std::uint64_t value, std::uint64_t by) noexcept {
  return by == 0 ? value : value / by + (value % by != 0 ? 1 : 0);
}

// The 16-bit fields of a configuration, in order.
void take_each(ByteReader& bytes, std::initializer_list<std::uint16_t*> fields) {
  for (std::uint16_t* field : fields) *field = bytes.take<std::uint16_t>();
}

// The data window of a configuration, and its element type when it has one.
template <typename Config>
void take_window(ByteReader& bytes, Config& config) {
  config.data_base = bytes.take<std::uint32_t>();
  config.data_limit = bytes.take<std::uint32_t>();
  if constexpr (requires { config.data_type; }) {
    config.data_type = bytes.flag() ? GemmDataType::F16 : GemmDataType::F32;
  }
}

// Blocks and rounds of one GEMM over its grid: left, right and output blocks
// plus one matrix command per output block and inner block.
[[nodiscard]] std::uint64_t gemm_work(std::uint64_t rows, std::uint64_t inner, std::uint64_t columns,
                                      std::uint64_t block, std::uint64_t inner_block, std::uint64_t row_block) {
  const std::uint64_t row_grid = ceiling_division(rows, row_block);
  const std::uint64_t inner_grid = inner_block == 0 ? 1 : inner / inner_block;
  const std::uint64_t column_grid = block == 0 ? 1 : columns / block;
  return row_grid * inner_grid + inner_grid * column_grid + row_grid * column_grid * (inner_grid + 1);
}

// Operand values (batch x sequence x hidden, three operands) and tiles an
// attention plan may have to run on the emulated board within one fuzz run.
constexpr std::uint64_t emulated_values_budget = std::uint64_t{1} << 14;
constexpr std::uint32_t emulated_tiles_budget = 256;
// The emulator's attention tests hold results to 2e-3 with head dimensions up
// to 72; fuzzed heads are up to 128 wide, whose FP16 scores round more
// coarsely. A layout fault (a wrong stride, a block read from the wrong
// place) is off by about the values' own size, 1.
constexpr double attention_tolerance = 1e-2;

// Runs an accepted attention plan on the emulated board with operands drawn
// uniformly from [-1, 1) by `seed`: it must run (every kernel write inside a
// live allocation of its output) and match the mathematics.
void run_small_attention(const vorn_compiler::attention::FlashAttentionPlan& plan, std::uint64_t seed) {
  const vorn_emulator::AttentionShape shape = vorn_emulator::attention_shape(plan);
  const std::uint64_t rows = std::uint64_t{shape.batch} * shape.sequence;
  if (plan.schedule.tile_count > emulated_tiles_budget || rows * shape.hidden > emulated_values_budget ||
      plan.head_dimension > 128 || !small_enough_to_lower(plan.schedule)) {
    return;
  }
  const auto operand = [&](std::uint64_t which) {
    return vorn_emulator::seeded_matrix(static_cast<std::uint32_t>(rows), shape.hidden, seed * 3 + which);
  };
  const vorn_emulator::Matrix q = operand(0);
  const vorn_emulator::Matrix k = operand(1);
  const vorn_emulator::Matrix v = operand(2);
  const auto result = vorn_emulator::run_attention(plan, q, k, v);
  if (!result) {
    fuzz_failure("attention_planner", fmt::format("an accepted plan does not run: {}", result.error().message()));
  }
  const vorn_emulator::ErrorBounds error =
      vorn_emulator::compare(result->output, vorn_emulator::exact_attention(q, k, v, shape.batch, shape.heads));
  if (!(error.largest_absolute < attention_tolerance)) {
    fuzz_failure("attention_planner", fmt::format("an accepted plan computes attention off by {} (bound {})",
                                                  error.largest_absolute, attention_tolerance));
  }
}

}  // namespace

void gemm_planner(std::span<const std::uint8_t> input) {
  ByteReader bytes(input);
  vorn_compiler::BlockedGemmConfig config;
  take_each(bytes, {&config.rows, &config.inner_dimension, &config.columns, &config.block_dimension,
                    &config.inner_block_dimension, &config.row_block_dimension, &config.tile_count});
  take_window(bytes, config);
  if (gemm_work(config.rows, config.inner_dimension, config.columns, config.block_dimension,
                config.inner_block_dimension, config.row_block_dimension) > block_budget) {
    return;
  }
  const auto plan = vorn_compiler::plan_blocked_gemm(config);
  if (plan) lower_planned("gemm_planner", plan->schedule);
}

void mlp_planner(std::span<const std::uint8_t> input) {
  ByteReader bytes(input);
  vorn_compiler::mlp::BlockedMlpConfig config;
  take_each(bytes, {&config.batch, &config.width, &config.layers, &config.block_dimension,
                    &config.inner_block_dimension, &config.row_block_dimension, &config.tile_count});
  take_window(bytes, config);
  const std::uint64_t work = gemm_work(config.batch, config.width, config.width, config.block_dimension,
                                       config.inner_block_dimension, config.row_block_dimension);
  if (work * config.layers > block_budget) return;
  const auto plan = vorn_compiler::mlp::plan_blocked_mlp(config);
  if (plan) lower_planned("mlp_planner", plan->schedule);
}

void attention_planner(std::span<const std::uint8_t> input) {
  ByteReader bytes(input);
  vorn_compiler::attention::FlashAttentionConfig config;
  take_each(bytes, {&config.batch_size, &config.sequence_length, &config.hidden_size, &config.attention_heads,
                    &config.query_block_rows, &config.key_block_rows, &config.tile_count});
  take_window(bytes, config);
  // Every key block of a head is one pass over all of the head's tasks (tasks
  // never outnumber the tiles); key blocks are at least 16 rows tall when
  // chosen by the planner, or as given.
  const std::uint64_t heads = std::uint64_t{config.batch_size} * config.attention_heads;
  const std::uint64_t key_rows = config.key_block_rows == 0 ? 16 : config.key_block_rows;
  const std::uint64_t passes = ceiling_division(config.sequence_length, key_rows);
  const std::uint64_t query_rows = config.query_block_rows == 0 ? 1 : config.query_block_rows;
  const std::uint64_t tasks =
      std::min<std::uint64_t>(config.tile_count, heads * ceiling_division(config.sequence_length, query_rows));
  if (config.tile_count > block_budget / 4 || heads * passes > block_budget || passes * tasks > block_budget) return;
  const std::uint64_t seed = bytes.take<std::uint16_t>();
  const auto plan = vorn_compiler::attention::plan_flash_attention(config);
  if (!plan) return;
  lower_planned("attention_planner", plan->schedule);
  run_small_attention(*plan, seed);
}

void compile_driver(std::span<const std::uint8_t> input) {
  ByteReader bytes(input);
  vorn_compiler::EncoderConfig encoder;
  encoder.sequence = bytes.take<std::uint64_t>();
  encoder.hidden = bytes.take<std::uint64_t>();
  encoder.heads = bytes.take<std::uint64_t>();
  encoder.feed_forward = bytes.take<std::uint64_t>();
  vorn_compiler::CompilerOptions options;
  options.tile_count = bytes.take<std::uint16_t>();
  options.exchange_base = bytes.take<std::uint32_t>();
  options.exchange_limit = bytes.take<std::uint32_t>();
  options.data_arenas.resize(bytes.below<std::uint8_t>(5));
  for (vorn_compiler::MemoryArena& arena : options.data_arenas) {
    arena.base = bytes.take<std::uint32_t>();
    arena.limit = bytes.take<std::uint32_t>();
  }
  // Every tensor of the encoder is spread over up to tile_count tiles, and
  // memory planning places each share.
  if (options.tile_count > 2048) return;
  const auto graph = vorn_compiler::encoder_graph(encoder);
  if (!graph) return;
  const auto schedule = vorn_compiler::compile(*graph, options);
  if (schedule) lower_planned("compile_driver", *schedule);
}

}  // namespace vorn_fuzz
