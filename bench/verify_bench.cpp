// Exchange verification against the lowering it checks, side by side.
//
// BM_LowerAllToAll/N and BM_VerifyAllToAll/N: one exchange phase in which
// each of N tiles sends a 4-byte tensor to the N - 1 others (N groups,
// N * (N - 1) receive blocks); the first lowers it, the second verifies the
// lowered result. Their ratio at N = 1472 is the verifier's cost relative to
// the lowering; the counter "words" (stream words read) against the time of
// BM_VerifyAllToAll over N = 368/736/1472 shows its growth.
// The Warm variants run last, with the C library told to keep freed memory,
// so repetitions after the first reuse pages that are already mapped: the
// cost without first-touch page faults (about 10 us per 4 KiB page on the
// 2-core build machine), which both sides pay and which dominates at 1472.
// BM_VerifyGemm4096 and BM_VerifyMlp8Layers: the full-chip 4096^3 GEMM and
// the 8-layer MLP, lowered once outside the timed loop; a run that finds a
// violation stops with an error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "workload_configs.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_verify/verify.hpp"

namespace {

using namespace vorn_compiler;

void BM_LowerAllToAll(benchmark::State& state) {
  const Schedule schedule = vorn_bench::all_to_all_schedule(static_cast<std::uint16_t>(state.range(0)));
  const auto topology = vorn_exchange::Topology::tarsk();
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    if (!lowered) {
      state.SkipWithError("lowering failed");
      break;
    }
    benchmark::DoNotOptimize(lowered);
  }
}

// Verifies `lowered` in the timed loop; stops with an error on a violation.
void verify_loop(benchmark::State& state, const Schedule& schedule, const std::vector<LoweredExchangePhase>& lowered) {
  const auto topology = vorn_exchange::Topology::tarsk();
  std::uint64_t words = 0;
  for (auto _ : state) {
    const auto result = vorn_verify::verify_exchanges(schedule, lowered, topology);
    if (!result.proven()) {
      state.SkipWithError("verification found violations");
      break;
    }
    words = result.words;
    benchmark::DoNotOptimize(result);
  }
  state.counters["words"] = static_cast<double>(words);
}

void BM_VerifyAllToAll(benchmark::State& state) {
  const Schedule schedule = vorn_bench::all_to_all_schedule(static_cast<std::uint16_t>(state.range(0)));
  const auto lowered = schedule.lower_exchanges(vorn_exchange::Topology::tarsk());
  if (!lowered) {
    state.SkipWithError("lowering failed");
    return;
  }
  verify_loop(state, schedule, *lowered);
}

// Both sides pay for first touching their memory alike: one run per
// repetition, medians compared.
BENCHMARK(BM_LowerAllToAll)->Apply(vorn_bench::all_to_all_sizes);
BENCHMARK(BM_VerifyAllToAll)->Apply(vorn_bench::all_to_all_sizes);

// Lowers a planned schedule once, then verifies it in the timed loop.
template <typename Plan>
void verify_planned(benchmark::State& state, const Result<Plan>& plan) {
  const auto lowered = plan ? plan->schedule.lower_exchanges(vorn_exchange::Topology::tarsk())
                            : Result<std::vector<LoweredExchangePhase>>(std::unexpected(plan.error()));
  if (!lowered) {
    state.SkipWithError("planning or lowering failed");
    return;
  }
  verify_loop(state, plan->schedule, *lowered);
}

void BM_VerifyGemm4096(benchmark::State& state) {
  const auto config = vorn_bench::gemm_config(4096, 4096, 4096);
  if (config.row_block_dimension == 0) return state.SkipWithError("no row block");
  verify_planned(state, plan_blocked_gemm(config));
}
BENCHMARK(BM_VerifyGemm4096)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_VerifyMlp8Layers(benchmark::State& state) {
  const auto config = vorn_bench::mlp_config(512, 2048, 8);
  if (config.row_block_dimension == 0) return state.SkipWithError("no row block");
  verify_planned(state, mlp::plan_blocked_mlp(config));
}
BENCHMARK(BM_VerifyMlp8Layers)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Registered last: the allocator settings stay for the rest of the process.
BENCHMARK(BM_LowerAllToAll)
    ->Name("BM_LowerAllToAllWarm")
    ->Setup(vorn_bench::keep_freed_memory)
    ->Apply(vorn_bench::all_to_all_sizes);
BENCHMARK(BM_VerifyAllToAll)
    ->Name("BM_VerifyAllToAllWarm")
    ->Setup(vorn_bench::keep_freed_memory)
    ->Apply(vorn_bench::all_to_all_sizes);

}  // namespace
