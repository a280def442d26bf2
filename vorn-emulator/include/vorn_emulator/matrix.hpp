// Matrices as the emulator's runs take and give them: row-major floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn_support/debug.hpp"

namespace vorn_emulator {

// A row-major matrix of floats: element (r, c) at r * columns + c.
struct Matrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<float> values;

  bool operator==(const Matrix&) const = default;

  [[nodiscard]] static Matrix zeros(std::uint32_t rows, std::uint32_t columns) {
    return {rows, columns, std::vector<float>(std::size_t{rows} * columns)};
  }
  [[nodiscard]] float at(std::uint32_t row, std::uint32_t column) const {
    return values[std::size_t{row} * columns + column];
  }
  [[nodiscard]] float& at(std::uint32_t row, std::uint32_t column) {
    return values[std::size_t{row} * columns + column];
  }
};

}  // namespace vorn_emulator

template <>
struct fmt::formatter<vorn_emulator::Matrix> : vorn_support::DebugFormatter {
  auto format(const vorn_emulator::Matrix& m, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Matrix {{ rows: {}, columns: {}, values: {} }}", m.rows, m.columns, m.values);
  }
};
