/*
 * Builds the table that maps logical tile ids to physical fabric ids, either from a fixed snake
 * layout over the chip's tiles or from a caller's list, and looks single ids up in it. from_list
 * rejects any id above MAX_PHYSICAL_ID and any repeated id.
 */
#include "vorn_exchange/topology.hpp"

#include <algorithm>
#include <bitset>
#include <memory>

#include "vorn_package/memory_map.hpp"

namespace vorn_exchange {

// Example: logical 47 gives pair 23 and lane 1, so block 1 (odd). Its row 0 is reversed to 22 and
// its column is 1, so the result is 64*22 + 1 + 2 = 1411.
std::uint16_t tarsk_logical_to_physical(std::uint16_t logical) noexcept {
  constexpr unsigned rows = 23;
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / rows;
  unsigned row = pair % rows;
  if (block % 2 == 1) row = rows - 1 - row;  // odd blocks run the rows upwards
  const unsigned column = 4 * (block / 2) + block % 2;
  return static_cast<std::uint16_t>(64 * row + column + 2 * lane);
}

Topology Topology::tarsk() {
  std::vector<std::uint16_t> map(vorn_package::VORN21_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < map.size(); ++logical) {
    map[logical] = tarsk_logical_to_physical(logical);
  }
  return Topology(std::move(map));
}

std::expected<Topology, ExchangeError> Topology::from_list(std::vector<std::uint16_t> logical_to_physical) {
  // One bit per possible physical id marks the ids already seen, so a repeat is found in one pass.
  auto seen = std::make_unique<std::bitset<MAX_PHYSICAL_ID + 1>>();
  for (std::size_t logical = 0; logical < logical_to_physical.size(); ++logical) {
    const std::uint16_t id = logical_to_physical[logical];
    if (id > MAX_PHYSICAL_ID) return std::unexpected(ExchangeError::tile(static_cast<std::uint16_t>(logical)));
    if (seen->test(id)) return std::unexpected(ExchangeError::duplicate_tile());
    seen->set(id);
  }
  return Topology(std::move(logical_to_physical));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::tile(logical));
  return logical_to_physical_[logical];
}

}  // namespace vorn_exchange
