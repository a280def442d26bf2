// vorn.verify: the exchange verifier's verdict on a schedule's lowered
// exchanges, as an object, with the report `vornc verify` prints.
#pragma once

#include "casters.hpp"  // first: before any caster of a record or an integer is used

#include <pybind11/pybind11.h>

namespace vorn_python {

void bind_verify(pybind11::module_& m);

}  // namespace vorn_python
