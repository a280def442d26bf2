#include "vorn_exchange/words.hpp"

#include <cstdlib>

#include "word_fields.hpp"

namespace vorn_exchange {

namespace {

using namespace word_fields;

// Raw column (bits 5..2) of a physical tile id.
constexpr std::int32_t raw_column(std::uint32_t tile) noexcept { return static_cast<std::int32_t>((tile >> 2) & 0xFu); }
// Physical row (bits 10..6).
constexpr std::int32_t physical_row(std::uint32_t tile) noexcept {
  return static_cast<std::int32_t>((tile >> 6) & 0x1Fu);
}
// Maps raw columns 8..15 onto 7..0: columns counted from the chip's centre.
constexpr std::int32_t fold(std::int32_t column) noexcept { return column <= 7 ? column : column ^ 15; }
// Distance of a raw column's edge from the centre, in cycles.
constexpr std::int32_t edge(std::int32_t raw) noexcept { return raw <= 7 ? 4 * raw : (4 * raw) ^ 60; }

}  // namespace

std::uint32_t delay(std::uint32_t cycles) noexcept { return DELAY_OPCODE | (cycles & DELAY_FIELD_MAX); }

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return PIC_OPCODE | ((a & PIC_FIELD_MAX) << 19) | ((b & 1u) << 18) | (c & 0x3FFFFu);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return XPIC_OPCODE | ((a & XPIC_FIELD_MAX) << 14) | ((b & 1u) << 13) | (c & 0x1FFFu);
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) noexcept {
  if (count_minus_one > 63 || direction > 7 || base_word > SEND_BASE_FIELD_MAX) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return SEND_OPCODE | (count_minus_one << 21) | (base_word << SEND_BASE_SHIFT) | direction;
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) noexcept {
  return SEND_OFF_OPCODE | ((count_minus_one & 0x3Fu) << 21) | (((count_minus_one >> 6) & 0x3Fu) << 14) |
         ((base_word & 0x7FFu) << 3) | (direction & 7u);
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) noexcept {
  if (count < 1 || count > MAX_TRANSFER_WORDS) return std::unexpected(ExchangeError::count(count));
  return {};
}

std::uint32_t instruction_advance(std::uint32_t w) noexcept { return advance_of(w); }

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) noexcept {
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t immediate = advance - 1;
  const std::uint32_t w = instruction;
  if (is_delay(w)) {
    if (immediate > DELAY_FIELD_MAX) return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    instruction = (w & DELAY_MASK) | immediate;
  } else if (is_pic(w)) {
    if (immediate > PIC_FIELD_MAX) return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
    instruction = (w & 0xFC07FFFFu) | (immediate << 19);
  } else if (is_xpic(w)) {
    if (immediate > XPIC_FIELD_MAX) return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
    instruction = (w & 0xFC003FFFu) | (immediate << 14);
  } else {
    return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
  }
  return {};
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_column = fold(source_raw);
  const std::int32_t destination_column = fold(destination_raw);
  const std::int32_t source_mux = source_column + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1u));
  const std::int32_t base = 6 * (destination_column - source_mux);
  const std::int32_t destination_lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) return base + (destination_half == destination_lane ? 1 : 5);
  return base + (destination_half == static_cast<std::int32_t>(destination & 1u) ? 2 : 4);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_low = static_cast<std::int32_t>((source >> 2) & 7u);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20u) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = 2 * (physical_row(source) - physical_row(destination));
  return crossing + edge(source_raw) + turn - edge(destination_raw) + group_delta + std::abs(displacement) - 34;
}

}  // namespace vorn_exchange
