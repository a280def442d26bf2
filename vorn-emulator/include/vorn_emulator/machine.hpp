// The emulated board: one SRAM per tile (allocated the first time the tile
// is touched) driven by the per-tile programs of Schedule::lower_tile_programs
// phase by phase in lockstep. An exchange step moves words exactly as the
// fabric would, by decoding every tile's instruction words of the epoch; a
// compute step runs the named kernel at the command's resolved addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorn_emulator/error.hpp"
#include "vorn_emulator/kernels.hpp"
#include "vorn_emulator/tile_memory.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_ir/schedule_records.hpp"
#include "vorn_ir/tile_program.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_emulator {

// What a run did.
struct MachineCounts {
  std::uint64_t tiles_touched = 0;    // tiles whose SRAM was allocated
  std::uint64_t kernels_run = 0;      // compute steps executed
  std::uint64_t words_moved = 0;      // 32-bit words that receives took
  std::uint64_t exchange_epochs = 0;  // exchange epochs executed
  bool operator==(const MachineCounts&) const = default;
};

class Machine {
 public:
  // A board of `tile_count` logical tiles mapped to physical ids by
  // `topology`, which must know every one of them.
  [[nodiscard]] static Result<Machine> create(vorn_exchange::Topology topology, std::uint16_t tile_count);

  // Loads bytes into a tile's SRAM (an operand block) and marks them written.
  [[nodiscard]] Result<void> write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);

  // Bytes of a tile's SRAM; every one of them must have been written.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read(std::uint16_t tile, std::uint32_t address,
                                                       std::uint32_t size) const;

  // Runs the programs, one per tile (program i for tile i), phase by phase.
  // `allocations` are those of the schedule the programs were lowered from:
  // every byte a kernel writes must lie inside an allocation of its command's
  // output tensor on its tile that is live in the command's phase. The first
  // fault ends the run with an error naming its phase and tile, and the kernel
  // for a compute step (with the address, for a write outside the
  // allocations).
  [[nodiscard]] Result<void> run(std::span<const vorn_compiler::LoweredTileProgram> programs,
                                 std::span<const vorn_compiler::Allocation> allocations);

  [[nodiscard]] const MachineCounts& counts() const noexcept { return counts_; }
  [[nodiscard]] std::uint16_t tile_count() const noexcept { return static_cast<std::uint16_t>(tiles_.size()); }

  // The tile's SRAM, allocated on first use.
  [[nodiscard]] TileMemory& memory(std::uint16_t tile);

 private:
  Machine(vorn_exchange::Topology topology, std::uint16_t tile_count, std::vector<std::int32_t> logical_of_physical);

  [[nodiscard]] Result<void> run_exchange(std::uint64_t phase, std::uint64_t epoch,
                                          std::span<const std::vector<std::uint32_t>* const> rows);
  [[nodiscard]] Result<void> run_compute(std::uint16_t tile, const vorn_compiler::LoweredComputeCommand& command,
                                         std::span<const ByteRange> writable);

  vorn_exchange::Topology topology_;
  std::vector<std::int32_t> logical_of_physical_;  // -1 where no tile has that physical id
  std::vector<std::unique_ptr<TileMemory>> tiles_;
  MachineCounts counts_;
};

}  // namespace vorn_emulator

template <>
struct fmt::formatter<vorn_emulator::MachineCounts> : vorn_support::DebugFormatter {
  auto format(const vorn_emulator::MachineCounts& c, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "MachineCounts {{ tiles_touched: {}, kernels_run: {}, words_moved: {}, exchange_epochs: {} }}",
        c.tiles_touched, c.kernels_run, c.words_moved, c.exchange_epochs);
  }
};
