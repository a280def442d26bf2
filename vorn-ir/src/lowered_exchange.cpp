/*
 * Looks up a tile's exchange row for one epoch, falling back to a copy of the idle row.
 */
#include "vorn_ir/lowered_exchange.hpp"

namespace vorn_compiler {

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto it = tile_rows.find(tile);
  if (it != tile_rows.end()) return it->second;
  return std::vector<std::uint32_t>(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());
}

}  // namespace vorn_compiler
