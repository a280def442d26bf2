// A program of its own that uses the installed vorn package.
//
// Plans a 256 x 256 x 256 GEMM on the tarsk board, lowers it into one program
// per tile and prints how many steps the programs have. Given the file of a
// schedule (as `vornc encoder --emit schedule -o FILE` writes it), it also
// reads that schedule with vorn::json and lowers it the same way.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_json/json.hpp"

namespace {

using namespace vorn_compiler;

std::size_t step_count(const std::vector<LoweredTileProgram>& programs) {
  std::size_t steps = 0;
  for (const LoweredTileProgram& program : programs) steps += program.steps.size();
  return steps;
}

int plan_and_lower_gemm() {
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
  fmt::print("gemm 256 x 256 x 256 (row block {}): {} phases, {} tile programs, {} steps\n", *row_block,
             plan->schedule.phases.size(), programs->size(), step_count(*programs));
  return 0;
}

int read_and_lower(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    fmt::print(stderr, "cannot read {}\n", path);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto schedule = vorn_json::read_schedule(text);
  if (!schedule) {
    fmt::print(stderr, "{}: {}\n", path, schedule.error().message);
    return 1;
  }
  const auto topology = vorn_exchange::Topology::tarsk();
  const auto exchanges = schedule->lower_exchanges(topology);
  const auto programs = schedule->lower_tile_programs(topology);
  if (!exchanges || !programs) {
    fmt::print(stderr, "error: {}\n", exchanges ? programs.error() : exchanges.error());
    return 1;
  }
  fmt::print("schedule read: {} phases on {} tiles, {} exchange phases, {} tile programs, {} steps\n",
             schedule->phases.size(), schedule->tile_count, exchanges->size(), programs->size(), step_count(*programs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = plan_and_lower_gemm(); status != 0) return status;
  return argc > 1 ? read_and_lower(argv[1]) : 0;
}
