// The `vorn` Python module: vornc's planners, lowering, JSON export,
// verification and emulated runs as Python functions and read-only objects.
#include <pybind11/pybind11.h>

#include "errors.hpp"
#include "planners.hpp"
#include "records.hpp"
#include "run.hpp"
#include "schedule.hpp"
#include "verify.hpp"
#ifdef VORN_HAVE_ONNX
#include "onnx.hpp"
#endif

PYBIND11_MODULE(vorn, m) {
  // This text is the module's help; its examples use the same flag names and defaults as vornc.
  m.doc() = R"(Plan, lower and export workloads for the VORN21 tarsk board.

The planners take vornc's flags as keyword arguments, with the same names
(dashes become underscores) and defaults:

    plan = vorn.plan_gemm(rows=256, inner=256, columns=256)
    len(plan.schedule.phases)             # a view: nothing is copied
    programs = plan.lower_tile_programs()
    plan.schedule.to_json()               # the bytes of vornc gemm --emit schedule

vorn.verify(plan) proves the lowered exchanges cycle by cycle (vornc verify),
and vorn.run_gemm(plan, left, right), run_mlp, run_attention and
run_transformer run the plan's per-tile programs on the emulated board with
numpy arrays (vornc run). A transformer stack (plan_transformer) runs with
the weights deterministic_weights(plan) gives, or any of the same form, and
equals transformer_reference(plan, input, weights) bit for bit.
vorn.import_onnx(path) reads a stack exported from PyTorch as ONNX and returns
its plan and weights, ready for run_transformer.

Errors of the library raise vorn.CompileError (a ValueError) whose message is
the error's debug form (vorn.EmulatorError, a CompileError, for the emulator);
arguments that do not fit their field raise ValueError.)";
  // VORN_VERSION must be defined as a macro when this file is compiled.
  m.attr("__version__") = VORN_VERSION;
  // The error types are bound first, so they are on the module before any other binding is added.
  vorn_python::bind_errors(m);
  vorn_python::bind_records(m);
  vorn_python::bind_schedule(m);
  vorn_python::bind_planners(m);
  vorn_python::bind_verify(m);
  vorn_python::bind_run(m);
#ifdef VORN_HAVE_ONNX
  // import_onnx exists only in builds that define VORN_HAVE_ONNX, even though the module docstring
  // always mentions it.
  vorn_python::bind_onnx(m);
#endif
}
