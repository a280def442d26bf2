// The Python planners (plan_gemm, plan_mlp, plan_attention, compile_encoder),
// row-block tuning and the encoder reference, with vornc's flags as keyword
// arguments, and the plan classes they return.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn_python {

void bind_planners(pybind11::module_& m);

}  // namespace vorn_python
