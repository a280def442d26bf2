// Lowered exchanges: the records that the exchange lowering returns. Every
// exchange phase becomes one timeline of colour-packed slots whose transfers
// are encoded as patched exchange rows and joined into one exchange program
// per taking-part tile.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include "vorn_exchange/plan.hpp"
#include "vorn_ir/ids.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_compiler {

// How the addresses in a lowered group's rows are meant. The lowering always
// writes absolute byte addresses.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

// Cost estimate of one lowered exchange phase.
struct ExchangeCost {
  // 1 when the phase has at least one group, else 0.
  std::uint32_t launches = 0;
  // The phase's horizon: the cycle at which its last event ends.
  std::uint64_t estimated_cycles = 0;
  // Words sent, each group counted once however many destinations it has.
  std::uint64_t payload_words = 0;

  bool operator==(const ExchangeCost&) const = default;
};

// One coalesced send: one source tile, one tensor, one byte count, one or more
// destination tiles, with the rows that carry it (offset and patched).
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending, each once
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  vorn_exchange::ExchangeRow sender{};
  std::vector<vorn_exchange::ExchangeRow> receivers;  // parallel to destination_tiles

  bool operator==(const LoweredExchangeGroup&) const = default;
};

// The program a tile that takes no part in an epoch runs.
inline constexpr std::array<std::uint32_t, 9> IDLE_EXCHANGE_ROW{0x40C00000u, 0x41800001u, 0x43A00000u, 0, 0,
                                                                0,           0,           0,           0};

// One timeline of an exchange phase.
struct LoweredExchangeEpoch {
  // Groups in timeline order: slot by slot, within a slot in colour-class order.
  std::vector<LoweredExchangeGroup> groups;
  // The complete exchange program of every tile that sends or receives.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  bool operator==(const LoweredExchangeEpoch&) const = default;

  // The tile's program for this epoch: its entry of `tile_rows`, else the
  // idle row.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;
};

struct LoweredExchangePhase {
  // Index of the exchange phase in Schedule::phases.
  std::uint64_t phase = 0;
  // One epoch when the phase has a transfer, none otherwise.
  std::vector<LoweredExchangeEpoch> epochs;
  ExchangeCost cost;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// Field lists: the one place each record's fields are named, in order.

constexpr auto describe(std::type_identity<ExchangeAddressing>) {
  using namespace vorn_support::describing;
  return enumeration(named(ExchangeAddressing::Relative, "Relative"), named(ExchangeAddressing::Absolute, "Absolute"));
}

constexpr auto describe(std::type_identity<ExchangeCost>) {
  using namespace vorn_support::describing;
  using C = ExchangeCost;
  return record<C>("ExchangeCost", member("launches", &C::launches), member("estimated_cycles", &C::estimated_cycles),
                   member("payload_words", &C::payload_words));
}

constexpr auto describe(std::type_identity<LoweredExchangeGroup>) {
  using namespace vorn_support::describing;
  using G = LoweredExchangeGroup;
  return record<G>("LoweredExchangeGroup", member("source_tile", &G::source_tile),
                   member("destination_tiles", &G::destination_tiles), member("tensor", &G::tensor),
                   member("bytes", &G::bytes), member("addressing", &G::addressing), member("sender", &G::sender),
                   member("receivers", &G::receivers));
}

constexpr auto describe(std::type_identity<LoweredExchangeEpoch>) {
  using namespace vorn_support::describing;
  using E = LoweredExchangeEpoch;
  return record<E>("LoweredExchangeEpoch", member("groups", &E::groups), member("tile_rows", &E::tile_rows),
                   member("cost", &E::cost));
}

constexpr auto describe(std::type_identity<LoweredExchangePhase>) {
  using namespace vorn_support::describing;
  using P = LoweredExchangePhase;
  return record<P>("LoweredExchangePhase", member("phase", &P::phase), member("epochs", &P::epochs),
                   member("cost", &P::cost));
}

}  // namespace vorn_compiler
