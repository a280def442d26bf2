// The Python Schedule class: its lists as views, lowering and JSON.
#pragma once

#include "casters.hpp"  // first: before any caster of a record or an integer is used

#include <pybind11/pybind11.h>

#include "views.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_compiler/tile_program.hpp"

namespace vorn_python {

void bind_schedule(py::module_& m);

// Lowerings for the tarsk board, without the GIL; CompileError on failure.
[[nodiscard]] ListView<vorn_compiler::LoweredExchangePhase> lower_exchanges(const vorn_compiler::Schedule& schedule);
[[nodiscard]] ListView<vorn_compiler::LoweredTileProgram> lower_tile_programs(const vorn_compiler::Schedule& schedule);

}  // namespace vorn_python
