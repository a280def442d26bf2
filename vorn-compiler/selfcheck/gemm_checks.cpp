/*
 * Checks the row-block tuning and the blocked GEMM planner on square problems.
 * gemm_row_block_candidates lists row blocks and choose_gemm_row_block picks one of them.
 * plan_blocked_gemm turns a config into a plan: placements for the left, right and output blocks
 * plus a schedule of phases and allocations. The checks cover the candidate lists, half-sized F16
 * storage and F16 kernels, balanced row shards without gaps, at most two commands per tile in a
 * phase, and the plan's phase layout, transfer sizes and command contents.
 */
#include "gemm_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/gemm_tuning.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_package/memory_map.hpp"

namespace vorn_compiler::tests {

namespace {

// Each size serves as all three problem dimensions; the list mixes powers of two with 1920 and
// 2304.
constexpr std::uint16_t square_sizes[] = {64, 128, 256, 1024, 1920, 2048, 2304, 4096};

BlockedGemmConfig square_128(std::uint16_t inner_block_dimension, GemmDataType data_type) {
  return BlockedGemmConfig{128, 128, 128, 64, inner_block_dimension, 64, 1472, 0xa0000, 0xe8000, data_type};
}

}  // namespace

VORN_SELF_CHECK(gemm_tuning_candidates_are_feasible_and_layout_distinct) {
  for (const std::uint16_t n : square_sizes) {
    const std::vector<std::uint16_t> candidates = gemm_row_block_candidates(n, 32, n, 64, 1472);
    VORN_CHECK_MSG(!candidates.empty(), "no row-block candidates for n = {}", n);
    // adjacent_find with greater_equal finds the first value that is not below its successor, so
    // reaching end() means the list is strictly ascending.
    VORN_CHECK_MSG(std::adjacent_find(candidates.begin(), candidates.end(), std::greater_equal<>{}) == candidates.end(),
                   "candidates for n = {} are not strictly ascending: {}", n, candidates);
    std::set<std::uint32_t> shard_counts;
    // The shard count is ceil(n / candidate), e.g. 15 for n = 1920 and 128. The set must be as
    // large as the candidate list, so no two candidates give the same number of shards.
    for (const std::uint16_t candidate : candidates) shard_counts.insert((n + candidate - 1U) / candidate);
    VORN_CHECK_EQ(shard_counts.size(), candidates.size());
    const auto chosen = choose_gemm_row_block(n, 32, n, 64, 1472);
    VORN_CHECK_MSG(chosen.has_value(), "no row block chosen for n = {}", n);
    VORN_CHECK_MSG(std::find(candidates.begin(), candidates.end(), *chosen) != candidates.end(),
                   "chosen row block {} for n = {} is not a candidate", *chosen, n);
  }
  // With these arguments n = 65 has no feasible row block, and the check expects an empty result
  // rather than a value.
  VORN_CHECK(!choose_gemm_row_block(65, 32, 65, 64, 1472).has_value());
}

VORN_SELF_CHECK(blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels) {
  const BlockedGemmPlan f32 = vorn_support::checks::require(plan_blocked_gemm(square_128(64, GemmDataType::F32)));
  // The two plans differ only in data type, so their allocation lists must line up entry for
  // entry.
  const BlockedGemmPlan f16 = vorn_support::checks::require(plan_blocked_gemm(square_128(64, GemmDataType::F16)));
  const auto& wide = f32.schedule.allocations;
  const auto& narrow = f16.schedule.allocations;
  VORN_CHECK_EQ(wide.size(), narrow.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    VORN_CHECK_MSG(wide[i].tensor == narrow[i].tensor && wide[i].tile == narrow[i].tile,
                   "allocation {} differs: {} against {}", i, wide[i], narrow[i]);
    // F16 sizes are widened to 64 bits before doubling, and each doubled size must equal the F32
    // size exactly.
    VORN_CHECK_MSG(std::uint64_t{narrow[i].size} * 2 == wide[i].size, "allocation {} is not half-sized: {} against {}",
                   i, narrow[i], wide[i]);
  }
  for (const Phase& phase : f16.schedule.phases) {
    const Phase::Compute* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      const std::string& operation = command.specialization.operation;
      // In F16 compute phases only gemm_f16_ kernels and copy_u64 may appear.
      VORN_CHECK_MSG(operation.starts_with("gemm_f16_") || operation == "copy_u64", "unexpected F16 kernel {:?}",
                     operation);
    }
  }
}

VORN_SELF_CHECK(blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment) {
  for (const std::uint16_t n : square_sizes) {
    const auto row_block = choose_gemm_row_block(n, 32, n, 64, 1472);
    VORN_CHECK_MSG(row_block.has_value(), "no row block chosen for n = {}", n);
    const BlockedGemmPlan plan = vorn_support::checks::require(
        plan_blocked_gemm(BlockedGemmConfig{n, n, n, 64, 32, *row_block, 1472, 0xa0000, 0xe8000, GemmDataType::F32}));

    // Blocks in output column 0 stand for the row shards. front() and back() are taken as the
    // first and last shard, so the check expects plan.output to list them in row order.
    std::vector<const BlockPlacement*> first_column;
    for (const BlockPlacement& block : plan.output) {
      if (block.block_column == 0) first_column.push_back(&block);
    }
    VORN_CHECK(!first_column.empty());
    VORN_CHECK_EQ(first_column.front()->row_start, 0);
    // The last shard must end exactly at n, widened to 32 bits so the sum cannot wrap.
    VORN_CHECK_EQ(std::uint32_t{first_column.back()->row_start} + first_column.back()->rows, std::uint32_t{n});
    std::uint16_t smallest = first_column.front()->rows;
    std::uint16_t largest = smallest;
    for (std::size_t i = 0; i < first_column.size(); ++i) {
      smallest = std::min(smallest, first_column[i]->rows);
      largest = std::max(largest, first_column[i]->rows);
      if (i + 1 < first_column.size()) {
        const std::uint32_t end = std::uint32_t{first_column[i]->row_start} + first_column[i]->rows;
        VORN_CHECK_MSG(end == first_column[i + 1]->row_start, "n = {}: row shard {} ends at {}, the next starts at {}",
                       n, i, end, first_column[i + 1]->row_start);
      }
    }
    // Shard sizes may differ by at most one row, e.g. 1920 rows in 15 shards gives 128 rows each.
    VORN_CHECK_MSG(largest - smallest <= 1, "n = {}: row shards of {} to {} rows", n, smallest, largest);

    for (std::size_t index = 0; index < plan.schedule.phases.size(); ++index) {
      const Phase::Compute* compute = plan.schedule.phases[index].compute();
      if (compute == nullptr) continue;
      std::map<std::uint16_t, std::uint32_t> per_tile;
      for (const KernelCommand& command : compute->commands) {
        // Commands are counted per tile inside one compute phase, and a third command on any tile
        // fails the check.
        const std::uint32_t count = ++per_tile[command.tile];
        VORN_CHECK_MSG(count <= 2, "n = {}: phase {} runs {} commands on tile {}", n, index, count, command.tile);
      }
    }
  }
}

VORN_SELF_CHECK(blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies) {
  const BlockedGemmPlan plan = vorn_support::checks::require(plan_blocked_gemm(square_128(32, GemmDataType::F32)));
  VORN_CHECK(!plan.left.empty());
  VORN_CHECK(!plan.right.empty());
  VORN_CHECK(!plan.output.empty());

  std::set<std::uint16_t> output_tiles;
  for (const BlockPlacement& block : plan.output) {
    VORN_CHECK_MSG(block.address >= 0xa0000 && block.address < 0xe8000, "output block outside the data window: {}",
                   block);
    // An output block must not start at the interleaved memory base, which the message calls the
    // accumulator.
    VORN_CHECK_MSG(block.address != vorn_package::VORN21_INTERLEAVED_MEMORY_BASE,
                   "output block placed in the accumulator: {}", block);
    output_tiles.insert(block.tile);
  }
  // The output tiles must all differ, so no two output blocks share a tile.
  VORN_CHECK_EQ(output_tiles.size(), plan.output.size());

  const std::vector<Phase>& phases = plan.schedule.phases;
  VORN_CHECK(phases.size() >= 2);
  VORN_CHECK(phases[phases.size() - 2].is_exchange());
  VORN_CHECK(phases.back().is_compute());
  // The last two phases (an exchange, then a compute) are set apart as the evacuation. The phases
  // before them must form exchange-then-compute pairs, e.g. 8 phases leave 6, which make 3 pairs.
  const std::size_t paired = phases.size() - 2;
  VORN_CHECK_MSG(paired % 2 == 0, "{} phases before the evacuation do not form pairs", paired);
  for (std::size_t i = 0; i < paired; i += 2) {
    VORN_CHECK_MSG(phases[i].is_exchange() && phases[i + 1].is_compute(),
                   "phases {} and {} are not an exchange followed by a compute phase", i, i + 1);
  }

  const std::uint64_t max_transfer_bytes = vorn_exchange::MAX_TRANSFER_BYTES;
  for (const Phase& phase : phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        VORN_CHECK_MSG(transfer.bytes <= max_transfer_bytes, "transfer exceeds one exchange transfer: {}", transfer);
      }
      continue;
    }
    // A phase that is not an exchange is taken to be compute, so compute() is used here without a
    // null test.
    for (const KernelCommand& command : phase.compute()->commands) {
      const SpecializationKey& key = command.specialization;
      VORN_CHECK_MSG(command.inputs.size() == 2, "command without two inputs: {}", command);
      if (key.operation.starts_with("gemm_f32_")) {
        VORN_CHECK_MSG(command.arguments.empty(), "matrix command with arguments: {}", command);
      } else {
        VORN_CHECK_MSG(key.operation == "copy_u64", "unexpected kernel {:?}", key.operation);
        VORN_CHECK_MSG(!key.shape.empty(), "copy command without a shape: {}", command);
        const std::uint64_t units = key.shape.front();
        const std::vector<std::uint64_t> arguments(command.arguments.begin(), command.arguments.end());
        // A copy takes the arguments {units, units / 6, units % 6}, where units is the first shape
        // entry, e.g. 100 gives {100, 16, 4}.
        VORN_CHECK_EQ(arguments, (std::vector<std::uint64_t>{units, units / 6, units % 6}));
      }
      // Each command, matrix or copy, must carry all four of these metadata keys.
      for (const char* key_name : {"label", "wave", "output_block_row", "output_block_column"}) {
        VORN_CHECK_MSG(command.metadata.contains(key_name), "command without metadata {:?}: {}", key_name, command);
      }
    }
  }
}

}  // namespace vorn_compiler::tests
