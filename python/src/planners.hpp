// The Python planners (plan_gemm, plan_mlp, plan_attention, plan_transformer,
// compile_encoder), row-block tuning and the encoder reference, with vornc's
// flags as keyword arguments, and the plan classes they return.
#pragma once

#include "casters.hpp"  // first: before any caster of a record or an integer is used

#include <pybind11/pybind11.h>

#include <memory>

#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/planners/transformer.hpp"

namespace vorn_python {

// A planner's result and the configuration it was planned from: what the
// Python plan classes hold.
template <typename Config, typename Plan>
struct Planned {
  Config config;
  Plan plan;
};

using GemmPlan = Planned<vorn_compiler::BlockedGemmConfig, vorn_compiler::BlockedGemmPlan>;
using MlpPlan = Planned<vorn_compiler::mlp::BlockedMlpConfig, vorn_compiler::mlp::BlockedMlpPlan>;
using AttentionPlan =
    Planned<vorn_compiler::attention::FlashAttentionConfig, vorn_compiler::attention::FlashAttentionPlan>;

using TransformerPlan = Planned<vorn_compiler::TransformerConfig, vorn_compiler::transformer::TransformerPlan>;

// Plans `config` without the GIL: the vorn.TransformerPlan that
// plan_transformer returns (vorn.CompileError when the planner refuses it).
// For front ends that build the configuration themselves (a model importer).
[[nodiscard]] std::shared_ptr<TransformerPlan> plan_transformer(const vorn_compiler::TransformerConfig& config);

// The configuration of `config_or_plan`: a vorn.TransformerConfig or a
// vorn.TransformerPlan (TypeError for anything else).
[[nodiscard]] vorn_compiler::TransformerConfig transformer_config_of(const pybind11::handle& config_or_plan);

void bind_planners(pybind11::module_& m);

}  // namespace vorn_python
