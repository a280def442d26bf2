// The planned workloads, one entry each: its name, configuration (whose
// options, where declared, give the front ends their flags and keyword
// arguments), planner, plan record, emulated run and plan writer. Adding a
// workload is its planner, its options and one entry here; the front ends
// walk the table with for_each_workload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vorn_compiler/planners/attention.hpp"
#include "vorn_compiler/planners/attention_options.hpp"
#include "vorn_compiler/planners/blocked_options.hpp"
#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/gemm_tuning.hpp"
#include "vorn_compiler/planners/mlp.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_emulator/run.hpp"
#include "vorn_json/json.hpp"

namespace vorn_workloads {

// One entry: `name` is the vornc command and the suffix of the Python
// plan_NAME and run_NAME; `plan` and `write_plan` are the planner and the
// JSON writer of its record; `run` the emulated run, taking the plan and the
// workload's operands.
template <typename Config, typename Plan, typename PlanFunction, typename RunFunction>
struct Workload {
  using config_type = Config;
  using plan_type = Plan;
  std::string_view name;
  std::string_view description;
  PlanFunction plan;  // Result<Plan>(Config)
  RunFunction run;    // vorn_emulator::Result<RunResult>(const Plan&, operands...)
  vorn_json::Written (*write_plan)(vorn_support::Output&, const Plan&);
};

template <typename Config, typename Plan, typename PlanFunction, typename RunFunction>
constexpr Workload<Config, Plan, PlanFunction, RunFunction> workload(
    std::string_view name, std::string_view description, PlanFunction plan, RunFunction run,
    vorn_json::Written (*write_plan)(vorn_support::Output&, const Plan&)) {
  return {name, description, plan, run, write_plan};
}

namespace detail {
using vorn_compiler::BlockedGemmConfig;
using vorn_compiler::BlockedGemmPlan;
using vorn_compiler::TransformerConfig;
using vorn_compiler::TransformerLayerWeights;
using vorn_compiler::attention::FlashAttentionConfig;
using vorn_compiler::attention::FlashAttentionPlan;
using vorn_compiler::mlp::BlockedMlpConfig;
using vorn_compiler::mlp::BlockedMlpPlan;
using vorn_compiler::transformer::TransformerPlan;
using vorn_emulator::Matrix;
using vorn_emulator::Result;
using vorn_emulator::RunResult;

// The runs' overload that lowers the plan itself.
inline constexpr Result<RunResult> (*run_gemm)(const BlockedGemmPlan&, const Matrix&,
                                               const Matrix&) = &vorn_emulator::run_gemm;
inline constexpr Result<RunResult> (*run_mlp)(const BlockedMlpPlan&, const Matrix&,
                                              std::span<const Matrix>) = &vorn_emulator::run_mlp;
inline constexpr Result<RunResult> (*run_attention)(const FlashAttentionPlan&, const Matrix&, const Matrix&,
                                                    const Matrix&) = &vorn_emulator::run_attention;
inline constexpr Result<RunResult> (*run_transformer)(
    const TransformerPlan&, const Matrix&, std::span<const TransformerLayerWeights>) = &vorn_emulator::run_transformer;
inline constexpr vorn_json::Written (*write_gemm)(vorn_support::Output&,
                                                  const BlockedGemmPlan&) = &vorn_json::write_plan;
inline constexpr vorn_json::Written (*write_mlp)(vorn_support::Output&, const BlockedMlpPlan&) = &vorn_json::write_plan;
inline constexpr vorn_json::Written (*write_attention)(vorn_support::Output&,
                                                       const FlashAttentionPlan&) = &vorn_json::write_plan;
inline constexpr vorn_json::Written (*write_transformer)(vorn_support::Output&,
                                                         const TransformerPlan&) = &vorn_json::write_plan;
}  // namespace detail

inline constexpr auto GEMM = workload<detail::BlockedGemmConfig, detail::BlockedGemmPlan>(
    "gemm", "plan a blocked matrix product, output = left x right", &vorn_compiler::plan_blocked_gemm, detail::run_gemm,
    detail::write_gemm);
inline constexpr auto MLP = workload<detail::BlockedMlpConfig, detail::BlockedMlpPlan>(
    "mlp", "plan a multi-layer perceptron of blocked products with GeLU", &vorn_compiler::mlp::plan_blocked_mlp,
    detail::run_mlp, detail::write_mlp);
inline constexpr auto ATTENTION = workload<detail::FlashAttentionConfig, detail::FlashAttentionPlan>(
    "attention", "plan blocked (flash) attention", &vorn_compiler::attention::plan_flash_attention,
    detail::run_attention, detail::write_attention);
inline constexpr auto TRANSFORMER = workload<detail::TransformerConfig, detail::TransformerPlan>(
    "transformer", "plan a stack of transformer encoder layers that computes transformer_reference exactly",
    &vorn_compiler::transformer::plan_transformer, detail::run_transformer, detail::write_transformer);

// The configuration the front ends start from: `defaults` beside the
// configuration where it declares one (its record holds the zeros its
// planner's contract states), else Config{}.
template <typename Config>
constexpr Config default_config() {
  if constexpr (requires { defaults(std::type_identity<Config>{}); }) {
    return defaults(std::type_identity<Config>{});
  } else {
    return Config{};
  }
}

// `config` (a blocked product's) with a row block of 0 replaced by the
// tuned choice (choose_gemm_row_block_for over its output rows and columns),
// as the front ends do for 'auto'; nullopt when no row block fits. Any other
// row block is kept.
template <typename Config>
  requires requires(Config c) { c.row_block_dimension; }
[[nodiscard]] std::optional<Config> with_tuned_row_block(Config config) {
  if (config.row_block_dimension != 0) return config;
  std::optional<std::uint16_t> chosen;
  if constexpr (requires { config.rows; }) {
    chosen = vorn_compiler::choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                                      config.block_dimension, config.tile_count, config.data_type);
  } else {
    chosen = vorn_compiler::choose_gemm_row_block_for(config.batch, config.inner_block_dimension, config.width,
                                                      config.block_dimension, config.tile_count, config.data_type);
  }
  if (!chosen) return std::nullopt;
  config.row_block_dimension = *chosen;
  return config;
}

// Every workload, in the order the front ends list them.
inline constexpr auto WORKLOADS = std::tuple{GEMM, MLP, ATTENTION, TRANSFORMER};

// Calls `visit(workload)` for every entry, in order.
template <typename Visit>
constexpr void for_each_workload(Visit&& visit) {
  std::apply([&](const auto&... w) { (visit(w), ...); }, WORKLOADS);
}

}  // namespace vorn_workloads
