// Exchange rows and plans: the tile programs that carry one transfer from a
// sending tile to one receiver (Plan) or to several at once (MulticastPlan),
// and the operations that write real addresses into rows, make a
// point-to-point receiver row executable and shift a row later in time.
// The plans themselves are built by Topology::point_to_point and
// Topology::multicast (declared in topology.hpp, included here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <vector>

#include "vorn_exchange/error.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_exchange {

inline constexpr std::size_t EXCHANGE_ROW_WORDS = 9;

// One tile's part of one transfer. An executable row starts with ENTRY_WORD
// and holds exactly one RETURN_WORD, followed only by zero words.
using ExchangeRow = std::array<std::uint32_t, EXCHANGE_ROW_WORDS>;

// A point-to-point transfer.
struct Plan {
  // Executable row of the sending tile.
  ExchangeRow sender;
  // Receiving tile's row in point-receiver form: word 0 is the patch index,
  // words 1..8 the program. Executable only after finalize_point_receiver.
  ExchangeRow receiver;

  bool operator==(const Plan&) const = default;
};

// A transfer from one sender to several receivers at once.
struct MulticastPlan {
  // Executable row of the sending tile.
  ExchangeRow sender;
  // One executable row per receiver, in the order of the receiver list.
  std::vector<ExchangeRow> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

// Where Topology::placed_multicast_into puts a multicast on the tiles'
// timelines and in their memory. Its rows equal those of multicast(sender,
// receivers, count, 0), each delayed by offset_plan(row, schedule_offset),
// the sender's patched by patch_sender_address(row, source_address) and
// receiver i's by patch_receiver_address(row, receiver_addresses[i]); its
// error is the first that sequence meets, where a receive buffer whose
// `count` words run past the receive window fails as its patch would
// (Address). The rows are unspecified after a failure.
struct MulticastPlacement {
  std::uint32_t schedule_offset = 0;
  std::uint32_t source_address = 0;
  // One per receiver, in the order of the receiver list.
  std::span<const std::uint32_t> receiver_addresses;
};

// Writes the word address of `byte_address` (the source data on the sending
// tile) into the first send word of `row`. Address(byte_address) when the
// address is not word-aligned, beyond the 18-bit word field, or the row holds
// no send word; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address);

// Writes the receive window address of `byte_address` (0x50000..0x57FFC,
// word-aligned) and the receive flags into the first PIC delay word of `row`.
// Address(byte_address) otherwise or when the row has no PIC delay word; the
// row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address);

// Turns a point-receiver row into an executable row: drops the patch index
// (word 0) and writes `source_physical` into bits 12..0 of the word the patch
// index names. Schedule("point receiver patch index") when the index is not
// below 8 or the id does not fit 13 bits.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                                std::uint16_t source_physical);

// Delays an executable row by `cycles` (0..524288) by inserting a delay word
// after the entry word. The row is unchanged on failure.
[[nodiscard]] std::expected<void, ExchangeError> offset_plan(ExchangeRow& row, std::uint32_t cycles);

// Field lists: the one place each record's fields are named, in order.

constexpr auto describe(std::type_identity<Plan>) {
  using namespace vorn_support::describing;
  using P = Plan;
  return record<P>("Plan", member("sender", &P::sender), member("receiver", &P::receiver));
}

constexpr auto describe(std::type_identity<MulticastPlan>) {
  using namespace vorn_support::describing;
  using M = MulticastPlan;
  return record<M>("MulticastPlan", member("sender", &M::sender), member("receivers", &M::receivers));
}

}  // namespace vorn_exchange
