// Receives: every receive block is fed by exactly one send of the tile it
// selects, arriving at its first cycle with its count, in a direction that
// reaches it, with no other send landing inside it.
#include "epoch_verifier.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn_verify::detail {

namespace {

// Whether a send direction carries words to `destination`: 1 and 2 the
// tiles on their side of the sender, 3 every tile, anything else none.
bool reaches(std::uint32_t direction, std::uint16_t source, std::uint16_t destination) noexcept {
  if (direction == 3) return true;
  const bool forward = vorn_exchange::route_displacement(source, destination) >= 1;
  return (direction == 1 && forward) || (direction == 2 && !forward);
}

}  // namespace

// Every receive block is fed by exactly one send of the tile it selects.
void EpochVerifier::match_receives() {
  for (std::size_t r = 0; r < receives_.size(); ++r) {
    ReceiveInfo& info = receives_[r];
    const Received& block = info.block;
    if (!block.well_formed) continue;  // reported with the stream
    const TileStream& receiver = streams_[info.stream];
    const std::int32_t sender_logical =
        block.sender < logical_of_physical_.size() ? logical_of_physical_[block.sender] : -1;
    if (sender_logical < 0) {
      violation(ViolationKind::Receives, {receiver.tile}, block.first_cycle,
                "tile {} selects physical id {}, which is no tile of the topology", receiver.tile, block.sender);
      continue;
    }
    const auto sender_tile = static_cast<std::uint16_t>(sender_logical);
    const std::size_t s = stream_of_tile_[sender_tile];
    if (s == NONE) {
      violation(ViolationKind::Receives, {receiver.tile, sender_tile}, block.first_cycle,
                "tile {} selects tile {}, which has no stream in the epoch", receiver.tile, sender_tile);
      continue;
    }
    const std::int64_t mux = vorn_exchange::time_to_mux(block.sender, receiver.physical);
    const std::int64_t leaves = static_cast<std::int64_t>(block.first_cycle) - mux;
    const std::int64_t last = leaves + block.count - 1;
    // Sends of one tile follow each other, so those landing inside the
    // block are a contiguous run starting at the last one leaving first.
    const auto first = sends_.begin() + static_cast<std::ptrdiff_t>(streams_[s].send_begin);
    const auto end = sends_.begin() + static_cast<std::ptrdiff_t>(send_end(s));
    auto it = std::upper_bound(first, end, leaves, [](std::int64_t value, const SendInfo& send) {
      return value < static_cast<std::int64_t>(send.run.start_cycle);
    });
    if (it != first) --it;
    std::size_t feeding = NONE;
    for (; it != end && static_cast<std::int64_t>(it->run.start_cycle) <= last; ++it) {
      const SendRun& run = it->run;
      const auto start = static_cast<std::int64_t>(run.start_cycle);
      if (start + run.count - 1 < leaves) continue;
      const bool head_reaches = reaches(run.direction, block.sender, receiver.physical);
      const bool tail_reaches =
          run.count == run.head_count || reaches(run.continuation_direction, block.sender, receiver.physical);
      if (start == leaves && run.count == block.count) {
        if (!head_reaches || !tail_reaches) {
          violation(ViolationKind::Receives, {receiver.tile, sender_tile}, block.first_cycle,
                    "send of tile {} at cycle {} has direction {}/{}, which does not reach tile {}", sender_tile,
                    run.start_cycle, run.direction, run.continuation_direction, receiver.tile);
        } else {
          feeding = static_cast<std::size_t>(it - sends_.begin());
        }
        continue;
      }
      if (!head_reaches && !tail_reaches) continue;
      violation(ViolationKind::Receives, {receiver.tile, sender_tile}, block.first_cycle,
                "send of tile {} at cycle {} ({} words) lands inside the block of tile {} taking {} words at "
                "cycles {}..{}",
                sender_tile, run.start_cycle, run.count, receiver.tile, block.count, block.first_cycle,
                block.first_cycle + block.count - 1);
    }
    if (feeding == NONE) {
      violation(ViolationKind::Receives, {receiver.tile, sender_tile}, block.first_cycle,
                "no send of tile {} feeds the block of tile {} taking {} words from cycle {} (a send would leave "
                "at cycle {})",
                sender_tile, receiver.tile, block.count, block.first_cycle, leaves);
      continue;
    }
    info.send = feeding;
    ++sends_[feeding].fed;
  }
  index_fed_receives();
}

// The receives each send feeds, send by send, in ascending receiving tile.
void EpochVerifier::index_fed_receives() {
  fed_begin_.assign(sends_.size() + 1, 0);
  for (std::size_t s = 0; s < sends_.size(); ++s) fed_begin_[s + 1] = fed_begin_[s] + sends_[s].fed;
  fed_.resize(fed_begin_.back());
  cursor_.assign(fed_begin_.begin(), fed_begin_.end() - 1);
  for (std::size_t r = 0; r < receives_.size(); ++r) {
    if (receives_[r].send != NONE) fed_[cursor_[receives_[r].send]++] = r;
  }
}

}  // namespace vorn_verify::detail
