// The emulator's kernels: what every kernel a plan names does to its tile's
// SRAM, at the command's resolved addresses (docs/kernels.md describes the
// element layouts, the inputs, the arguments and the order of every sum).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vorn_emulator/tile_memory.hpp"
#include "vorn_ir/tile_program.hpp"

namespace vorn_emulator {

// Whether the emulator has a kernel of this name.
[[nodiscard]] bool is_known_kernel(std::string_view operation) noexcept;

// A byte range [begin, end) of a tile's SRAM.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Runs the kernel `command.specialization.operation` on `memory`. Every byte
// it reads must lie inside the SRAM and have been written; every byte it
// writes must lie inside `writable` (in any order: the machine gives the
// allocations of the command's output tensor on its tile that are live in the
// command's phase), and is marked written. An error says what was wrong and,
// for a write outside `writable`, where (the caller adds phase, tile and
// kernel); a kernel checks all it reads and writes first, so on error nothing
// is written.
[[nodiscard]] std::expected<void, std::string> run_kernel(TileMemory& memory,
                                                          const vorn_compiler::LoweredComputeCommand& command,
                                                          std::span<const ByteRange> writable);

// The same without the allocation check, for a kernel run on its own: its
// writes need only lie inside the SRAM.
[[nodiscard]] std::expected<void, std::string> run_kernel(TileMemory& memory,
                                                          const vorn_compiler::LoweredComputeCommand& command);

}  // namespace vorn_emulator
