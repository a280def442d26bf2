/*
 * Turns the library's compiler and emulator errors into Python exceptions of the `vorn` module.
 * bind_errors creates CompileError as a subclass of ValueError and EmulatorError as a subclass of
 * CompileError, then stores both on the module. The raisers find these types later by importing
 * `vorn`, so bind_errors must have run on that module first. Each raiser takes kind and detail
 * from the error and builds an instance whose message is the error's debug form. It sets the
 * attributes, makes the instance the pending Python error, then throws so pybind11 passes it on.
 */
#include "errors.hpp"

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vorn_python {

namespace {

constexpr const char* COMPILE_ERROR_DOC =
    "An error the vorn library returned. Its message is the error's debug form, as vornc prints it after\n"
    "'error: ' (e.g. Graph(\"invalid encoder dimensions\") or Exchange(Count(0))).\n"
    "\n"
    "Attributes:\n"
    "    kind: 'Graph' (malformed input or options), 'Memory' (an allocation or address lookup failed),\n"
    "        'Exchange' (an error of the exchange-encoding library) or 'Emulator' (an EmulatorError).\n"
    "    detail: the message, or for 'Exchange' the exchange error's own debug form (e.g. Count(0)).\n"
    "    field: for 'Graph', the configuration field the message is about, as the library spells it\n"
    "        (e.g. 'block_dimension' for \"block_dimension must be 64 for f32 ...\"); None otherwise.";

constexpr const char* EMULATOR_ERROR_DOC =
    "A run on the emulated board failed (run_gemm, run_mlp, run_attention): the plan did not lower or\n"
    "the machine faulted. A CompileError whose kind is 'Emulator'; its\n"
    "message is the debug form vornc prints (e.g. EmulatorError(\"phase 3, tile 5, kernel copy_u64: ...\")).\n"
    "\n"
    "Attributes:\n"
    "    kind: 'Emulator'.\n"
    "    detail: what went wrong, without the place.\n"
    "    phase, tile, kernel: where the machine stopped (schedule phase, logical tile, kernel operation);\n"
    "        None when the fault has no such place.";

// Raises vorn.<type>(message) with the attributes kind, detail and `more`.
[[noreturn]] void raise(const char* type_name, const std::string& message, const std::string& kind,
                        const std::string& detail, std::initializer_list<std::pair<const char*, py::object>> more) {
  // The type is looked up on the imported module at raise time, so the raise fails if `vorn`
  // cannot be imported or lacks `type_name`.
  const py::object type = py::module_::import("vorn").attr(type_name);
  py::object instance = type(message);
  instance.attr("kind") = kind;
  instance.attr("detail") = detail;
  for (const auto& [name, value] : more) instance.attr(name) = value;
  // Passing the instance itself, not a message, keeps the attributes set above on the exception
  // Python sees.
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

}  // namespace

void bind_errors(py::module_& m) {
  // PyErr_NewExceptionWithDoc returns a new reference, so it is stolen; it returns null with a
  // Python error set on failure.
  py::object type = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("vorn.CompileError", COMPILE_ERROR_DOC, PyExc_ValueError, nullptr));
  if (!type) throw py::error_already_set();
  m.attr("CompileError") = type;
  // Using CompileError as the base lets `except vorn.CompileError` also catch emulator failures.
  py::object emulator = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("vorn.EmulatorError", EMULATOR_ERROR_DOC, type.ptr(), nullptr));
  if (!emulator) throw py::error_already_set();
  m.attr("EmulatorError") = emulator;
}

void raise_compile_error(const vorn_compiler::CompileError& error) {
  using E = vorn_compiler::CompileError;
  std::string kind;
  std::string detail;
  py::object field = py::none();
  if (const auto* graph = std::get_if<E::Graph>(&error.value)) {
    kind = "Graph";
    detail = graph->message;
    // An empty field name becomes None rather than ''.
    if (!graph->field.empty()) field = py::cast(graph->field);
  } else if (const auto* memory = std::get_if<E::Memory>(&error.value)) {
    kind = "Memory";
    detail = memory->message;
  } else {
    kind = "Exchange";
    detail = fmt::format("{}", std::get<E::Exchange>(error.value).error);
  }
  raise("CompileError", fmt::format("{}", error), kind, detail, {{"field", field}});
}

void raise_emulator_error(const vorn_emulator::EmulatorError& error) {
  // An empty optional becomes None; otherwise the contained value is cast. An empty kernel name is
  // treated the same way.
  const auto optional = [](const auto& value) { return value ? py::cast(*value) : py::none(); };
  raise("EmulatorError", fmt::format("{}", error), "Emulator", error.detail,
        {{"phase", optional(error.phase)},
         {"tile", optional(error.tile)},
         {"kernel", error.kernel.empty() ? py::none() : py::cast(error.kernel)}});
}

}  // namespace vorn_python
