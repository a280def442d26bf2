// How the library's errors (compiler and emulator) reach Python.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "vorn_compiler/error.hpp"
#include "vorn_emulator/error.hpp"

namespace vorn_python {

namespace py = pybind11;

// Creates vorn.CompileError (a ValueError) and vorn.EmulatorError (a
// CompileError) in `m`.
void bind_errors(py::module_& m);

// Raises vorn.CompileError for `error`: its message is the debug form
// (`Graph("invalid encoder dimensions")`), `kind` is 'Graph', 'Memory' or
// 'Exchange' and `detail` the message, or the exchange error's debug form.
// Needs the GIL.
[[noreturn]] void raise_compile_error(const vorn_compiler::CompileError& error);

// Raises vorn.EmulatorError for `error`: its message is the debug form
// (`EmulatorError("phase 3, tile 5, kernel copy_u64: ...")`), `kind` is
// 'Emulator', `detail` the bare description and `phase`, `tile`, `kernel`
// where the machine stopped (None when unknown). Needs the GIL.
[[noreturn]] void raise_emulator_error(const vorn_emulator::EmulatorError& error);

// The value of `result`, or vorn.CompileError. Needs the GIL.
template <typename T>
T unwrap(vorn_compiler::Result<T>&& result) {
  if (result) return std::move(*result);
  raise_compile_error(result.error());
}

// The value of `result`, or vorn.EmulatorError. Needs the GIL.
template <typename T>
T unwrap(vorn_emulator::Result<T>&& result) {
  if (result) return std::move(*result);
  raise_emulator_error(result.error());
}

// Runs `work` (a library call that touches no Python object) without the
// GIL, so other Python threads run meanwhile.
template <typename Work>
auto without_gil(Work work) {
  py::gil_scoped_release release;
  return work();
}

}  // namespace vorn_python
