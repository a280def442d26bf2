// Plans a 256 x 256 x 256 GEMM on the tarsk board, lowers it into one program
// per tile and prints how many steps the programs have.
#include <cstddef>
#include <cstdio>

#include <fmt/format.h>

#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

int main() {
  using namespace vorn_compiler;
  const auto row_block = choose_gemm_row_block(256, 32, 256, 64, 1472);
  if (!row_block) {
    std::fputs("no row block fits\n", stderr);
    return 1;
  }
  const BlockedGemmConfig config{.rows = 256,
                                 .inner_dimension = 256,
                                 .columns = 256,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 32,
                                 .row_block_dimension = *row_block,
                                 .tile_count = 1472,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::F32};
  const auto plan = plan_blocked_gemm(config);
  if (!plan) {
    fmt::print(stderr, "error: {}\n", plan.error());
    return 1;
  }
  const auto programs = plan->schedule.lower_tile_programs(vorn_exchange::Topology::tarsk());
  if (!programs) {
    fmt::print(stderr, "error: {}\n", programs.error());
    return 1;
  }
  std::size_t steps = 0;
  for (const LoweredTileProgram& program : *programs) steps += program.steps.size();
  fmt::print("gemm 256 x 256 x 256 (row block {}): {} phases, {} tile programs, {} steps\n", *row_block,
             plan->schedule.phases.size(), programs->size(), steps);
  return 0;
}
