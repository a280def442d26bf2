/*
 * Runs compiled plans on an emulated Machine and returns the output matrix with the machine's
 * counts. Each runner follows the same path: it checks the operands against the extents of the
 * plan's block placements, creates a Machine with the schedule's tile count, writes each operand
 * block's bytes to its tile and address, runs the lowered programs, and reads the output blocks
 * back into a Matrix. GEMM and MLP plans take their element width from their first matrix-product
 * kernel. Attention blocks are always binary16, and transformer blocks are always F32. Every
 * runner has two overloads: one lowers the schedule for Topology::tarsk() on each call, and the
 * other takes programs already lowered so they can be reused across runs.
 */
#include "vorn_emulator/run.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <cstring>

#include "vorn_emulator/half.hpp"
#include "vorn_ir/kernels.hpp"
#include "vorn_support/try.hpp"

namespace vorn_emulator {

namespace {

using vorn_compiler::BlockPlacement;
using vorn_compiler::LoweredTileProgram;
using vorn_compiler::Schedule;
using vorn_exchange::Topology;

// Whether the schedule's matrix kernels work on F16 blocks; an error when it
// has none of either kind.
[[nodiscard]] Result<bool> uses_f16(const Schedule& schedule) {
  // Phases are scanned in order and phases without compute are skipped. The first matrix-product
  // command decides the answer, and no later kernel is checked against it.
  for (const auto& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      const vorn_compiler::KernelSpec* kernel = vorn_compiler::find_kernel(command.specialization.operation);
      // Operations that find_kernel does not know, and kernels of any other family, are passed
      // over rather than treated as errors.
      if (kernel == nullptr || kernel->variant.family != vorn_compiler::KernelFamily::MatrixProduct) continue;
      // Any element type other than F16 gives false, which means 4-byte F32 blocks.
      return kernel->variant.element == vorn_compiler::KernelElement::F16;
    }
  }
  return emulator_error("the plan runs no matrix kernel, so its element type is unknown");
}

[[nodiscard]] Result<void> expect_shape(const char* name, const Matrix& matrix, std::uint32_t rows,
                                        std::uint32_t columns) {
  // The values.size() test also rejects a Matrix whose vector disagrees with its own rows and
  // columns, so later at() calls stay inside the vector. The product is widened to size_t before
  // multiplying.
  if (matrix.rows != rows || matrix.columns != columns || matrix.values.size() != std::size_t{rows} * columns) {
    return emulator_error(fmt::format("the {} operand is {} x {} ({} values); the plan needs {} x {}", name,
                                      matrix.rows, matrix.columns, matrix.values.size(), rows, columns));
  }
  return {};
}

// Rows and columns the blocks cover together.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> extent(std::span<const BlockPlacement> blocks) {
  // Takes the furthest row end and column end of any block, so the result assumes the blocks start
  // at the origin. Gaps between blocks are not detected, and an empty span gives {0, 0}. For
  // example, blocks with row_start 0 and rows 64, and with row_start 64 and rows 36, give 100
  // rows.
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  for (const BlockPlacement& block : blocks) {
    rows = std::max<std::uint32_t>(rows, std::uint32_t{block.row_start} + block.rows);
    columns = std::max<std::uint32_t>(columns, std::uint32_t{block.column_start} + block.columns);
  }
  return {rows, columns};
}

// One block of `matrix`, row-major, as F32 or F16 bytes.
[[nodiscard]] std::vector<std::uint8_t> block_bytes(const Matrix& matrix, const BlockPlacement& block, bool f16) {
  // Element (r, c) of the block lands at byte (r * block.columns + c) * element. For example, in a
  // 2 x 3 F16 block, element (1, 2) sits at byte 10 of 12.
  const std::size_t element = f16 ? 2 : 4;
  std::vector<std::uint8_t> bytes(std::size_t{block.rows} * block.columns * element);
  std::size_t offset = 0;
  for (std::uint32_t r = 0; r < block.rows; ++r) {
    for (std::uint32_t c = 0; c < block.columns; ++c, offset += element) {
      const float value = matrix.at(block.row_start + r, block.column_start + c);
      if (f16) {
        // float_to_half rounds to the nearest binary16 value. memcpy stores the bits in host byte
        // order without type punning.
        const std::uint16_t bits = float_to_half(value);
        std::memcpy(bytes.data() + offset, &bits, 2);
      } else {
        std::memcpy(bytes.data() + offset, &value, 4);
      }
    }
  }
  return bytes;
}

[[nodiscard]] Result<void> place(Machine& machine, const Matrix& matrix, std::span<const BlockPlacement> blocks,
                                 bool f16) {
  // Stops at the first failed write, and any blocks already written stay in the machine.
  for (const BlockPlacement& block : blocks) {
    VORN_TRY_VOID(machine.write(block.tile, block.address, block_bytes(matrix, block, f16)));
  }
  return {};
}

// `index` counts elements, not bytes, so the caller must supply at least (index + 1) * 2 or (index
// + 1) * 4 bytes.
[[nodiscard]] float element_at(const std::vector<std::uint8_t>& bytes, std::size_t index, bool f16) {
  if (f16) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + 2 * index, 2);
    return half_to_float(bits);
  }
  float value = 0;
  std::memcpy(&value, bytes.data() + 4 * index, 4);
  return value;
}

[[nodiscard]] Result<Matrix> gather(const Machine& machine, std::span<const BlockPlacement> blocks, bool f16) {
  // The result is as large as the blocks reach together, and any cell that no block covers stays
  // zero.
  const auto [rows, columns] = extent(blocks);
  Matrix result = Matrix::zeros(rows, columns);
  for (const BlockPlacement& block : blocks) {
    const std::uint32_t count = std::uint32_t{block.rows} * block.columns;
    // The byte count is computed in 32 bits: rows * columns elements of 2 or 4 bytes each.
    VORN_TRY(const auto bytes, machine.read(block.tile, block.address, count * (f16 ? 2u : 4u)));
    for (std::uint32_t r = 0; r < block.rows; ++r) {
      for (std::uint32_t c = 0; c < block.columns; ++c) {
        result.at(block.row_start + r, block.column_start + c) =
            element_at(bytes, std::size_t{r} * block.columns + c, f16);
      }
    }
  }
  return result;
}

[[nodiscard]] Result<RunResult> finish(Machine& machine, std::span<const LoweredTileProgram> programs,
                                       const Schedule& schedule, std::span<const BlockPlacement> output, bool f16) {
  // The programs must run before gather reads the output blocks. The counts are taken only after a
  // successful read.
  VORN_TRY_VOID(machine.run(programs, schedule.allocations));
  VORN_TRY(Matrix result, gather(machine, output, f16));
  return RunResult{std::move(result), machine.counts()};
}

}  // namespace

Result<std::vector<LoweredTileProgram>> lower_programs(const Schedule& schedule, const Topology& topology) {
  auto programs = schedule.lower_tile_programs(topology);
  // The lowering error text is kept and prefixed, so the cause survives in the emulator error.
  if (!programs) return emulator_error(fmt::format("the plan does not lower: {}", programs.error()));
  return std::move(*programs);
}

Result<GemmShape> gemm_shape(const vorn_compiler::BlockedGemmPlan& plan) {
  // The element type is settled first, so a plan with no matrix kernel fails before its blocks are
  // examined.
  VORN_TRY(const bool f16, uses_f16(plan.schedule));
  const auto [rows, inner] = extent(plan.left);
  const auto [right_rows, columns] = extent(plan.right);
  // The left extent gives rows x inner and the right extent gives right_rows x columns, and the
  // inner sizes must agree. For example, left blocks covering 128 x 64 and right blocks covering
  // 64 x 32 give GemmShape{128, 64, 32, f16}.
  if (rows == 0 || inner == 0 || columns == 0 || right_rows != inner) {
    return emulator_error("the plan's left and right blocks do not form a matrix product");
  }
  return GemmShape{rows, inner, columns, f16};
}

Result<RunResult> run_gemm(const vorn_compiler::BlockedGemmPlan& plan, const Matrix& left, const Matrix& right) {
  const Topology topology = Topology::tarsk();
  VORN_TRY(const auto programs, lower_programs(plan.schedule, topology));
  // Lowers the schedule again on every call; callers that run one plan many times can lower it
  // once and use the overload below.
  return run_gemm(plan, programs, topology, left, right);
}

Result<RunResult> run_gemm(const vorn_compiler::BlockedGemmPlan& plan, std::span<const LoweredTileProgram> programs,
                           const Topology& topology, const Matrix& left, const Matrix& right) {
  VORN_TRY(const GemmShape shape, gemm_shape(plan));
  // Both operands are checked before the Machine is created, so a wrong shape never touches
  // machine state.
  VORN_TRY_VOID(expect_shape("left", left, shape.rows, shape.inner));
  VORN_TRY_VOID(expect_shape("right", right, shape.inner, shape.columns));
  VORN_TRY(Machine machine, Machine::create(topology, plan.schedule.tile_count));
  // Left blocks are written before right blocks. Both use the element width found in the plan,
  // converting the F32 inputs to binary16 when it is F16.
  VORN_TRY_VOID(place(machine, left, plan.left, shape.f16));
  VORN_TRY_VOID(place(machine, right, plan.right, shape.f16));
  return finish(machine, programs, plan.schedule, plan.output, shape.f16);
}

Result<MlpShape> mlp_shape(const vorn_compiler::mlp::BlockedMlpPlan& plan) {
  VORN_TRY(const bool f16, uses_f16(plan.schedule));
  // The input extent gives batch rows by width columns, and each weight layer must cover exactly
  // width x width. For example, a 32 x 256 input with three layers gives MlpShape{32, 256, 3,
  // f16}.
  const auto [batch, width] = extent(plan.input);
  if (batch == 0 || width == 0 || plan.weights.empty()) return emulator_error("the MLP plan has no blocks");
  for (const auto& layer : plan.weights) {
    if (extent(layer) != std::pair{width, width}) return emulator_error("the MLP plan's weights are not width x width");
  }
  return MlpShape{batch, width, static_cast<std::uint32_t>(plan.weights.size()), f16};
}

Result<RunResult> run_mlp(const vorn_compiler::mlp::BlockedMlpPlan& plan, const Matrix& input,
                          std::span<const Matrix> weights) {
  const Topology topology = Topology::tarsk();
  VORN_TRY(const auto programs, lower_programs(plan.schedule, topology));
  return run_mlp(plan, programs, topology, input, weights);
}

Result<RunResult> run_mlp(const vorn_compiler::mlp::BlockedMlpPlan& plan, std::span<const LoweredTileProgram> programs,
                          const Topology& topology, const Matrix& input, std::span<const Matrix> weights) {
  VORN_TRY(const MlpShape shape, mlp_shape(plan));
  VORN_TRY_VOID(expect_shape("input", input, shape.batch, shape.width));
  // The layer count is compared before the Machine is created. Each weight matrix's own shape is
  // checked only inside the placement loop, so a bad layer stops the run after the earlier layers
  // have been written.
  if (weights.size() != shape.layers) {
    return emulator_error(fmt::format("{} weight matrices for a plan of {} layers", weights.size(), shape.layers));
  }
  VORN_TRY(Machine machine, Machine::create(topology, plan.schedule.tile_count));
  VORN_TRY_VOID(place(machine, input, plan.input, shape.f16));
  for (std::size_t layer = 0; layer < weights.size(); ++layer) {
    VORN_TRY_VOID(expect_shape("weights", weights[layer], shape.width, shape.width));
    VORN_TRY_VOID(place(machine, weights[layer], plan.weights[layer], shape.f16));
  }
  return finish(machine, programs, plan.schedule, plan.output, shape.f16);
}

AttentionShape attention_shape(const vorn_compiler::attention::FlashAttentionPlan& plan) {
  AttentionShape shape;
  for (const auto& task : plan.tasks) {
    shape.batch = std::max<std::uint32_t>(shape.batch, task.batch + 1u);
    shape.heads = std::max<std::uint32_t>(shape.heads, task.head + 1u);
    shape.sequence = std::max<std::uint32_t>(shape.sequence, std::uint32_t{task.query_row_start} + task.query_rows);
  }
  shape.hidden = shape.heads * plan.head_dimension;
  return shape;
}

Result<RunResult> run_attention(const vorn_compiler::attention::FlashAttentionPlan& plan, const Matrix& q,
                                const Matrix& k, const Matrix& v) {
  const Topology topology = Topology::tarsk();
  VORN_TRY(const auto programs, lower_programs(plan.schedule, topology));
  return run_attention(plan, programs, topology, q, k, v);
}

Result<RunResult> run_attention(const vorn_compiler::attention::FlashAttentionPlan& plan,
                                std::span<const LoweredTileProgram> programs, const Topology& topology, const Matrix& q,
                                const Matrix& k, const Matrix& v) {
  const AttentionShape shape = attention_shape(plan);
  // q, k and v stack the batches: row b * sequence + s holds position s of batch b. Head h owns
  // columns h * head_dimension up to (h + 1) * head_dimension.
  const std::uint32_t rows = shape.batch * shape.sequence;
  VORN_TRY_VOID(expect_shape("q", q, rows, shape.hidden));
  VORN_TRY_VOID(expect_shape("k", k, rows, shape.hidden));
  VORN_TRY_VOID(expect_shape("v", v, rows, shape.hidden));
  const std::uint32_t head_dimension = plan.head_dimension;
  const std::uint32_t padded = plan.padded_head_dimension;
  const std::uint32_t key_columns = plan.key_block_columns;
  VORN_TRY(Machine machine, Machine::create(topology, plan.schedule.tile_count));

  // FP16 blocks, zero outside the values they hold.
  const auto store = [&](std::uint16_t tile, std::uint32_t address, const std::vector<float>& values) {
    // Values are written as consecutive binary16 words with no padding of their own. The
    // zero-filled parts of the callers' vectors become half zeros.
    std::vector<std::uint8_t> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint16_t bits = float_to_half(values[i]);
      std::memcpy(bytes.data() + 2 * i, &bits, 2);
    }
    return machine.write(tile, address, bytes);
  };
  for (const auto& task : plan.tasks) {
    // query_rows x padded head dimension.
    std::vector<float> block(std::size_t{task.query_rows} * padded, 0.0f);
    for (std::uint32_t r = 0; r < task.query_rows; ++r) {
      for (std::uint32_t d = 0; d < head_dimension; ++d) {
        block[r * padded + d] =
            q.at(task.batch * shape.sequence + task.query_row_start + r, task.head * head_dimension + d);
      }
    }
    VORN_TRY_VOID(store(task.tile, task.query_address, block));
  }
  for (const auto& kv : plan.key_values) {
    // Keys transposed: padded head dimension x key block columns; values:
    // key block columns x padded head dimension.
    std::vector<float> keys(std::size_t{padded} * key_columns, 0.0f);
    std::vector<float> values(std::size_t{key_columns} * padded, 0.0f);
    for (std::uint32_t j = 0; j < kv.key_rows; ++j) {
      const std::uint32_t row = kv.batch * shape.sequence + kv.key_row_start + j;
      for (std::uint32_t d = 0; d < head_dimension; ++d) {
        // Key row j becomes column j of the transposed block, while values keep their row-major
        // layout.
        keys[d * key_columns + j] = k.at(row, kv.head * head_dimension + d);
        values[j * padded + d] = v.at(row, kv.head * head_dimension + d);
      }
    }
    VORN_TRY_VOID(store(kv.tile, kv.key_address, keys));
    VORN_TRY_VOID(store(kv.tile, kv.value_address, values));
  }
  // The programs run once, after every query, key and value block has been written.
  VORN_TRY_VOID(machine.run(programs, plan.schedule.allocations));
  Matrix output = Matrix::zeros(rows, shape.hidden);
  for (const auto& task : plan.tasks) {
    // The output block is read unpadded, query_rows x head_dimension binary16 values, unlike the
    // padded query block that was written.
    const std::uint32_t count = std::uint32_t{task.query_rows} * head_dimension;
    VORN_TRY(const auto bytes, machine.read(task.tile, task.output_address, count * 2));
    for (std::uint32_t r = 0; r < task.query_rows; ++r) {
      for (std::uint32_t d = 0; d < head_dimension; ++d) {
        // The values are scattered back to the same rows and head columns their queries came from.
        // Cells that no task covers stay zero.
        output.at(task.batch * shape.sequence + task.query_row_start + r, task.head * head_dimension + d) =
            element_at(bytes, std::size_t{r} * head_dimension + d, true);
      }
    }
  }
  return RunResult{std::move(output), machine.counts()};
}

namespace {

// The blocks of a row-major matrix of `columns` columns held in `values`.
[[nodiscard]] Result<void> place_values(Machine& machine, std::span<const float> values, std::uint32_t columns,
                                        std::span<const BlockPlacement> blocks) {
  // Writes F32 blocks with one memcpy per block row. Row r of a block starts in `values` at
  // (row_start + r) * columns + column_start; for example, with columns 512 and a block at row 64,
  // column 128, row 1 starts at element 33408. The caller must ensure that `values` holds every
  // row the blocks reach.
  for (const BlockPlacement& block : blocks) {
    std::vector<std::uint8_t> bytes(std::size_t{block.rows} * block.columns * 4);
    for (std::uint32_t r = 0; r < block.rows; ++r) {
      const std::size_t from = std::size_t{block.row_start + r} * columns + block.column_start;
      std::memcpy(bytes.data() + std::size_t{r} * block.columns * 4, values.data() + from,
                  std::size_t{block.columns} * 4);
    }
    VORN_TRY_VOID(machine.write(block.tile, block.address, bytes));
  }
  return {};
}

// One parameter of a layer: present exactly when the plan placed it, and
// as long as the blocks it was placed as.
[[nodiscard]] Result<void> place_parameter(Machine& machine, std::size_t layer, const char* name,
                                           const std::vector<float>& values, std::span<const BlockPlacement> blocks) {
  // A parameter with no placement must be empty. Otherwise it must hold exactly rows x columns of
  // its placement's extent, read row-major; for example, a bias placed as 1 x 768 needs 768
  // values.
  if (blocks.empty()) {
    if (values.empty()) return {};
    return emulator_error(
        fmt::format("layer {} has {} values of {}, which the plan does not use", layer, values.size(), name));
  }
  const auto [rows, columns] = extent(blocks);
  if (values.size() != std::size_t{rows} * columns) {
    return emulator_error(
        fmt::format("layer {} {} holds {} values; the plan needs {} x {}", layer, name, values.size(), rows, columns));
  }
  return place_values(machine, values, columns, blocks);
}

[[nodiscard]] Result<void> place_layer(Machine& machine, std::size_t layer,
                                       const vorn_compiler::TransformerLayerWeights& w,
                                       const vorn_compiler::transformer::TransformerLayerPlacement& p) {
  // The table pairs each parameter's name with pointers to its values and its placement, which
  // stay valid for this call only. The parameters are placed in table order, and the first error
  // stops the loop.
  const std::array<std::tuple<const char*, const std::vector<float>*, const std::vector<BlockPlacement>*>, 16> parts{{
      {"wq", &w.wq, &p.wq},
      {"wk", &w.wk, &p.wk},
      {"wv", &w.wv, &p.wv},
      {"wo", &w.wo, &p.wo},
      {"w1", &w.w1, &p.w1},
      {"w2", &w.w2, &p.w2},
      {"bq", &w.bq, &p.bq},
      {"bk", &w.bk, &p.bk},
      {"bv", &w.bv, &p.bv},
      {"bo", &w.bo, &p.bo},
      {"b1", &w.b1, &p.b1},
      {"b2", &w.b2, &p.b2},
      {"norm1_gain", &w.norm1_gain, &p.norm1_gain},
      {"norm1_bias", &w.norm1_bias, &p.norm1_bias},
      {"norm2_gain", &w.norm2_gain, &p.norm2_gain},
      {"norm2_bias", &w.norm2_bias, &p.norm2_bias},
  }};
  for (const auto& [name, values, blocks] : parts)
    VORN_TRY_VOID(place_parameter(machine, layer, name, *values, *blocks));
  return {};
}

}  // namespace

Result<RunResult> run_transformer(const vorn_compiler::transformer::TransformerPlan& plan, const Matrix& input,
                                  std::span<const vorn_compiler::TransformerLayerWeights> weights) {
  const Topology topology = Topology::tarsk();
  VORN_TRY(const auto programs, lower_programs(plan.schedule, topology));
  return run_transformer(plan, programs, topology, input, weights);
}

Result<RunResult> run_transformer(const vorn_compiler::transformer::TransformerPlan& plan,
                                  std::span<const LoweredTileProgram> programs, const Topology& topology,
                                  const Matrix& input,
                                  std::span<const vorn_compiler::TransformerLayerWeights> weights) {
  // The input's extent fixes the sequence x hidden shape; the input itself is F32 and is copied
  // without conversion.
  const auto [sequence, hidden] = extent(plan.input);
  VORN_TRY_VOID(expect_shape("input", input, sequence, hidden));
  if (weights.size() != plan.layers) {
    return emulator_error(fmt::format("{} layers of weights for a stack of {} layers", weights.size(), plan.layers));
  }
  // layers_per_run is tested for zero before the modulo, which would otherwise divide by zero. The
  // weight placements describe one run's worth of layers and are reused for each run.
  if (plan.layers_per_run == 0 || plan.weights.size() != plan.layers_per_run ||
      plan.layers % plan.layers_per_run != 0) {
    return emulator_error("the plan's weight placements do not match its layers");
  }
  VORN_TRY(Machine machine, Machine::create(topology, plan.schedule.tile_count));
  // The input is written only once, before the first run.
  VORN_TRY_VOID(place_values(machine, input.values, input.columns, plan.input));
  // For example, 12 layers with layers_per_run 4 give three runs, and run 1 writes weights[4..7]
  // into placements 0..3 before the programs run again.
  for (std::size_t run = 0; run < plan.layers / plan.layers_per_run; ++run) {
    for (std::size_t layer = 0; layer < plan.layers_per_run; ++layer) {
      const std::size_t index = run * plan.layers_per_run + layer;
      VORN_TRY_VOID(place_layer(machine, index, weights[index], plan.weights[layer]));
    }
    VORN_TRY_VOID(machine.run(programs, plan.schedule.allocations));
  }
  // The output is read as F32, matching how the input and weights were written.
  VORN_TRY(Matrix result, gather(machine, plan.output, false));
  return RunResult{std::move(result), machine.counts()};
}

}  // namespace vorn_emulator
