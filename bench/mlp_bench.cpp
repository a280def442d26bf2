// Planning and lowering cost of the blocked MLP: eight 512 x 2048 layers on
// the full board.
//
// The plans hold hundreds of MiB of small records (every kernel command owns
// its metadata map). glibc returns that memory between iterations, so each
// iteration also pays the kernel's first-touch faults; on a virtual machine
// with 4 KiB pages that cost dominates. Run with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to let malloc use transparent huge
// pages and see the planner's own cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

// Peak resident memory of the process so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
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
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_PlanBlockedMlpEightLayers)->Unit(benchmark::kMillisecond);

// Lowering the composed schedule into one program per tile.
void BM_LowerBlockedMlpEightLayers(benchmark::State& state) {
  const auto topology = vorn_exchange::Topology::tarsk();
  const auto plan = vorn_compiler::mlp::plan_blocked_mlp(eight_layers());
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  for (auto _ : state) {
    auto programs = plan->schedule.lower_tile_programs(topology);
    if (!programs) {
      state.SkipWithError("lowering failed");
      break;
    }
    benchmark::DoNotOptimize(programs->data());
    state.PauseTiming();
    programs = vorn_compiler::Result<std::vector<vorn_compiler::LoweredTileProgram>>{};
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_LowerBlockedMlpEightLayers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
