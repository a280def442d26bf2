/*
 * Renders an emulator error as text: whichever of phase, tile and kernel are set, joined by
 * commas, then a colon and the detail.
 */
#include "vorn_emulator/error.hpp"

namespace vorn_emulator {

std::string EmulatorError::message() const {
  std::string text;
  const auto part = [&](const std::string& piece) {
    if (!text.empty()) text += ", ";
    text += piece;
  };
  if (phase) part(fmt::format("phase {}", *phase));
  if (tile) part(fmt::format("tile {}", *tile));
  if (!kernel.empty()) part(fmt::format("kernel {}", kernel));
  // With none of the three set, the message is the detail alone.
  return text.empty() ? detail : text + ": " + detail;
}

}  // namespace vorn_emulator
