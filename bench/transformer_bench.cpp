// The transformer planner at model size: planning and lowering BERT-base
// (12 resident layers) and the BERT-large layer program (streamed weights),
// the exchange verification of both, and emulating one BERT-base layer.
//
// Each benchmark runs once: run one per process (--benchmark_filter) for the
// cold-process figures, which include the kernel's first-touch faults of the
// fresh memory (see bench_support.hpp).
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>

#include "bench_support.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_compiler/reference/reference.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_verify/verify.hpp"

namespace {

using vorn_compiler::TransformerConfig;

TransformerConfig bert(std::uint16_t layers, std::uint16_t hidden, std::uint16_t heads, bool stream) {
  TransformerConfig config;
  config.layers = layers;
  config.sequence = 512;
  config.hidden = hidden;
  config.heads = heads;
  config.feed_forward = static_cast<std::uint16_t>(4 * hidden);
  config.tile_count = 1472;
  config.stream_weights = stream;
  return config;
}

const TransformerConfig BERT_BASE = bert(12, 768, 12, false);
const TransformerConfig BERT_LARGE = bert(24, 1024, 16, true);

// Planning and lowering into one program per tile, timed together. The
// schedule is either given to the lowering (a compile that is done with it)
// or kept beside the programs, its lists copied into them.
enum class Keep { Programs, ScheduleAndPrograms };

void plan_and_lower(benchmark::State& state, const TransformerConfig& config, Keep keep) {
  const auto topology = vorn_exchange::Topology::tarsk();
  // Freeing the programs is not part of compiling them: they are dropped
  // once the timing has stopped.
  std::vector<vorn_compiler::LoweredTileProgram> kept;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto plan = vorn_compiler::transformer::plan_transformer(config);
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    const auto planned = std::chrono::steady_clock::now();
    const std::size_t phases = plan->schedule.phases.size();
    auto programs = keep == Keep::Programs ? vorn_compiler::lower_tile_programs(std::move(plan->schedule), topology)
                                           : vorn_compiler::lower_tile_programs(plan->schedule, topology);
    if (!programs) {
      state.SkipWithError("lowering failed");
      return;
    }
    const auto lowered = std::chrono::steady_clock::now();
    state.counters["plan_s"] = std::chrono::duration<double>(planned - start).count();
    state.counters["lower_s"] = std::chrono::duration<double>(lowered - planned).count();
    state.counters["phases"] = static_cast<double>(phases);
    kept = std::move(*programs);
  }
  state.counters["peak_rss_MiB"] = vorn_bench::peak_rss_mib();
}

void BM_PlanAndLowerBertBase(benchmark::State& state) { plan_and_lower(state, BERT_BASE, Keep::Programs); }
BENCHMARK(BM_PlanAndLowerBertBase)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanAndLowerBertBaseKeepingSchedule(benchmark::State& state) {
  plan_and_lower(state, BERT_BASE, Keep::ScheduleAndPrograms);
}
BENCHMARK(BM_PlanAndLowerBertBaseKeepingSchedule)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanAndLowerBertLargeLayer(benchmark::State& state) { plan_and_lower(state, BERT_LARGE, Keep::Programs); }
BENCHMARK(BM_PlanAndLowerBertLargeLayer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every exchange of the plan proven by the verifier; any violation fails.
void verify(benchmark::State& state, const TransformerConfig& config) {
  const auto topology = vorn_exchange::Topology::tarsk();
  auto plan = vorn_compiler::transformer::plan_transformer(config);
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  for (auto _ : state) {
    auto lowered = plan->schedule.lower_exchanges(topology);
    if (!lowered) {
      state.SkipWithError("lowering failed");
      return;
    }
    const auto result = vorn_verify::verify_exchanges(plan->schedule, *lowered, topology);
    state.counters["violations"] = static_cast<double>(result.violation_count);
    state.counters["exchange_phases"] = static_cast<double>(result.phases);
    if (!result.proven()) state.SkipWithError("the verifier found violations");
  }
}

void BM_VerifyBertBase(benchmark::State& state) { verify(state, BERT_BASE); }
BENCHMARK(BM_VerifyBertBase)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyBertLargeLayer(benchmark::State& state) { verify(state, BERT_LARGE); }
BENCHMARK(BM_VerifyBertLargeLayer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One BERT-base layer on the emulator with deterministic weights, checked
// bit for bit against the float reference (not timed).
void BM_EmulateBertBaseLayer(benchmark::State& state) {
  const TransformerConfig config = bert(1, 768, 12, false);
  const auto topology = vorn_exchange::Topology::tarsk();
  auto plan = vorn_compiler::transformer::plan_transformer(config);
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  auto programs = plan->schedule.lower_tile_programs(topology);
  if (!programs) {
    state.SkipWithError("lowering failed");
    return;
  }
  const auto input = vorn_emulator::seeded_matrix(config.sequence, config.hidden, 1);
  const auto weights = vorn_compiler::deterministic_weights(config);
  for (auto _ : state) {
    auto result = vorn_emulator::run_transformer(*plan, *programs, topology, input, weights);
    if (!result) {
      state.SkipWithError("the run failed");
      return;
    }
    state.PauseTiming();
    auto expected = vorn_compiler::transformer_reference(config, input.values, weights);
    if (!expected || expected->size() != result->output.values.size()) {
      state.SkipWithError("the reference failed");
      return;
    }
    for (std::size_t i = 0; i < expected->size(); ++i) {
      if (std::bit_cast<std::uint32_t>((*expected)[i]) != std::bit_cast<std::uint32_t>(result->output.values[i])) {
        state.SkipWithError("the run differs from the reference");
        return;
      }
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EmulateBertBaseLayer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
