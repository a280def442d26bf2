/*
 * Binds vorn.import_onnx and the vorn.ModelImportError type it raises. A call first refuses any
 * keyword that is not path, sequence or a planning option, before the model is read. It then turns
 * the optional sequence into a 16-bit length and reads the file with the GIL released. A failed
 * read becomes a ModelImportError carrying the error's kind, file, reason and unsupported nodes.
 * On success the caller's planning keywords are laid over the configuration the model gave, and
 * the result is planned. raise_import_error finds the exception type through the vorn module, so
 * bind_onnx has to have set that attribute first.
 */
#include "onnx.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors.hpp"
#include "options.hpp"
#include "planners.hpp"
#include "run.hpp"
#include "vorn_onnx/import.hpp"

namespace vorn_python {

namespace py = pybind11;

namespace {

// Docstring for the exception type, handed to PyErr_NewExceptionWithDoc in bind_onnx, so it has to
// describe the attributes raise_import_error sets.
constexpr const char* MODEL_IMPORT_ERROR_DOC =
    "A model that vorn.import_onnx cannot read (a ValueError).\n\n"
    "Attributes:\n"
    "    kind: 'unreadable', 'not-onnx', 'truncated', 'opset', 'dynamic-shape', 'malformed' or 'unsupported'.\n"
    "    file: the model's path.\n"
    "    reason: one line, without the file.\n"
    "    nodes: for 'unsupported', every node not understood, in graph order: dicts of name, op_type,\n"
    "        attributes, input_shapes and expected (the pattern expected where the node stands).";

// Builds an instance of the registered type with the full message as its one argument, then sets
// the attributes on it. PyErr_SetObject makes that instance the pending Python error, and throwing
// error_already_set lets pybind11 pass it on unchanged. Each unsupported node becomes one dict, in
// the order error.nodes holds them.
[[noreturn]] void raise_import_error(const vorn_onnx::ImportError& error) {
  // Fetched through the imported vorn module, so the raised type is the one bind_onnx put there.
  const py::object type = py::module_::import("vorn").attr("ModelImportError");
  py::object instance = type(error.message());
  instance.attr("kind") = std::string(vorn_onnx::kind_name(error.kind));
  instance.attr("file") = error.file;
  instance.attr("reason") = error.reason;
  py::list nodes;
  for (const vorn_onnx::UnsupportedNode& node : error.nodes) {
    py::dict entry;
    entry["name"] = node.name;
    entry["op_type"] = node.op_type;
    entry["attributes"] = node.attributes;
    entry["input_shapes"] = node.input_shapes;
    entry["expected"] = node.expected;
    nodes.append(entry);
  }
  instance.attr("nodes") = nodes;
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

// TypeError for a keyword of `keywords` that import_onnx does not take.
void check_planning_keywords(const py::kwargs& keywords) {
  // path and sequence lead the list so that a refusal's "it takes ..." names them as well as the
  // planning keywords.
  std::vector<std::string> known{"path", "sequence"};
  // Only options that is_planning_option admits are accepted here; the configuration's other
  // options come from the model.
  vorn_support::options_of<vorn_compiler::TransformerConfig>.each([&](const auto& option) {
    if (vorn_onnx::is_planning_option(option.name)) known.push_back(option.keyword());
  });
  refuse_unknown_keywords("import_onnx", keywords, known);
}

// The planning keywords `keywords` gives, set in `config`.
void read_planning(const py::kwargs& keywords, vorn_compiler::TransformerConfig& config) {
  vorn_support::options_of<vorn_compiler::TransformerConfig>.each([&](const auto& option) {
    const std::string name = option.keyword();
    // A planning keyword that is left out keeps the value the import gave.
    if (vorn_onnx::is_planning_option(option.name) && keywords.contains(name)) {
      read_option(option, name, keywords[py::str(name)], config);
    }
  });
}

py::tuple import_onnx(const std::filesystem::path& path, const py::object& sequence, const py::kwargs& keywords) {
  // A misspelt keyword is named before the model is read.
  check_planning_keywords(keywords);
  // Stays empty when sequence is None, so the model's own length stands.
  std::optional<std::uint16_t> length;
  if (!sequence.is_none()) {
    const auto integer = integer_of(sequence);
    if (!integer) throw py::type_error(fmt::format("sequence: {} is not an integer", std::string(py::repr(sequence))));
    // number raises ValueError for an integer outside uint16_t's range.
    length = number<std::uint16_t>("sequence", *integer);
  }
  // The lambda touches only path and length, no Python objects, so the read can run without the
  // GIL.
  auto imported = without_gil([&] { return vorn_onnx::import_onnx_file(path, length); });
  if (!imported) raise_import_error(imported.error());
  // Applied after the import so the caller's planning keywords override the config; they were
  // already checked for spelling at the start.
  read_planning(keywords, imported->config);
  auto plan = plan_transformer(imported->config);
  return py::make_tuple(plan, weights_list(imported->weights, imported->config));
}

}  // namespace

void bind_onnx(py::module_& m) {
  // reinterpret_steal takes ownership of the new reference; a null result means Python already has
  // an error pending, which the next line raises.
  py::object type = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("vorn.ModelImportError", MODEL_IMPORT_ERROR_DOC, PyExc_ValueError, nullptr));
  if (!type) throw py::error_already_set();
  m.attr("ModelImportError") = type;

  m.def(
      "import_onnx", &import_onnx, py::arg("path"), py::arg("sequence") = py::none(),
      R"(import_onnx(path, sequence=None, *, tiles=1472, data_base=0xa0000, data_limit=0xe8000, row_block=0, stream_weights=False) -> tuple[TransformerPlan, list[dict]]

Reads an ONNX model of a transformer encoder stack exported from PyTorch
(torch.nn.TransformerEncoder or TransformerEncoderLayer, batch 1, opsets 13
to 17; docs/onnx.md lists what is read) and plans it (vornc import).

path: the .onnx file.
sequence: the sequence length, for a model whose length is symbolic (a
    model with a static length must agree with it when it is given).
tiles, data_base, data_limit, row_block, stream_weights: plan_transformer's
    planning keywords; the model gives the shape and the layers' options.

Returns (plan, weights): the TransformerPlan and the model's weights as
vorn.run_transformer takes them (one dict of float32 arrays per layer), so
vorn.run_transformer(plan, x, weights) runs the model on the emulated board
on x (sequence x hidden, the model's input without its batch axis). Raises
vorn.ModelImportError for a model it cannot read (every node not understood
is listed), vorn.CompileError when the planner refuses the stack.)");
}

}  // namespace vorn_python
