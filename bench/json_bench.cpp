// The JSON of the records both ways at full-chip scale (vorn_json).
//
// BM_ReadSchedule/N: reading the JSON of the all-to-all schedule of N tiles
// (each tile sends a 4-byte tensor to the N - 1 others) back into a Schedule;
// 92, 184 and 368 tiles make 1.8, 7.2 and 29 MB, so the times of neighbouring
// sizes should grow by 4 when reading is linear.
// BM_CopyText/N: copying the same text once, the floor any reader is measured
// against.
// BM_WriteSchedule/N: writing that schedule as JSON.
// BM_WriteGemmPrograms: writing the per-tile programs of the 4096^3 F32 GEMM
// (about 280 MB).
// BM_FullChipReadLowerSummarise: what `vornc lower` does with the 1472-tile
// all-to-all schedule (about 470 MB): read it, lower its exchanges and render
// the summary.
//
// Every iteration runs once; pass --benchmark_repetitions to take medians.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "workload_configs.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_json/json.hpp"
#include "vorn_support/output.hpp"
#include "vorn_view/summary.hpp"

namespace {

using namespace vorn_compiler;

// Counts what is written and keeps nothing.
class DiscardingOutput final : public vorn_support::Output {
 public:
  std::uint64_t bytes = 0;

 protected:
  std::expected<void, vorn_support::OutputError> write_through(std::string_view text) override {
    bytes += text.size();
    return {};
  }
};

std::string schedule_text(std::uint16_t tiles) {
  vorn_support::StringOutput out;
  (void)vorn_json::write_schedule(out, vorn_bench::all_to_all_schedule(tiles));
  return out.take();
}

// Reads a schedule the way `vornc lower` does.
auto read(std::string_view text) { return vorn_json::read_schedule(text); }

void BM_ReadSchedule(benchmark::State& state) {
  const std::string text = schedule_text(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    auto schedule = read(text);
    if (!schedule) {
      state.SkipWithError("reading failed");
      break;
    }
    benchmark::DoNotOptimize(schedule->phases.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadSchedule)->Arg(92)->Arg(184)->Arg(368)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CopyText(benchmark::State& state) {
  const std::string text = schedule_text(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy(text.size(), '\0');
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CopyText)->Arg(368)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteSchedule(benchmark::State& state) {
  const Schedule schedule = vorn_bench::all_to_all_schedule(static_cast<std::uint16_t>(state.range(0)));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    DiscardingOutput out;
    (void)vorn_json::write_schedule(out, schedule);
    (void)out.flush();
    bytes = out.bytes;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSchedule)->Arg(368)->Arg(1472)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteGemmPrograms(benchmark::State& state) {
  const auto plan = plan_blocked_gemm(vorn_bench::gemm_config(4096, 4096, 4096));
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  const auto programs = plan->schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  if (!programs) {
    state.SkipWithError("lowering failed");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    DiscardingOutput out;
    (void)vorn_json::write_tile_programs(out, *programs);
    (void)out.flush();
    bytes = out.bytes;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = vorn_bench::peak_rss_mib();
}
BENCHMARK(BM_WriteGemmPrograms)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FullChipReadLowerSummarise(benchmark::State& state) {
  const std::string text = schedule_text(1472);
  const auto topology = vorn_exchange::Topology::tarsk();
  for (auto _ : state) {
    auto schedule = read(text);
    if (!schedule) {
      state.SkipWithError("reading failed");
      break;
    }
    auto exchanges = schedule->lower_exchanges(topology);
    if (!exchanges) {
      state.SkipWithError("lowering failed");
      break;
    }
    const std::string report =
        vorn_view::summary_report(vorn_view::Workload{"schedule", {}}, *schedule, *exchanges, topology);
    benchmark::DoNotOptimize(report.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_rss_MiB"] = vorn_bench::peak_rss_mib();
}
BENCHMARK(BM_FullChipReadLowerSummarise)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
