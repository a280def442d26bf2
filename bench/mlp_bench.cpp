// Planning and lowering cost of the blocked MLP: eight 512 x 2048 layers on
// the full board.
//
// The plans hold hundreds of thousands of kernel commands, a few hundred MiB
// of fresh memory. glibc returns it between iterations, so each iteration also
// pays the kernel's first-touch faults; on a virtual machine with 4 KiB pages
// that cost can outweigh the planning itself (BM_FirstTouch shows what merely
// touching that much fresh memory costs). Run with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to let malloc use transparent huge
// pages and keep them from one iteration to the next: later iterations then
// show the planner's own cost.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdint>

#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace {

using vorn_compiler::GemmDataType;
using vorn_compiler::mlp::BlockedMlpConfig;

BlockedMlpConfig eight_layers() {
  const auto row_block = vorn_compiler::choose_gemm_row_block(512, 64, 2048, 64, 1472);
  return BlockedMlpConfig{512, 2048, 8, 64, 64, row_block.value_or(0), 1472, 0xa0000, 0xe8000, GemmDataType::F32};
}

void BM_PlanBlockedMlpEightLayers(benchmark::State& state) {
  const BlockedMlpConfig config = eight_layers();
  for (auto _ : state) {
    auto plan = vorn_compiler::mlp::plan_blocked_mlp(config);
    if (!plan) {
      state.SkipWithError("planning failed");
      break;
    }
    benchmark::DoNotOptimize(plan->schedule.phases.data());
    // Freeing the plan is the caller's cost, not planning's.
    state.PauseTiming();
    plan = vorn_compiler::Result<vorn_compiler::mlp::BlockedMlpPlan>{};
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = vorn_bench::peak_rss_mib();
}
BENCHMARK(BM_PlanBlockedMlpEightLayers)->Unit(benchmark::kMillisecond);

// Lowering the composed schedule into one program per tile.
void BM_LowerBlockedMlpEightLayers(benchmark::State& state) {
  const auto plan = vorn_compiler::mlp::plan_blocked_mlp(eight_layers());
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  vorn_bench::lower_tile_programs(state, plan->schedule);
}
BENCHMARK(BM_LowerBlockedMlpEightLayers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
