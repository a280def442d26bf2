// The passes of the flash-attention schedule: per key block an exchange that
// brings remote key and value blocks to the task tiles, then the query-key,
// softmax, probability-value and merge kernels; finally the FP16 conversion.
#include <fmt/format.h>

#include <map>
#include <string>

#include "planners/attention/attention_detail.hpp"
#include "planners/kernel_workers.hpp"
#include "vorn_ir/kernels.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/assert.hpp"

namespace vorn_compiler::attention::detail {

namespace {

using Metadata = TextMap;

BlockHeight query_height(const AttentionTaskPlacement& task, const BlockSizes& sizes) {
  return task.query_rows == sizes.query_block_rows ? BlockHeight::Large : BlockHeight::Small;
}

BlockHeight key_height(const AttentionKeyValuePlacement& block, const BlockSizes& sizes) {
  return block.key_rows == sizes.key_block_rows ? BlockHeight::Large : BlockHeight::Small;
}

MergeRole merge_role(std::uint32_t key_block, const BlockSizes& sizes) {
  const bool first = key_block == 0;
  const bool last = key_block + 1 == sizes.key_blocks;
  if (first && last) return MergeRole::Single;
  if (first) return MergeRole::Initial;
  if (last) return MergeRole::Final;
  return MergeRole::Middle;
}

std::string number(std::uint64_t value) { return fmt::format("{}", value); }

// Whether the scores and probabilities of `block` are laid out at another
// row stride than its rows rounded up to 16, which the softmax and merge
// kernels assume unless told: a short last key block keeps the full block's
// columns.
bool needs_score_stride(const AttentionKeyValuePlacement& block, const BlockSizes& sizes) {
  return (block.key_rows + std::uint32_t{ROW_PADDING} - 1) / ROW_PADDING * ROW_PADDING != sizes.key_block_columns;
}

Metadata task_metadata(const char* label, const FlashAttentionConfig& config, const BlockSizes& sizes,
                       const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block) {
  return Metadata{
      {"label", label},
      {"batch", number(task.batch)},
      {"head", number(task.head)},
      {"sequence_length", number(config.sequence_length)},
      {"head_dimension", number(sizes.head_dimension)},
      {"query_row_start", number(task.query_row_start)},
      {"query_rows", number(task.query_rows)},
      {"key_row_start", number(block.key_row_start)},
      {"key_rows", number(block.key_rows)},
      {"causal", "false"},
  };
}

// The task map of a command that reads the scores or probabilities at their
// row stride (softmax, merge): where the kernels could not assume that stride
// it is given too.
Metadata score_task_metadata(const char* label, const FlashAttentionConfig& config, const BlockSizes& sizes,
                             const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block) {
  Metadata metadata = task_metadata(label, config, sizes, task, block);
  if (needs_score_stride(block, sizes)) metadata.insert_or_assign(SCORE_ROW_STRIDE, number(sizes.key_block_columns));
  return metadata;
}

// A command of the kernel `variant` selects (vorn_ir/kernels.hpp), with the
// arguments its shape gives.
KernelCommand command(const AttentionTaskPlacement& task, TensorId output, std::vector<TensorId> inputs,
                      const KernelVariant& variant, std::vector<std::uint64_t> shape, std::string role,
                      Metadata metadata) {
  const KernelSpec& kernel = vorn_compiler::kernel(variant);
  VORN_ASSERT(inputs.size() == kernel.inputs, "a command lists its kernel's inputs");
  auto arguments = kernel_arguments(kernel, shape);
  VORN_ASSERT(arguments.has_value(), "attention kernel shapes give 32-bit arguments");
  return KernelCommand{
      .tile = task.tile,
      .output = output,
      .inputs = std::move(inputs),
      .arguments = std::move(*arguments),
      .specialization = SpecializationKey{.operation = std::string(kernel.name),
                                          .shape = std::move(shape),
                                          .worker_count = KERNEL_WORKERS,
                                          .role = std::move(role),
                                          .alignment = BUFFER_ALIGNMENT},
      .metadata = std::move(metadata),
  };
}

// The key/value block of the task's head that starts at key block `k`.
const AttentionKeyValuePlacement& block_for(const FlashAttentionConfig& config, const BlockSizes& sizes,
                                            const Placement& placement, const AttentionTaskPlacement& task,
                                            std::uint32_t k) {
  // Blocks are stored batch-major, then head, then key block.
  const std::size_t index = (std::size_t{task.batch} * config.attention_heads + task.head) * sizes.key_blocks + k;
  VORN_ASSERT(index < placement.key_values.size(), "each head has every key block");
  const AttentionKeyValuePlacement& block = placement.key_values[index];
  VORN_ASSERT(block.batch == task.batch && block.head == task.head &&
                  block.key_row_start == std::size_t{k} * sizes.key_block_rows,
              "each head has every key block");
  return block;
}

}  // namespace

namespace {

// The pass of key block k: the exchange that brings remote key and value
// blocks to the task tiles, then the query-key, softmax, probability-value
// and merge phases.
void append_key_block_pass(const FlashAttentionConfig& config, const BlockSizes& sizes, const Placement& placement,
                           std::uint32_t k, Passes& out) {
  using vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
  using vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;

  const std::uint64_t exchange_phase = PHASES_PER_KEY_BLOCK * k;
  const std::uint64_t qk_phase = exchange_phase + 1;
  const std::uint64_t softmax_phase = exchange_phase + 2;
  const std::uint64_t pv_phase = exchange_phase + 3;
  const std::uint64_t merge_phase = exchange_phase + 4;

  std::vector<Transfer> transfers;
  std::vector<KernelCommand> qk_commands;
  std::vector<KernelCommand> softmax_commands;
  std::vector<KernelCommand> pv_commands;
  std::vector<KernelCommand> merge_commands;
  qk_commands.reserve(placement.tasks.size());
  softmax_commands.reserve(placement.tasks.size());
  pv_commands.reserve(placement.tasks.size());
  merge_commands.reserve(placement.tasks.size());

  for (const AttentionTaskPlacement& task : placement.tasks) {
    const AttentionKeyValuePlacement& block = block_for(config, sizes, placement, task, k);
    if (block.tile != task.tile) {
      transfers.push_back(Transfer{block.tile, task.tile, block.key_tensor, block.matrix_size});
      transfers.push_back(Transfer{block.tile, task.tile, block.value_tensor, block.matrix_size});
      // A block never exceeds one transfer (16592 bytes) and its size is a
      // multiple of 512, so key and value together fit the 32 KiB window.
      const std::uint32_t value_address = VORN21_EXCHANGE_WINDOW_BASE + block.matrix_size;
      VORN_ASSERT(block.matrix_size <= VORN21_EXCHANGE_WINDOW_LIMIT - value_address,
                  "staged key and value blocks fit the exchange window");
      const AllocationKind staging{AllocationKind::ExchangeStaging{exchange_phase}};
      out.staging.push_back(Allocation{block.key_tensor, task.tile, VORN21_EXCHANGE_WINDOW_BASE, block.matrix_size,
                                       exchange_phase, qk_phase, staging});
      out.staging.push_back(Allocation{block.value_tensor, task.tile, value_address, block.matrix_size, exchange_phase,
                                       pv_phase, staging});
    }

    const std::uint16_t a = task.query_row_start;
    const auto b = static_cast<std::uint32_t>(task.query_row_start) + task.query_rows;
    const std::uint16_t c = block.key_row_start;
    const auto d = static_cast<std::uint32_t>(block.key_row_start) + block.key_rows;
    const BlockHeight rows = query_height(task, sizes);

    qk_commands.push_back(command(
        task, task.scores, {task.query, block.key_tensor},
        {.family = KernelFamily::MatrixProduct, .element = KernelElement::F16, .rows = rows},
        {task.query_rows, sizes.padded_head_dimension, sizes.key_block_columns},
        fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head, a, b, c, d),
        Metadata{{"label", "FlashAttention QK AMP"},
                 {"batch", number(task.batch)},
                 {"head", number(task.head)},
                 {"query_rows", number(task.query_rows)},
                 {"key_rows", number(block.key_rows)}}));
    softmax_commands.push_back(command(
        task, task.weights, {task.scores, task.scores},
        {.family = KernelFamily::Softmax,
         .element = KernelElement::F16,
         .rows = rows,
         .keys = key_height(block, sizes)},
        {task.query_rows, block.key_rows},
        fmt::format("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head, a, b, c, d),
        score_task_metadata("FlashAttention block softmax", config, sizes, task, block)));
    pv_commands.push_back(
        command(task, task.scores, {task.weights, block.value_tensor},
                {.family = KernelFamily::ProbabilityValue, .element = KernelElement::F16, .rows = rows},
                {task.query_rows, sizes.key_block_columns, sizes.padded_head_dimension},
                fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head),
                task_metadata("FlashAttention PV AMP", config, sizes, task, block)));
    merge_commands.push_back(command(
        task, task.accumulator, {task.scores, task.weights},
        {.family = KernelFamily::Merge, .element = KernelElement::F16, .rows = rows, .role = merge_role(k, sizes)},
        {task.query_rows, sizes.head_dimension}, fmt::format("attention-merge-batch-{}-head-{}", task.batch, task.head),
        score_task_metadata("FlashAttention FP32 block merge", config, sizes, task, block)));
  }

  out.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  out.phases.push_back(Phase{Phase::Compute{OpId{qk_phase}, std::move(qk_commands)}});
  out.phases.push_back(Phase{Phase::Compute{OpId{softmax_phase}, std::move(softmax_commands)}});
  out.phases.push_back(Phase{Phase::Compute{OpId{pv_phase}, std::move(pv_commands)}});
  out.phases.push_back(Phase{Phase::Compute{OpId{merge_phase}, std::move(merge_commands)}});
}

// The final phase: every task converts its accumulator to FP16 output.
void append_final_conversion(const BlockSizes& sizes, const Placement& placement, Passes& out) {
  std::vector<KernelCommand> final_commands;
  final_commands.reserve(placement.tasks.size());
  for (const AttentionTaskPlacement& task : placement.tasks) {
    const auto b = static_cast<std::uint32_t>(task.query_row_start) + task.query_rows;
    // Its argument is the count of FP16 pairs of the output (head_dimension
    // is even, so no pair is half filled); at most 512 x 65535 elements.
    final_commands.push_back(
        command(task, task.output, {task.accumulator, task.query}, {.family = KernelFamily::Finalize},
                {task.query_rows, sizes.head_dimension},
                fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head, task.query_row_start, b),
                Metadata{{"label", "Attention FP16 output"},
                         {"batch", number(task.batch)},
                         {"head", number(task.head)},
                         {"query_row_start", number(task.query_row_start)},
                         {"query_rows", number(task.query_rows)}}));
  }
  out.phases.push_back(Phase{Phase::Compute{OpId{sizes.final_phase - 1}, std::move(final_commands)}});
}

}  // namespace

Passes build_passes(const FlashAttentionConfig& config, const BlockSizes& sizes, const Placement& placement) {
  Passes out;
  out.phases.reserve(static_cast<std::size_t>(sizes.final_phase));
  for (std::uint32_t k = 0; k < sizes.key_blocks; ++k) append_key_block_pass(config, sizes, placement, k, out);
  append_final_conversion(sizes, placement, out);
  return out;
}

}  // namespace vorn_compiler::attention::detail
