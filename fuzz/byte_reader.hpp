// ByteReader: decodes the fuzzer's input bytes into integers of every width,
// one field at a time. When the input runs out every further field reads as
// zero, so any byte string decodes into some configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace vorn_fuzz {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // The next sizeof(T) bytes, little-endian; missing bytes read as zero.
  template <typename T>
    requires std::is_unsigned_v<T>
  [[nodiscard]] T take() noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      const std::uint8_t byte = position_ < bytes_.size() ? bytes_[position_++] : std::uint8_t{0};
      value = static_cast<T>(value | static_cast<T>(T{byte} << (8 * i)));
    }
    return value;
  }

  // A value in [0, bound) (0 when bound is 0).
  template <typename T>
    requires std::is_unsigned_v<T>
  [[nodiscard]] T below(T bound) noexcept {
    const T value = take<T>();
    return bound == 0 ? T{0} : static_cast<T>(value % bound);
  }

  [[nodiscard]] bool flag() noexcept { return (take<std::uint8_t>() & 1U) != 0; }

  [[nodiscard]] bool empty() const noexcept { return position_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace vorn_fuzz
