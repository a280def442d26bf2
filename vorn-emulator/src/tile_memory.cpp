#include "vorn_emulator/tile_memory.hpp"

#include <cstring>
#include <new>

namespace vorn_emulator {

namespace {

std::uint8_t* zeroed(std::size_t bytes) {
  void* pointer = std::calloc(bytes, 1);
  if (pointer == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(pointer);
}

}  // namespace

TileMemory::TileMemory() : bytes_(zeroed(SRAM_BYTES)), written_(zeroed(SRAM_BYTES)) {}

std::optional<std::uint32_t> TileMemory::first_unwritten(std::uint32_t address, std::uint32_t size) const noexcept {
  const void* hole = std::memchr(written(address), 0, size);
  if (hole == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hole) - written_.get());
}

void TileMemory::mark_written(std::uint32_t address, std::uint32_t size) noexcept {
  std::memset(written(address), 1, size);
}

}  // namespace vorn_emulator
