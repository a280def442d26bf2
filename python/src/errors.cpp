#include "errors.hpp"

#include <exception>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "output.hpp"

namespace vorn_python {

namespace {

constexpr const char* COMPILE_ERROR_DOC =
    "An error the vorn library returned. Its message is the error's debug form, as vornc prints it after\n"
    "'error: ' (e.g. Graph(\"invalid encoder dimensions\") or Exchange(Count(0))).\n"
    "\n"
    "Attributes:\n"
    "    kind: 'Graph' (malformed input or options), 'Memory' (an allocation or address lookup failed) or\n"
    "        'Exchange' (an error of the exchange-encoding library).\n"
    "    detail: the message, or for 'Exchange' the exchange error's own debug form (e.g. Count(0)).";

}  // namespace

void bind_errors(py::module_& m) {
  py::object type = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("vorn.CompileError", COMPILE_ERROR_DOC, PyExc_ValueError, nullptr));
  if (!type) throw py::error_already_set();
  m.attr("CompileError") = type;

  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const vornc::OutputError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });
}

void raise_compile_error(const vorn_compiler::CompileError& error) {
  using E = vorn_compiler::CompileError;
  std::string kind;
  std::string detail;
  if (const auto* graph = std::get_if<E::Graph>(&error.value)) {
    kind = "Graph";
    detail = graph->message;
  } else if (const auto* memory = std::get_if<E::Memory>(&error.value)) {
    kind = "Memory";
    detail = memory->message;
  } else {
    kind = "Exchange";
    detail = fmt::format("{}", std::get<E::Exchange>(error.value).error);
  }
  const py::object type = py::module_::import("vorn").attr("CompileError");
  py::object instance = type(fmt::format("{}", error));
  instance.attr("kind") = kind;
  instance.attr("detail") = detail;
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

}  // namespace vorn_python
