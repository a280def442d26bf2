// Exchange lowering and per-tile programs at full-chip scale.
//
// BM_AllToAllExchange/N: one exchange phase in which each of N tiles sends a
// 4-byte tensor to the N - 1 others (N groups, N * (N - 1) receiver rows).
// BM_AllToAllExchangeWarm/N: the same, run after the cold ones, with the C library told to
// keep freed memory, so repetitions after the first reuse pages that are
// already mapped: the cost of the lowering without first-touch page faults
// (about 10 us per 4 KiB page on the 2-core build machine).
// BM_TilePrograms/N/P: N tiles, P phases alternating a compute phase with one
// command per tile and a ring exchange (tile t sends 64 bytes to t + 1).
// BM_AllToAllVersusCopy/N: the warm all-to-all lowering against a deep copy
// of its result, side by side (counter "ratio").
// BM_AllToAllScaling: the warm all-to-all lowering on 1472 and on 736 tiles
// in the same iterations (counter "scale" = time(1472) / time(736)).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace {

using namespace vorn_compiler;

Allocation region(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                  std::uint64_t live_from, std::uint64_t live_until, AllocationKind kind) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}

void BM_AllToAllExchange(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const Schedule schedule = vorn_bench::all_to_all_schedule(tiles);
  const auto topology = vorn_exchange::Topology::tarsk();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    if (!lowered) {
      state.SkipWithError("lowering failed");
      break;
    }
    rows = 0;
    for (const auto& group : lowered->front().epochs.front().groups) rows += group.receivers.size() + 1;
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
// One lowering per repetition, so every size pays for first touching its
// memory alike; compare the medians.
BENCHMARK(BM_AllToAllExchange)->Apply(vorn_bench::all_to_all_sizes);

Schedule ring_program(std::uint16_t tiles, std::uint64_t phases) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (std::uint64_t p = 0; p < phases; ++p) {
    const std::uint64_t tensor = p / 2;
    if (p % 2 == 0) {
      Phase::Compute compute{OpId{p}, {}};
      for (std::uint16_t t = 0; t < tiles; ++t) {
        std::vector<TensorId> inputs;
        if (tensor > 0) inputs.push_back(TensorId{tensor - 1});
        compute.commands.push_back(KernelCommand{
            t, TensorId{tensor}, std::move(inputs), {}, SpecializationKey{"copy_u64", {16}, 1, "body", 16}, {}});
        schedule.allocations.push_back(region(tensor, t, 0x60000 + 64u * static_cast<std::uint32_t>(tensor % 256), 64,
                                              p, p + 3, AllocationKind{AllocationKind::Home{}}));
      }
      schedule.phases.push_back(Phase{std::move(compute)});
    } else {
      Phase::Exchange exchange;
      for (std::uint16_t t = 0; t < tiles; ++t) {
        const auto next = static_cast<std::uint16_t>((t + 1) % tiles);
        exchange.transfers.push_back(Transfer{t, next, TensorId{tensor}, 64});
        schedule.allocations.push_back(
            region(tensor, next, 0x50000, 64, p, p + 1, AllocationKind{AllocationKind::ExchangeStaging{p}}));
      }
      schedule.phases.push_back(Phase{std::move(exchange)});
    }
  }
  return schedule;
}

void BM_TilePrograms(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const Schedule schedule = ring_program(tiles, static_cast<std::uint64_t>(state.range(1)));
  const auto topology = vorn_exchange::Topology::tarsk();
  std::size_t steps = 0;
  for (auto _ : state) {
    auto programs = schedule.lower_tile_programs(topology);
    if (!programs) {
      state.SkipWithError("lowering failed");
      break;
    }
    steps = 0;
    for (const auto& program : *programs) steps += program.steps.size();
    benchmark::DoNotOptimize(programs);
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_TilePrograms)
    ->Args({736, 300})
    ->Args({1472, 300})
    ->Args({1472, 600})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Registered after the cold benchmarks, like every one that keeps freed
// memory: the allocator settings stay for the rest of the process.
BENCHMARK(BM_AllToAllExchange)
    ->Name("BM_AllToAllExchangeWarm")
    ->Setup(vorn_bench::keep_freed_memory)
    ->Apply(vorn_bench::all_to_all_sizes);

void BM_AllToAllVersusCopy(benchmark::State& state) {
  const Schedule schedule = vorn_bench::all_to_all_schedule(static_cast<std::uint16_t>(state.range(0)));
  const auto topology = vorn_exchange::Topology::tarsk();
  vorn_bench::produce_versus_copy(state, [&] { return schedule.lower_exchanges(topology); });
}
BENCHMARK(BM_AllToAllVersusCopy)
    ->Setup(vorn_bench::keep_freed_memory)
    ->Arg(736)
    ->Arg(1472)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_AllToAllScaling(benchmark::State& state) {
  const Schedule half = vorn_bench::all_to_all_schedule(736);
  const Schedule full = vorn_bench::all_to_all_schedule(1472);
  const auto topology = vorn_exchange::Topology::tarsk();
  double half_ms = 0;
  double full_ms = 0;
  // One untimed round first maps the memory.
  benchmark::DoNotOptimize(full.lower_exchanges(topology));
  for (auto _ : state) {
    for (auto [schedule, total] : {std::pair{&half, &half_ms}, std::pair{&full, &full_ms}}) {
      const double start = vorn_bench::thread_cpu_ms();
      auto lowered = schedule->lower_exchanges(topology);
      *total += vorn_bench::thread_cpu_ms() - start;
      if (!lowered) {
        state.SkipWithError("lowering failed");
        return;
      }
      benchmark::DoNotOptimize(lowered);
    }
  }
  state.counters["scale"] = half_ms > 0 ? full_ms / half_ms : 0;
}
BENCHMARK(BM_AllToAllScaling)->Setup(vorn_bench::keep_freed_memory)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
