// vorn.run_gemm, run_mlp and run_attention: a plan's per-tile programs run on
// the emulated board, with numpy arrays as operands and result.
#pragma once

#include "no_none.hpp"  // first: before any caster of a record is used

#include <pybind11/pybind11.h>

namespace vorn_python {

void bind_run(pybind11::module_& m);

}  // namespace vorn_python
