// Finding a tile's resolved kernel command in a lowered program.
#pragma once

#include <cstdint>

#include "vorn_compiler/lowering/tile_programs.hpp"

namespace vorn_compiler {

// The first compute step of `program` in phase `phase`, or nullptr.
inline const LoweredComputeCommand* compute_step(const LoweredTileProgram& program, std::uint64_t phase) {
  for (const LoweredTileStep& step : program.steps) {
    if (const auto* compute = step.compute(); compute != nullptr && compute->command->phase == phase) {
      return &*compute->command;
    }
  }
  return nullptr;
}

}  // namespace vorn_compiler
