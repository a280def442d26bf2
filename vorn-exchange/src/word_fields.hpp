// The bit layout of exchange instruction words: opcodes, the masks that
// recognise each word family and the widths of their fields, and the fabric
// geometry the plans' delays derive from. Shared by the
// word encoders, the plans that patch words in place and the program builder.
#pragma once

#include <array>
#include <cstdint>

namespace vorn_exchange::word_fields {

inline constexpr std::uint32_t DELAY_MASK = 0xFFF80000u;
inline constexpr std::uint32_t DELAY_OPCODE = 0x40A00000u;
inline constexpr std::uint32_t SIX_BIT_MASK = 0xFC000000u;
inline constexpr std::uint32_t PIC_OPCODE = 0x60000000u;
inline constexpr std::uint32_t XPIC_OPCODE = 0x64000000u;
inline constexpr std::uint32_t FIVE_BIT_MASK = 0xF8000000u;
inline constexpr std::uint32_t SEND_OFF_OPCODE = 0x70000000u;
inline constexpr std::uint32_t SEND_OPCODE = 0x78000000u;

// Largest immediate of a delay word; the word waits one cycle more.
inline constexpr std::uint32_t DELAY_FIELD_MAX = 0x7FFFFu;
inline constexpr std::uint32_t PIC_FIELD_MAX = 0x7Fu;
inline constexpr std::uint32_t XPIC_FIELD_MAX = 0xFFFu;
// The 18-bit word address of a send, at bit 3.
inline constexpr std::uint32_t SEND_BASE_FIELD_MAX = 0x3FFFFu;
inline constexpr unsigned SEND_BASE_SHIFT = 3;

constexpr bool is_delay(std::uint32_t w) noexcept { return (w & DELAY_MASK) == DELAY_OPCODE; }
constexpr bool is_pic(std::uint32_t w) noexcept { return (w & SIX_BIT_MASK) == PIC_OPCODE; }
constexpr bool is_xpic(std::uint32_t w) noexcept { return (w & SIX_BIT_MASK) == XPIC_OPCODE; }
constexpr bool is_send(std::uint32_t w) noexcept { return (w & FIVE_BIT_MASK) == SEND_OPCODE; }

// The XPIC delay word of delay_xpic, inline for the loops that write one
// into every receiver row of a multicast.
constexpr std::uint32_t xpic_word(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return XPIC_OPCODE | ((a & XPIC_FIELD_MAX) << 14) | ((b & 1u) << 13) | (c & 0x1FFFu);
}

// The rule of instruction_advance, inline for the loops that apply it to
// every word of a program.
constexpr std::uint32_t advance_of(std::uint32_t w) noexcept {
  if (is_delay(w)) return (w & DELAY_FIELD_MAX) + 1;
  if (is_pic(w)) return ((w >> 19) & PIC_FIELD_MAX) + 1;
  if (is_xpic(w)) return ((w >> 14) & XPIC_FIELD_MAX) + 1;
  switch (w & FIVE_BIT_MASK) {
    case SEND_OFF_OPCODE: return (((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6)) + 1;
    case SEND_OPCODE: return ((w >> 21) & 0x3Fu) + 1;
    default: return 0;
  }
}

// Shortens a delay, PIC delay or XPIC delay word to `advance` cycles, which
// must lie between 1 and its current advance, keeping its other fields (as
// set_instruction_advance does); false, with the word unchanged, for a word
// of another family.
constexpr bool shorten_delay(std::uint32_t& w, std::uint32_t advance) noexcept {
  const std::uint32_t immediate = advance - 1;
  if (is_delay(w)) {
    w = (w & DELAY_MASK) | immediate;
  } else if (is_pic(w)) {
    w = (w & 0xFC07FFFFu) | (immediate << 19);
  } else if (is_xpic(w)) {
    w = (w & 0xFC003FFFu) | (immediate << 14);
  } else {
    return false;
  }
  return true;
}

// The fabric geometry behind route_displacement and time_to_mux, inline for
// the loops that apply it to every receiver of a multicast.
namespace geometry {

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

}  // namespace geometry

constexpr std::int32_t fabric_route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  using namespace geometry;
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

constexpr std::int32_t fabric_time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  using namespace geometry;
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_low = static_cast<std::int32_t>((source >> 2) & 7u);
  const std::int32_t displacement = fabric_route_displacement(source, destination);
  const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20u) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = 2 * (physical_row(source) - physical_row(destination));
  const std::int32_t distance = displacement < 0 ? -displacement : displacement;
  return crossing + edge(source_raw) + turn - edge(destination_raw) + group_delta + distance - 34;
}

// fabric_time_to_mux from one source to many destinations (MuxTimes). The
// terms that depend on the destination alone come from a table made at
// compile time, which leaves a few operations per destination.
namespace mux_terms {

// Physical ids 0..MAX_PHYSICAL_ID: the fabric's 11-bit position field.
inline constexpr std::uint32_t POSITIONS = 0x800;

// A destination's own terms: its part of the crossing, edge and row delta;
// its column position for the route displacement; its region.
struct Destination {
  std::int16_t offset = 0;
  std::int16_t position = 0;
  std::uint8_t region = 0;
};

constexpr Destination destination_terms(std::uint32_t destination) noexcept {
  using namespace geometry;
  const std::int32_t raw = raw_column(destination);
  const std::int32_t lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t half = raw >> 3;
  const std::int32_t lane_step =
      lane <= 1 ? (half == lane ? 1 : 5) : (half == static_cast<std::int32_t>(destination & 1u) ? 2 : 4);
  return Destination{static_cast<std::int16_t>(-raw - edge(raw) - 2 * physical_row(destination)),
                     static_cast<std::int16_t>(6 * fold(raw) + lane_step),
                     static_cast<std::uint8_t>((destination >> 5) & 1u)};
}

inline constexpr std::array<Destination, POSITIONS> DESTINATIONS = [] {
  std::array<Destination, POSITIONS> table{};
  for (std::uint32_t d = 0; d < POSITIONS; ++d) table[d] = destination_terms(d);
  return table;
}();

}  // namespace mux_terms

class MuxTimes {
 public:
  explicit constexpr MuxTimes(std::uint32_t source) noexcept {
    using namespace geometry;
    const std::int32_t raw = raw_column(source);
    const std::int32_t low = static_cast<std::int32_t>((source >> 2) & 7u);
    const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
    offset_ = local + ((low >> 1) ^ 3) + edge(raw) + 2 * physical_row(source) - 34;
    position_ = 6 * (fold(raw) + ((raw >> 3) ^ static_cast<std::int32_t>(source & 1u)));
    turn_ = {low + 1, 16 - low};
    region_ = (source >> 5) & 1u;
  }

  // The time to `destination`'s multiplexer, for destination < POSITIONS.
  [[nodiscard]] constexpr std::int32_t to(std::uint32_t destination) const noexcept {
    const mux_terms::Destination& terms = mux_terms::DESTINATIONS[destination];
    const std::int32_t displacement = terms.position - position_;
    return offset_ + terms.offset + turn_[terms.region ^ region_] + (displacement < 0 ? -displacement : displacement);
  }

 private:
  std::int32_t offset_ = 0;
  std::int32_t position_ = 0;
  // The turn's length within the source's region and across it.
  std::array<std::int32_t, 2> turn_{};
  std::uint32_t region_ = 0;
};

}  // namespace vorn_exchange::word_fields
