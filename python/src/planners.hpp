// The Python planners (plan_gemm, plan_mlp, plan_attention, compile_encoder),
// row-block tuning and the encoder reference, with vornc's flags as keyword
// arguments, and the plan classes they return.
#pragma once

#include "no_none.hpp"  // first: before any caster of a record is used

#include <pybind11/pybind11.h>

#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/mlp.hpp"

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

void bind_planners(pybind11::module_& m);

}  // namespace vorn_python
