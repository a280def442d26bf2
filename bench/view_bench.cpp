// Producing the board view and the trace of the full-board 8-layer MLP
// (batch 512, width 2048), against the baseline of `--emit programs` for the
// same plan: lowering it into per-tile programs and writing them as JSON.
// Each writes into a sink that only counts bytes, so the disk does not
// count; the plan is made once per benchmark, outside the timed loop.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdint>
#include <string_view>

#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_json/json.hpp"
#include "vorn_support/output.hpp"
#include "vorn_view/board_view.hpp"
#include "vorn_view/trace.hpp"

namespace {

using namespace vorn_compiler;

class CountingOutput final : public vorn_support::Output {
 public:
  [[nodiscard]] std::uint64_t bytes() {
    (void)flush();
    return bytes_;
  }

 protected:
  std::expected<void, vorn_support::OutputError> write_through(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }

 private:
  std::uint64_t bytes_ = 0;
};

std::expected<mlp::BlockedMlpPlan, CompileError> eight_layers() {
  const auto row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
  return mlp::plan_blocked_mlp(
      mlp::BlockedMlpConfig{512, 2048, 8, 64, 64, row_block.value_or(0), 1472, 0xa0000, 0xe8000, GemmDataType::F32});
}

// Times `produce(schedule, out)` on the plan; it returns false on failure.
template <typename Produce>
void produce_repeatedly(benchmark::State& state, Produce produce) {
  const auto plan = eight_layers();
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    CountingOutput out;
    if (!produce(plan->schedule, out)) {
      state.SkipWithError("producing the output failed");
      break;
    }
    bytes = out.bytes();
  }
  state.counters["output_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = vorn_bench::peak_rss_mib();
}

// The baseline: what `vornc mlp ... --emit programs` does after planning.
void BM_EmitProgramsMlpEightLayers(benchmark::State& state) {
  produce_repeatedly(state, [](const Schedule& schedule, vorn_support::Output& out) {
    const auto programs = schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
    if (!programs) return false;
    return vorn_json::write_tile_programs(out, *programs).has_value();
  });
}
BENCHMARK(BM_EmitProgramsMlpEightLayers)->Iterations(2)->Unit(benchmark::kMillisecond);

// Lowers the exchanges and writes them with `write` (the trace or the view).
template <typename Write>
void lower_and_write(benchmark::State& state, Write write) {
  produce_repeatedly(state, [&](const Schedule& schedule, vorn_support::Output& out) {
    const auto topology = vorn_exchange::Topology::tarsk();
    const auto exchanges = schedule.lower_exchanges(topology);
    return exchanges &&
           write(out, vorn_view::Workload{"mlp", {}}, schedule, *exchanges, topology, vorn_view::CostModel{});
  });
}

void BM_EmitTraceMlpEightLayers(benchmark::State& state) { lower_and_write(state, vorn_view::write_trace); }
BENCHMARK(BM_EmitTraceMlpEightLayers)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_BoardViewMlpEightLayers(benchmark::State& state) { lower_and_write(state, vorn_view::write_board_view); }
BENCHMARK(BM_BoardViewMlpEightLayers)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
