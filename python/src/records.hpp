// The Python classes of the compiler's records: schedules and their parts,
// lowered exchanges and per-tile programs, block and task placements.
#pragma once

#include "casters.hpp"  // first: before any caster of a record or an integer is used

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "views.hpp"
#include "vorn_json/json.hpp"
#include "vorn_support/output.hpp"

namespace vorn_python {

namespace py = pybind11;

void bind_records(py::module_& m);

// Writes a JSON document without the GIL: to `file` atomically (returning
// nothing; OSError when it cannot), or into a text that is returned. A
// pending signal is looked at as the bytes go out: Ctrl-C stops the writing,
// leaves no file behind and raises KeyboardInterrupt.
std::optional<std::string> emit_json(const std::optional<std::filesystem::path>& file,
                                     const std::function<void(vorn_support::Output&)>& write);

// What `read` (one of vorn_json's readers) makes of the JSON document `text`,
// read without the GIL; ValueError naming what is wrong.
template <typename Read>
auto read_json(std::string_view text, Read read) {
  auto value = without_gil([&] { return read(text); });
  if (!value) throw py::value_error(value.error().message);
  return std::move(*value);
}

// A lowered list's JSON, as vornc writes it.
template <typename T>
std::optional<std::string> list_json(const ListView<T>& list, const std::optional<std::filesystem::path>& file) {
  return emit_json(file, [&](vorn_support::Output& out) {
    if constexpr (std::is_same_v<T, vorn_compiler::LoweredExchangePhase>) {
      vorn_json::write_exchanges(out, *list.items);
    } else {
      vorn_json::write_tile_programs(out, *list.items);
    }
  });
}

}  // namespace vorn_python
