// vorn.import_onnx: a transformer encoder stack exported from PyTorch, read
// by vorn-onnx and planned, ready for vorn.run_transformer.
#pragma once

#include "casters.hpp"  // first: before any caster of a record or an integer is used

#include <pybind11/pybind11.h>

namespace vorn_python {

// Adds vorn.ModelImportError (a ValueError) and vorn.import_onnx to `m`.
void bind_onnx(pybind11::module_& m);

}  // namespace vorn_python
