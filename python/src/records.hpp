// The Python classes of the compiler's records: schedules and their parts,
// lowered exchanges and per-tile programs, block and task placements.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "json_records.hpp"
#include "output.hpp"
#include "views.hpp"

namespace vorn_python {

namespace py = pybind11;

void bind_records(py::module_& m);

// Writes a JSON document without the GIL: to `file` atomically (returning
// nothing), or into a text that is returned.
std::optional<std::string> emit_json(const std::optional<std::filesystem::path>& file,
                                     const std::function<void(vornc::Output&)>& write);

// What `read` (one of vornc's strict readers) makes of the JSON document
// `text`, read without the GIL; ValueError naming what is wrong.
template <typename Read>
auto read_json(std::string_view text, Read read) {
  auto value = without_gil([&]() -> decltype(read(std::declval<const vornc::Json&>())) {
    const auto document = vornc::parse_json(text);
    if (!document) return std::unexpected(document.error());
    return read(*document);
  });
  if (!value) throw py::value_error(value.error());
  return std::move(*value);
}

// A lowered list's JSON, as vornc writes it.
template <typename T>
std::optional<std::string> list_json(const ListView<T>& list, const std::optional<std::filesystem::path>& file) {
  return emit_json(file, [&](vornc::Output& out) { vornc::write_list(out, *list.items); });
}

}  // namespace vorn_python
