// The emulator's speed: a full-board GEMM plan emulated (exchanges and
// kernels) against one plain single-threaded float triple loop of the same
// product, side by side in each iteration, and the 8-layer full-board MLP
// end to end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "bench_support.hpp"
#include "workload_configs.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vorn_emulator::Matrix;

// out = left x right, each element summed in ascending inner index.
void plain_product(const Matrix& left, const Matrix& right, Matrix& out) {
  std::fill(out.values.begin(), out.values.end(), 0.0f);
  for (std::size_t i = 0; i < left.rows; ++i) {
    float* row = out.values.data() + i * right.columns;
    for (std::size_t k = 0; k < left.columns; ++k) {
      const float a = left.values[i * left.columns + k];
      const float* b = right.values.data() + k * right.columns;
      for (std::size_t j = 0; j < right.columns; ++j) row[j] = row[j] + a * b[j];
    }
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The 1024 x 1024 x 1024 F32 plan on all 1472 tiles, lowered once outside
// the timing. Each iteration times the emulation (operand placement, every
// exchange epoch and kernel, gathering the output) and then the plain loop;
// the reported time is the emulation's, `ratio` is emulation / plain loop.
void BM_EmulatedGemmVersusPlainLoop(benchmark::State& state) {
  const auto n = static_cast<std::uint16_t>(state.range(0));
  const auto plan = vorn_compiler::plan_blocked_gemm(vorn_bench::gemm_config(n, n, n));
  const auto topology = vorn_exchange::Topology::tarsk();
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  const auto programs = vorn_emulator::lower_programs(plan->schedule, topology);
  if (!programs) {
    state.SkipWithError("lowering failed");
    return;
  }
  const Matrix left = vorn_emulator::seeded_matrix(n, n, 1);
  const Matrix right = vorn_emulator::seeded_matrix(n, n, 2);
  Matrix plain = Matrix::zeros(n, n);
  double emulated_seconds = 0;
  double plain_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = vorn_emulator::run_gemm(*plan, *programs, topology, left, right);
    const double emulated = seconds_since(start);
    if (!result) {
      state.SkipWithError("emulation failed");
      return;
    }
    benchmark::DoNotOptimize(result->output.values.data());
    const auto plain_start = Clock::now();
    plain_product(left, right, plain);
    benchmark::DoNotOptimize(plain.values.data());
    benchmark::ClobberMemory();
    const double plain_time = seconds_since(plain_start);
    state.SetIterationTime(emulated);
    emulated_seconds += emulated;
    plain_seconds += plain_time;
    if (result->output != plain) state.SkipWithError("the emulated product differs from the plain loop");
  }
  state.counters["plain_loop_ms"] = 1e3 * plain_seconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = emulated_seconds / plain_seconds;
  state.counters["peak_rss_MiB"] = vorn_bench::peak_rss_mib();
}
BENCHMARK(BM_EmulatedGemmVersusPlainLoop)->Arg(1024)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The 8-layer 512 x 2048 MLP on all 1472 tiles, end to end: lowering, operand
// placement, 530 phases of exchanges and kernels, gathering the output.
void BM_EmulatedMlpEndToEnd(benchmark::State& state) {
  const std::uint16_t batch = 512;
  const std::uint16_t width = 2048;
  const auto plan = vorn_compiler::mlp::plan_blocked_mlp(vorn_bench::mlp_config(batch, width, 8));
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  const Matrix input = vorn_emulator::seeded_matrix(batch, width, 1);
  std::vector<Matrix> weights;
  for (std::uint64_t layer = 0; layer < 8; ++layer) {
    // Scaled by sqrt(3 / width) so the activations keep their size.
    Matrix w = vorn_emulator::seeded_matrix(width, width, 2 + layer);
    for (float& value : w.values) value *= std::sqrt(3.0f / width);
    weights.push_back(std::move(w));
  }
  for (auto _ : state) {
    auto result = vorn_emulator::run_mlp(*plan, input, weights);
    if (!result) {
      state.SkipWithError("emulation failed");
      return;
    }
    benchmark::DoNotOptimize(result->output.values.data());
    state.counters["words_moved"] = static_cast<double>(result->counts.words_moved);
    state.counters["kernels_run"] = static_cast<double>(result->counts.kernels_run);
  }
  state.counters["peak_rss_MiB"] = vorn_bench::peak_rss_mib();
}
BENCHMARK(BM_EmulatedMlpEndToEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
