// Topology: the map from the compiler's dense logical tile numbers to the
// fabric's physical tile ids, whose bits say where a tile sits on the chip:
// bits 10..6 the physical row, bits 5..2 the raw column (bit 5 the half),
// bits 1..0 the lane.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vorn_exchange/error.hpp"
#include "vorn_exchange/row_timing.hpp"

namespace vorn_exchange {

// Physical ids hold row, column and lane in bits 10..0.
inline constexpr std::uint16_t MAX_PHYSICAL_ID = 0x7ff;

struct Plan;                // plan.hpp
struct MulticastPlan;       // plan.hpp
struct MulticastPlacement;  // plan.hpp

// The tarsk board's fixed map, for logical numbers 0..1471.
[[nodiscard]] std::uint16_t tarsk_logical_to_physical(std::uint16_t logical) noexcept;

class Topology {
 public:
  // The tarsk board: 1472 tiles, entry i = tarsk_logical_to_physical(i).
  [[nodiscard]] static Topology tarsk();

  // A topology from a caller-supplied map (entry i is the physical id of
  // logical tile i), for boards other than tarsk and for tests. The fabric's
  // timing rules read the ids' bit fields, so an id must fit bits 10..0
  // (Tile(i) names the first logical tile whose id does not); a list that
  // names a physical id twice is rejected with DuplicateTile.
  [[nodiscard]] static std::expected<Topology, ExchangeError> from_list(std::vector<std::uint16_t> logical_to_physical);

  // Physical id of a logical tile, or Tile(logical) when it is out of range.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  [[nodiscard]] std::uint64_t tile_count() const noexcept { return logical_to_physical_.size(); }

  [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const noexcept { return logical_to_physical_; }

  // Plan builders (plan.hpp): the rows that carry `count` words from one
  // logical tile to another, or to several receivers at once, the multicast
  // starting `schedule_offset` cycles after its earliest possible start.
  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                  std::uint16_t receiver_logical,
                                                                  std::uint32_t count) const;
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender_logical,
                                                                      std::span<const std::uint16_t> receiver_logical,
                                                                      std::uint32_t count,
                                                                      std::uint32_t schedule_offset) const;
  // The rows of multicast() written into the caller's storage: `receivers`
  // holds one row per receiver. Same rows and errors as multicast(); the
  // rows are unspecified after a failure.
  [[nodiscard]] std::expected<void, ExchangeError> multicast_into(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
      std::uint32_t schedule_offset, std::array<std::uint32_t, 9>& sender,
      std::span<std::array<std::uint32_t, 9>> receivers) const;
  // The rows of multicast() at offset 0, placed as `placement` says (plan.hpp)
  // and written into the caller's storage: the receiver rows replace what
  // `receivers` held, in its storage when there is room, and their timings
  // (row_timing of each) what `receiver_timings` held, when it is given.
  [[nodiscard]] std::expected<void, ExchangeError> placed_multicast_into(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
      const MulticastPlacement& placement, std::array<std::uint32_t, 9>& sender,
      std::vector<std::array<std::uint32_t, 9>>& receivers, std::vector<RowTiming>* receiver_timings = nullptr) const;

  bool operator==(const Topology&) const = default;

 private:
  explicit Topology(std::vector<std::uint16_t> map) : logical_to_physical_(std::move(map)) {}
  std::vector<std::uint16_t> logical_to_physical_;
};

}  // namespace vorn_exchange
