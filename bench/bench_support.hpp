// Pieces the benchmarks share: peak memory and lowering a planned schedule.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "vorn_compiler/schedule.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_bench {

// Peak resident memory of the process so far, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Times lowering `schedule` into one program per tile on the tarsk board;
// freeing the programs is not timed.
inline void lower_tile_programs(benchmark::State& state, const vorn_compiler::Schedule& schedule) {
  const auto topology = vorn_exchange::Topology::tarsk();
  for (auto _ : state) {
    auto programs = schedule.lower_tile_programs(topology);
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

}  // namespace vorn_bench
