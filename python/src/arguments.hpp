// Python integers as the unsigned fields they fill, with vornc's wording
// when they do not fit.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn_python {

namespace py = pybind11;

// The Python integer `value` of argument `name` as T, or ValueError when it
// does not fit ("tiles: 70000 does not fit 16 bits (at most 65535)", as vornc
// words it for --tiles).
template <std::unsigned_integral T>
T number(std::string_view name, const py::int_& value) {
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (wide == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && wide < 0)) {
    throw py::value_error(fmt::format("{}: {} is negative", name, std::string(py::repr(value))));
  }
  constexpr auto most = std::numeric_limits<T>::max();
  if (overflow > 0 || static_cast<unsigned long long>(wide) > most) {
    throw py::value_error(fmt::format("{}: {} does not fit {} bits (at most {})", name, std::string(py::repr(value)),
                                      std::numeric_limits<T>::digits, most));
  }
  return static_cast<T>(wide);
}

}  // namespace vorn_python
