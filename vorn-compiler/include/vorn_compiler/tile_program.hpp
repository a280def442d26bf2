// Forwarding header of the old include path, kept for one release and removed
// after it: its declarations now live in
// vorn_compiler/lowering/tile_programs.hpp and vorn_ir/tile_program.hpp.
// Include them instead.
#pragma once

#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_ir/tile_program.hpp"
