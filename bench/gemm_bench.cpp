// Planning and lowering cost of blocked matrix products on the full board.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "workload_configs.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace {

using vorn_compiler::BlockedGemmConfig;

BlockedGemmConfig square(std::uint16_t n) { return vorn_bench::gemm_config(n, n, n); }

// n = 4096 takes two waves of 1472 output blocks.
void BM_PlanBlockedGemmSquare(benchmark::State& state) {
  const BlockedGemmConfig config = square(static_cast<std::uint16_t>(state.range(0)));
  vorn_bench::plan_repeatedly(state, [&] { return vorn_compiler::plan_blocked_gemm(config); });
}
BENCHMARK(BM_PlanBlockedGemmSquare)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// Lowering the planned schedule into one program per tile.
void BM_LowerBlockedGemmSquare(benchmark::State& state) {
  const auto plan = vorn_compiler::plan_blocked_gemm(square(static_cast<std::uint16_t>(state.range(0))));
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  vorn_bench::lower_tile_programs(state, plan->schedule);
}
BENCHMARK(BM_LowerBlockedGemmSquare)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same lowering against a deep copy of its result, side by side
// (counter "ratio"), with freed memory kept mapped.
void BM_LowerBlockedGemmVersusCopy(benchmark::State& state) {
  const auto plan = vorn_compiler::plan_blocked_gemm(square(static_cast<std::uint16_t>(state.range(0))));
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  const auto topology = vorn_exchange::Topology::tarsk();
  vorn_bench::produce_versus_copy(state, [&] { return plan->schedule.lower_tile_programs(topology); });
}

// The machine's own cost of fresh memory: writing one byte into every 4 KiB
// page of a new block of `range(0)` MiB, as a plan of that size must.
void BM_FirstTouch(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    const std::unique_ptr<char[]> block(new char[bytes]);
    for (std::size_t offset = 0; offset < bytes; offset += 4096) block[offset] = 1;
    benchmark::DoNotOptimize(block.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FirstTouch)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ChooseGemmRowBlock(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn_compiler::choose_gemm_row_block(4096, 32, 4096, 64, 1472));
  }
}
BENCHMARK(BM_ChooseGemmRowBlock);

// Registered last: the allocator settings stay for the rest of the process.
BENCHMARK(BM_LowerBlockedGemmVersusCopy)
    ->Setup(vorn_bench::keep_freed_memory)
    ->Arg(4096)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
