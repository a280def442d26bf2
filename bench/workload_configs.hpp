// The configurations the benchmarks plan: the front ends' defaults of each
// workload (vorn_workloads::default_config) with the shape set and the row
// block tuned as `vornc gemm` and `vornc mlp` tune 'auto' (0 when no row
// block fits, which the planner refuses).
#pragma once

#include <cstdint>

#include "vorn_workloads/workloads.hpp"

namespace vorn_bench {

inline vorn_compiler::BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns) {
  auto config = vorn_workloads::default_config<vorn_compiler::BlockedGemmConfig>();
  config.rows = rows;
  config.inner_dimension = inner;
  config.columns = columns;
  return vorn_workloads::with_tuned_row_block(config).value_or(config);
}

inline vorn_compiler::mlp::BlockedMlpConfig mlp_config(std::uint16_t batch, std::uint16_t width, std::uint16_t layers) {
  auto config = vorn_workloads::default_config<vorn_compiler::mlp::BlockedMlpConfig>();
  config.batch = batch;
  config.width = width;
  config.layers = layers;
  return vorn_workloads::with_tuned_row_block(config).value_or(config);
}

}  // namespace vorn_bench
