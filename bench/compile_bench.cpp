// Compile time of encoder layers, from the default layer up to one spread
// over the whole chip.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vorn_compiler/compile.hpp"
#include "vorn_compiler/encoder.hpp"

namespace {

using vorn_compiler::CompilerOptions;
using vorn_compiler::EncoderConfig;

// Builds an encoder graph from a config, then times compiling it with the tile count overridden,
// and reports how many allocations the last compiled schedule holds. If building or compiling
// fails, the benchmark is skipped with the formatted error. The two benchmarks below run it on the
// default config with 64 tiles and on a larger config with 1472 tiles.
void compile_encoder(benchmark::State& state, EncoderConfig config, std::uint16_t tiles) {
  const auto graph = vorn_compiler::encoder_graph(config);
  // The graph is built once, before the loop, so only compiling is timed.
  if (!graph) {
    state.SkipWithError(fmt::format("{}", graph.error()).c_str());
    return;
  }
  CompilerOptions options = CompilerOptions::default_options();
  options.tile_count = tiles;
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto schedule = vorn_compiler::compile(*graph, options);
    if (!schedule) {
      state.SkipWithError(fmt::format("{}", schedule.error()).c_str());
      return;
    }
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_CompileDefaultEncoder(benchmark::State& state) { compile_encoder(state, EncoderConfig{}, 64); }
BENCHMARK(BM_CompileDefaultEncoder)->Unit(benchmark::kMicrosecond);

void BM_CompileLargeEncoderOnAllTiles(benchmark::State& state) {
  compile_encoder(state, EncoderConfig{512, 1024, 16, 4096}, 1472);
}
BENCHMARK(BM_CompileLargeEncoderOnAllTiles)->Unit(benchmark::kMillisecond);

}  // namespace
