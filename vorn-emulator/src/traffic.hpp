// What one tile's exchange program of an epoch does on the fabric, read from
// its decoded instruction words: the runs of data words it sends and the
// receive blocks it listens with, each at its cycle on the epoch's timeline.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vorn_emulator::detail {

// Data word i leaves the sender at cycle first_cycle + i, read from
// base_address + 4 i.
struct SendRun {
  std::uint32_t first_cycle = 0;
  std::uint32_t words = 0;
  std::uint32_t base_address = 0;
  std::uint32_t direction = 0;  // 1 and 2: one side of the sender; 3: every tile
};

// The tile takes `words` words from physical tile `sender_physical`, the
// first arriving at cycle first_cycle, and writes them from window_address on.
struct ReceiveBlock {
  std::uint32_t first_cycle = 0;
  std::uint32_t sender_physical = 0;
  std::uint32_t words = 0;
  std::uint32_t window_address = 0;
};

struct TileTraffic {
  std::vector<SendRun> sends;          // in timeline order
  std::vector<ReceiveBlock> receives;  // in timeline order
};

// Decodes one tile's program (physical id `physical`); an error text says
// which word could not be read as fabric traffic.
[[nodiscard]] std::expected<TileTraffic, std::string> read_traffic(std::span<const std::uint32_t> words,
                                                                   std::uint16_t physical);

}  // namespace vorn_emulator::detail
