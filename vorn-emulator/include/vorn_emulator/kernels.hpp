// The emulator's kernels: what every kernel a plan names does to its tile's
// SRAM, at the command's resolved addresses (docs/kernels.md describes the
// element layouts, the inputs, the arguments and the order of every sum).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vorn_emulator/tile_memory.hpp"
#include "vorn_ir/tile_program.hpp"

namespace vorn_emulator {

// Whether the emulator has a kernel of this name.
[[nodiscard]] bool is_known_kernel(std::string_view operation) noexcept;

// Runs the kernel `command.specialization.operation` on `memory`. Every byte
// it reads must lie inside the SRAM and have been written; the bytes it
// writes are marked written. An error says what was wrong (the caller adds
// phase, tile and kernel); on error the output may be partly written.
[[nodiscard]] std::expected<void, std::string> run_kernel(TileMemory& memory,
                                                          const vorn_compiler::LoweredComputeCommand& command);

}  // namespace vorn_emulator
