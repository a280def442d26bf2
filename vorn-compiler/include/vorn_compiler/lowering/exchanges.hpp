// Exchange lowering: every exchange phase of a schedule becomes one timeline
// of colour-packed slots whose transfers are encoded as patched exchange rows
// and joined into one exchange program per taking-part tile
// (vorn_ir/lowered_exchange.hpp holds the records it returns).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn_exchange/topology.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_compiler {

// One lowered phase per exchange phase of `schedule`, in phase order
// (Schedule::lower_exchanges forwards here).
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                                        const vorn_exchange::Topology& topology);

// Whether two groups share a tile in any role: the same source, one's source
// among the other's destinations, or a common destination.
[[nodiscard]] bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                                            std::uint16_t right_source,
                                            std::span<const std::uint16_t> right_destinations);

}  // namespace vorn_compiler
