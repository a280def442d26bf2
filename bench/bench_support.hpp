// Pieces the benchmarks share: peak memory, lowering a planned schedule, the
// all-to-all exchange and the allocator setting that keeps freed memory.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <utility>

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

// Times `plan()`, a planner call returning a Result that holds a plan with a
// `schedule`; freeing the plan is the caller's cost, not planning's, and is
// not timed.
//
// Full-board plans hold hundreds of thousands of kernel commands, a few
// hundred MiB of fresh memory. glibc returns it between iterations, so each
// iteration also pays the kernel's first-touch faults; on a virtual machine
// with 4 KiB pages that cost can outweigh the planning itself (gemm_bench's
// BM_FirstTouch shows what merely touching that much fresh memory costs). Run
// with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to let malloc use transparent
// huge pages and keep them from one iteration to the next: later iterations
// then show the planner's own cost.
template <typename Planner>
void plan_repeatedly(benchmark::State& state, Planner plan) {
  for (auto _ : state) {
    auto result = plan();
    if (!result) {
      state.SkipWithError("planning failed");
      break;
    }
    benchmark::DoNotOptimize(result->schedule.phases.data());
    state.PauseTiming();
    result = decltype(result){};
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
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

// CPU time of the calling thread, in milliseconds: unlike wall time, it is
// not stretched by other work on a shared machine.
inline double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One exchange phase in which each of `tiles` tiles sends a 4-byte tensor to
// all the others: `tiles` groups, tiles x (tiles - 1) receive blocks.
inline vorn_compiler::Schedule all_to_all_schedule(std::uint16_t tiles) {
  using namespace vorn_compiler;
  Schedule schedule;
  schedule.tile_count = tiles;
  std::vector<Transfer> transfers;
  transfers.reserve(std::size_t{tiles} * tiles);
  for (std::uint16_t s = 0; s < tiles; ++s) {
    schedule.allocations.push_back(
        Allocation{TensorId{s}, s, 0x62000, 4, 0, 1, AllocationKind{AllocationKind::Home{}}});
    for (std::uint16_t d = 0; d < tiles; ++d) {
      if (d == s) continue;
      transfers.push_back(Transfer{s, d, TensorId{s}, 4});
      schedule.allocations.push_back(
          Allocation{TensorId{s}, d, 0x50000 + 4u * s, 4, 0, 1, AllocationKind{AllocationKind::ExchangeStaging{0}}});
    }
  }
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  return schedule;
}

// A benchmark set-up that tells the C library to keep freed memory, so
// repetitions after the first reuse pages that are already mapped. Blocks of
// any size come from the heap (a block the library maps on its own is
// unmapped when freed, and the threshold for that is capped at 32 MiB), and
// the heap is not trimmed. The setting stays for the rest of the process:
// register its users last.
inline void keep_freed_memory(const benchmark::State&) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Times `produce()`, which returns a Result, against a deep copy of what it
// produced, side by side in every iteration (thread CPU time). The
// benchmark's time is producing; the counters give the copy's time and the
// ratio of the two totals. The copy reads records laid out in list order, as
// a copy lays them out, so that the baseline does not depend on the order in
// which the producer allocated its records; the copy straight from the
// result is reported beside it (copy_as_produced_cpu_ms). Freeing is not
// timed, and one untimed round first maps the memory all of them need.
template <typename Produce>
void produce_versus_copy(benchmark::State& state, Produce produce) {
  if (auto warm = produce()) {
    auto laid_out = *warm;
    auto copy = laid_out;
    benchmark::DoNotOptimize(copy);
  }
  double produce_ms = 0;
  double copy_ms = 0;
  double as_produced_ms = 0;
  for (auto _ : state) {
    const double start = thread_cpu_ms();
    auto result = produce();
    const double produced = thread_cpu_ms();
    if (!result) {
      state.SkipWithError("producing failed");
      break;
    }
    state.PauseTiming();
    {
      const double laid_out_start = thread_cpu_ms();
      auto laid_out = *result;
      benchmark::DoNotOptimize(laid_out);
      as_produced_ms += thread_cpu_ms() - laid_out_start;
      const double copy_start = thread_cpu_ms();
      auto copy = laid_out;
      benchmark::DoNotOptimize(copy);
      copy_ms += thread_cpu_ms() - copy_start;
    }
    result = decltype(result){};
    state.ResumeTiming();
    produce_ms += produced - start;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["produce_cpu_ms"] = produce_ms / iterations;
  state.counters["copy_cpu_ms"] = copy_ms / iterations;
  state.counters["copy_as_produced_cpu_ms"] = as_produced_ms / iterations;
  state.counters["ratio"] = copy_ms > 0 ? produce_ms / copy_ms : 0;
}

// The all-to-all sizes (a quarter, half and all of the board), each run once
// per repetition and five repetitions reported as aggregates:
// BENCHMARK(f)->Apply(vorn_bench::all_to_all_sizes).
inline void all_to_all_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(368)->Arg(736)->Arg(1472)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
}

}  // namespace vorn_bench
