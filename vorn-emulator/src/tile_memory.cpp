/*
 * Gives one tile an emulated memory: a single anonymous mapping twice SRAM_BYTES long, holding its
 * bytes and one written flag per byte. A byte's flag is set to 1 once it is written, so any byte
 * whose flag is still zero has never been written.
 */
#include "vorn_emulator/tile_memory.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace vorn_emulator {

namespace {

constexpr std::size_t storage_bytes = 2 * std::size_t{SRAM_BYTES};

// Fresh anonymous pages read as zero and cost nothing until written.
std::uint8_t* map_zeroed() {
  // Fresh anonymous pages are zero, so every flag starts out unwritten. A failed mapping is thrown
  // as std::bad_alloc.
  void* pointer = mmap(nullptr, storage_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pointer == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(pointer);
}

}  // namespace

TileMemory::TileMemory() : storage_(map_zeroed()) {}

TileMemory::~TileMemory() { munmap(storage_, storage_bytes); }

std::optional<std::uint32_t> TileMemory::first_unwritten(std::uint32_t address, std::uint32_t size) const noexcept {
  // Finds the first zero flag in [address, address + size). Its distance from written(0) is
  // returned as a tile address.
  const void* hole = std::memchr(written(address), 0, size);
  if (hole == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hole) - written(0));
}

void TileMemory::mark_written(std::uint32_t address, std::uint32_t size) noexcept {
  std::memset(written(address), 1, size);
}

}  // namespace vorn_emulator
