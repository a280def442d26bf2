// Planning and lowering cost of the blocked MLP: eight 512 x 2048 layers on
// the full board.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "workload_configs.hpp"

#include <cstdint>

#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace {

using vorn_compiler::mlp::BlockedMlpConfig;

BlockedMlpConfig eight_layers() { return vorn_bench::mlp_config(512, 2048, 8); }

void BM_PlanBlockedMlpEightLayers(benchmark::State& state) {
  const BlockedMlpConfig config = eight_layers();
  vorn_bench::plan_repeatedly(state, [&] { return vorn_compiler::mlp::plan_blocked_mlp(config); });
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
