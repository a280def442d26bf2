// One tile's SRAM as the emulator keeps it: the bytes at addresses
// 0 .. SRAM_BYTES - 1 and, beside them, which bytes something has written
// (an operand load, a receive or a kernel), so that reading bytes nothing
// wrote is caught instead of silently using zeros.
#pragma once

#include <cstdint>
#include <optional>

#include "vorn_package/memory_map.hpp"

namespace vorn_emulator {

inline constexpr std::uint32_t SRAM_BYTES = vorn_package::VORN21_SRAM_LIMIT;

class TileMemory {
 public:
  // Zeroed storage mapped from the system, so that only the pages a plan
  // touches are ever committed.
  TileMemory();
  ~TileMemory();
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  // Whether [address, address + size) lies inside the SRAM.
  [[nodiscard]] static bool contains(std::uint64_t address, std::uint64_t size) noexcept {
    return address <= SRAM_BYTES && size <= SRAM_BYTES - address;
  }

  // Raw access; callers check `contains` first.
  [[nodiscard]] std::uint8_t* bytes(std::uint32_t address) noexcept { return storage_ + address; }
  [[nodiscard]] const std::uint8_t* bytes(std::uint32_t address) const noexcept { return storage_ + address; }
  [[nodiscard]] std::uint8_t* written(std::uint32_t address) noexcept { return storage_ + SRAM_BYTES + address; }
  [[nodiscard]] const std::uint8_t* written(std::uint32_t address) const noexcept {
    return storage_ + SRAM_BYTES + address;
  }

  // The first address of the range that nothing wrote, if any.
  [[nodiscard]] std::optional<std::uint32_t> first_unwritten(std::uint32_t address, std::uint32_t size) const noexcept;

  void mark_written(std::uint32_t address, std::uint32_t size) noexcept;

 private:
  // The SRAM's bytes, then one flag byte per SRAM byte: 1 once written.
  std::uint8_t* storage_;
};

}  // namespace vorn_emulator
