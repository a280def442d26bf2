// One tile's SRAM as the emulator keeps it: the bytes at addresses
// 0 .. SRAM_BYTES - 1 and, beside them, which bytes something has written
// (an operand load, a receive or a kernel), so that reading bytes nothing
// wrote is caught instead of silently using zeros.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "vorn_package/memory_map.hpp"

namespace vorn_emulator {

inline constexpr std::uint32_t SRAM_BYTES = vorn_package::VORN21_SRAM_LIMIT;

class TileMemory {
 public:
  // Zeroed storage; the pages are only committed once touched.
  TileMemory();

  // Whether [address, address + size) lies inside the SRAM.
  [[nodiscard]] static bool contains(std::uint64_t address, std::uint64_t size) noexcept {
    return address <= SRAM_BYTES && size <= SRAM_BYTES - address;
  }

  // Raw access; callers check `contains` first.
  [[nodiscard]] std::uint8_t* bytes(std::uint32_t address) noexcept { return bytes_.get() + address; }
  [[nodiscard]] const std::uint8_t* bytes(std::uint32_t address) const noexcept { return bytes_.get() + address; }
  [[nodiscard]] std::uint8_t* written(std::uint32_t address) noexcept { return written_.get() + address; }
  [[nodiscard]] const std::uint8_t* written(std::uint32_t address) const noexcept {
    return written_.get() + address;
  }

  // The first address of the range that nothing wrote, if any.
  [[nodiscard]] std::optional<std::uint32_t> first_unwritten(std::uint32_t address, std::uint32_t size) const noexcept;

  void mark_written(std::uint32_t address, std::uint32_t size) noexcept;

 private:
  struct Free {
    void operator()(std::uint8_t* pointer) const noexcept { std::free(pointer); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
  std::unique_ptr<std::uint8_t, Free> written_;  // one flag byte per SRAM byte
};

}  // namespace vorn_emulator
