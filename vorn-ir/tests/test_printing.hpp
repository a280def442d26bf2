// GoogleTest printers that show the debug forms of the records.
#pragma once

#include <ostream>

#include "vorn_ir/error.hpp"
#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_ir/text_map.hpp"
#include "vorn_ir/tile_program.hpp"

namespace vorn_compiler {

// GoogleTest finds these overloads by argument-dependent lookup in vorn_compiler, so failed
// expectations show each value's debug form rather than its raw bytes.
inline void PrintTo(const CompileError& error, std::ostream* out) { *out << fmt::format("{}", error); }
inline void PrintTo(const LoweredExchangePhase& phase, std::ostream* out) { *out << fmt::format("{}", phase); }
inline void PrintTo(const LoweredTileProgram& program, std::ostream* out) { *out << fmt::format("{}", program); }
inline void PrintTo(const TextMap& map, std::ostream* out) { *out << fmt::format("{}", map); }

}  // namespace vorn_compiler
