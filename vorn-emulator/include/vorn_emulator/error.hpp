// EmulatorError: the emulator's single error type. It names where the
// machine stopped (phase, tile, kernel) whenever the fault has such a place,
// so that a broken plan points at the step that broke.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vorn_support/debug.hpp"

namespace vorn_emulator {

struct EmulatorError {
  std::optional<std::uint64_t> phase;
  std::optional<std::uint16_t> tile;  // logical tile
  std::string kernel;                 // empty outside compute steps
  std::string detail;

  bool operator==(const EmulatorError&) const = default;

  // "phase 3, tile 5, kernel copy_u64: <detail>", leaving out the parts
  // that are not known.
  [[nodiscard]] std::string message() const;
};

template <typename T>
using Result = std::expected<T, EmulatorError>;

[[nodiscard]] inline std::unexpected<EmulatorError> emulator_error(std::string detail) {
  return std::unexpected(EmulatorError{std::nullopt, std::nullopt, {}, std::move(detail)});
}

}  // namespace vorn_emulator

template <>
struct fmt::formatter<vorn_emulator::EmulatorError> : vorn_support::DebugFormatter {
  auto format(const vorn_emulator::EmulatorError& error, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "EmulatorError({:?})", error.message());
  }
};
