// ExchangeError: the exchange library's single error type.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "vorn_support/debug.hpp"

namespace vorn_exchange {

struct ExchangeError {
  // A logical tile number not below the topology's tile count.
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  // A point-to-point exchange names the same tile as sender and receiver.
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  // A word count outside 1..=MAX_TRANSFER_WORDS.
  struct Count {
    std::uint32_t words;
    bool operator==(const Count&) const = default;
  };
  // An empty, repeating or otherwise invalid multicast receiver list.
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // A broken timing or layout rule; the text is a fixed message.
  struct Schedule {
    std::string_view message;
    bool operator==(const Schedule&) const = default;
  };
  // A byte address that cannot be written into a row.
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  using Value = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;
  Value value;

  bool operator==(const ExchangeError&) const = default;

  static ExchangeError tile(std::uint16_t t) { return {Tile{t}}; }
  static ExchangeError duplicate_tile() { return {DuplicateTile{}}; }
  static ExchangeError count(std::uint32_t words) { return {Count{words}}; }
  static ExchangeError receiver_set() { return {ReceiverSet{}}; }
  // `message` must be a static text.
  static ExchangeError schedule(std::string_view message) { return {Schedule{message}}; }
  static ExchangeError address(std::uint32_t a) { return {Address{a}}; }
  static ExchangeError host_packet() { return {HostPacket{}}; }
};

}  // namespace vorn_exchange

template <>
struct fmt::formatter<vorn_exchange::ExchangeError> : vorn_support::DebugFormatter {
  auto format(const vorn_exchange::ExchangeError& error, fmt::format_context& ctx) const {
    using E = vorn_exchange::ExchangeError;
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, E::Tile>) return fmt::format_to(ctx.out(), "Tile({})", v.tile);
          else if constexpr (std::is_same_v<V, E::DuplicateTile>) return fmt::format_to(ctx.out(), "DuplicateTile");
          else if constexpr (std::is_same_v<V, E::Count>) return fmt::format_to(ctx.out(), "Count({})", v.words);
          else if constexpr (std::is_same_v<V, E::ReceiverSet>) return fmt::format_to(ctx.out(), "ReceiverSet");
          else if constexpr (std::is_same_v<V, E::Schedule>)
            return fmt::format_to(ctx.out(), "Schedule({:?})", v.message);
          else if constexpr (std::is_same_v<V, E::Address>) return fmt::format_to(ctx.out(), "Address({})", v.address);
          else return fmt::format_to(ctx.out(), "HostPacket");
        },
        error.value);
  }
};
