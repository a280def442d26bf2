// Deliveries: sends pair up with their tile's groups in timeline order and
// reach exactly the group's destinations; every transfer is carried by a
// group; the groups' rows agree with the tile streams.
#include "epoch_verifier.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

namespace vorn_verify::detail {

// Each tile's sends, in timeline order, belong to its groups in order.
void EpochVerifier::pair_sends_with_groups() {
  // cursor_[s] counts the sends of stream s already given to a group. Groups are walked in epoch
  // order, so a tile's k-th group takes the k-th send of its stream: a tile whose groups are 2 and
  // 7 pairs group 2 with its first send and group 7 with its second.
  cursor_.assign(streams_.size(), 0);
  // A group stays at NONE when its source tile has no stream or no send left for it, and later
  // checks skip such a group.
  group_send_.assign(epoch_->groups.size(), NONE);
  for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
    const LoweredExchangeGroup& group = epoch_->groups[g];
    for (const std::uint16_t d : group.destination_tiles) {
      if (stream_of_tile_[d] == NONE) {
        violation(ViolationKind::Spans, {d}, std::nullopt, "tile {} receives in group {} but has no stream", d, g);
      }
    }
    // stream_of_tile_ has an entry for every 16-bit tile id, so any source or destination tile can
    // be looked up here.
    const std::size_t s = stream_of_tile_[group.source_tile];
    if (s == NONE) {
      violation(ViolationKind::Spans, {group.source_tile}, std::nullopt, "tile {} sends in group {} but has no stream",
                group.source_tile, g);
      continue;
    }
    // The cursor advances even when it runs past the tile's sends. The loop below then starts past
    // send_end and reports nothing more for that tile.
    const std::size_t index = streams_[s].send_begin + cursor_[s]++;
    if (index >= send_end(s)) {
      violation(ViolationKind::Deliveries, {group.source_tile}, std::nullopt,
                "group {} of tile {} has no send left in the tile's stream", g, group.source_tile);
      continue;
    }
    group_send_[g] = index;
    sends_[index].group = g;
  }
  // Sends left over once every group has taken one are each reported once.
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    for (std::size_t i = streams_[s].send_begin + cursor_[s]; i < send_end(s); ++i) {
      violation(ViolationKind::Deliveries, {streams_[s].tile}, sends_[i].run.start_cycle,
                "send of tile {} at cycle {} belongs to no group", streams_[s].tile, sends_[i].run.start_cycle);
    }
  }
}

// Sends reach exactly their group's destinations; group rows agree; each
// receive writes at its target allocation.
void EpochVerifier::check_deliveries() {
  // ascending_ must be filled before any destination lookup, because destination_index_from and
  // check_group_shape both read it.
  ascending_.resize(epoch_->groups.size());
  for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
    const auto& d = epoch_->groups[g].destination_tiles;
    // adjacent_find with greater_equal stops at the first pair with d[i] >= d[i+1]. Finding none
    // means the list is strictly ascending; an empty or one-element list also counts as ascending.
    ascending_[g] = std::adjacent_find(d.begin(), d.end(), std::greater_equal<>()) == d.end();
  }
  for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
    const LoweredExchangeGroup& group = epoch_->groups[g];
    check_group_shape(g, group);
    const std::size_t s = group_send_[g];
    if (s == NONE) continue;
    const SendRun& run = sends_[s].run;
    // A group of 64 bytes needs a send of 16 words. A group of 66 bytes fails on the remainder
    // whatever the send's count.
    if (group.bytes % 4 != 0 || group.bytes / 4 != run.count) {
      violation(ViolationKind::Deliveries, {group.source_tile}, run.start_cycle,
                "send of group {} pushes {} words, the group carries {} bytes", g, run.count, group.bytes);
    }
    check_sender_row(g, group, run);
  }
  // Group by group, so that the group's rows and (with allocations listed
  // in transfer order, as the planners list them) its receivers'
  // allocations are read in order.
  for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
    const LoweredExchangeGroup& group = epoch_->groups[g];
    reached_.assign(group.destination_tiles.size(), false);
    const std::size_t s = group_send_[g];
    // next carries over from one fed receive to the next, so fed receives met in ascending tile
    // order find their destination index without a search.
    std::size_t next = 0;
    // The range of fed_ from fed_begin_[s] to fed_begin_[s + 1] holds the receives fed by send s.
    // With no paired send the loop runs zero times, and every destination is then reported as not
    // reached.
    for (std::size_t i = s == NONE ? 0 : fed_begin_[s]; s != NONE && i < fed_begin_[s + 1]; ++i) {
      const ReceiveInfo& info = receives_[fed_[i]];
      const std::uint16_t tile = tile_of_receive(fed_[i]);
      const std::size_t k = destination_index_from(g, tile, next);
      if (k == NONE) {
        violation(ViolationKind::Deliveries, {group.source_tile, tile}, info.block.first_cycle,
                  "send of group {} (tile {}) reaches tile {}, which is not one of its destinations", g,
                  group.source_tile, tile);
        continue;
      }
      reached_[k] = true;
      // The receiver rows may be fewer than the destinations, which check_group_shape has already
      // reported; the bound keeps k inside them.
      if (k < group.receivers.size()) check_receiver_row(g, group, k, info.block, streams_[info.stream].physical);
      // info.target was resolved by find_targets from this same group's tensor on the receiving
      // tile.
      check_receive_target(tile, info.block, group.tensor, info.target);
    }
    for (std::size_t k = 0; k < group.destination_tiles.size(); ++k) {
      if (reached_[k]) continue;
      violation(ViolationKind::Deliveries, {group.source_tile, group.destination_tiles[k]}, std::nullopt,
                "group {} (tile {}, tensor {}) does not reach its destination tile {}", g, group.source_tile,
                group.tensor.value, group.destination_tiles[k]);
    }
  }
}

// Reports a receiver-row count that differs from the destination count. Also reports a destination
// list that is empty, not strictly ascending, or that names the source tile.
void EpochVerifier::check_group_shape(std::size_t g, const LoweredExchangeGroup& group) {
  const auto& d = group.destination_tiles;
  if (d.size() != group.receivers.size()) {
    violation(ViolationKind::Deliveries, {group.source_tile}, std::nullopt,
              "group {} has {} destinations but {} receiver rows", g, d.size(), group.receivers.size());
  }
  if (d.empty() || !ascending_[g] || std::find(d.begin(), d.end(), group.source_tile) != d.end()) {
    violation(ViolationKind::Deliveries, {group.source_tile}, std::nullopt,
              "group {} destinations {} are not an ascending list of other tiles", g, d);
  }
}

// Lays out the sender row as a stream of the source tile's physical id. It agrees only if that row
// decodes, without defects, to exactly one send and no receive. That send must match the paired
// send's start, count, head count and both directions. A source tile without a physical id skips
// the check.
void EpochVerifier::check_sender_row(std::size_t g, const LoweredExchangeGroup& group, const SendRun& run) {
  const auto physical = topology_.physical(group.source_tile);
  if (!physical) return;
  // row_words cuts the row just after its return word, so padding after it is not decoded.
  vorn_exchange::layout_stream_into(row_words(group.sender), *physical, row_layout_);
  const bool agrees = row_layout_.defects.empty() && row_layout_.receives.empty() && row_layout_.sends.size() == 1 &&
                      row_layout_.sends[0].start_cycle == run.start_cycle && row_layout_.sends[0].count == run.count &&
                      row_layout_.sends[0].head_count == run.head_count &&
                      row_layout_.sends[0].direction == run.direction &&
                      row_layout_.sends[0].continuation_direction == run.continuation_direction;
  if (!agrees) {
    violation(ViolationKind::Deliveries, {group.source_tile}, run.start_cycle,
              "sender row of group {} does not describe the send of tile {} at cycle {}", g, group.source_tile,
              run.start_cycle);
  }
}

// Works like check_sender_row, but on the receiving stream's physical id. The row must decode to
// exactly one receive matching the block's first cycle, count, sender and receive control.
void EpochVerifier::check_receiver_row(std::size_t g, const LoweredExchangeGroup& group, std::size_t k,
                                       const Received& block, std::uint16_t physical) {
  vorn_exchange::layout_stream_into(row_words(group.receivers[k]), physical, row_layout_);
  const bool agrees = row_layout_.defects.empty() && row_layout_.sends.empty() && row_layout_.receives.size() == 1 &&
                      row_layout_.receives[0].first_cycle == block.first_cycle &&
                      row_layout_.receives[0].count == block.count && row_layout_.receives[0].sender == block.sender &&
                      row_layout_.receives[0].receive_control == block.receive_control;
  if (!agrees) {
    violation(ViolationKind::Deliveries, {group.destination_tiles[k]}, block.first_cycle,
              "receiver row {} of group {} does not describe the receive of tile {} at cycle {}", k, g,
              group.destination_tiles[k], block.first_cycle);
  }
}

// Every transfer of the phase is carried by a group, and every group
// destination by a transfer.
void EpochVerifier::check_transfers(std::span<const Transfer> transfers) {
  // Groups by (source, tensor, bytes); a key held by two groups is looked
  // up in each.
  order_.resize(epoch_->groups.size());
  // Sorting group indices by (source, tensor, bytes) lets each transfer find every group with its
  // key through a single lower_bound.
  for (std::size_t g = 0; g < order_.size(); ++g) order_[g] = g;
  const auto key = [&](std::size_t g) {
    const LoweredExchangeGroup& group = epoch_->groups[g];
    return std::tuple(group.source_tile, group.tensor.value, group.bytes);
  };
  std::sort(order_.begin(), order_.end(), [&](std::size_t l, std::size_t r) { return key(l) < key(r); });
  // asked_[g] is sized only when some transfer hits group g; an empty entry means no transfer
  // asked for any of its destinations.
  asked_.assign(epoch_->groups.size(), {});
  next_destination_.assign(epoch_->groups.size(), 0);
  for (const Transfer& t : transfers) {
    const auto wanted = std::tuple(t.source_tile, t.tensor.value, t.bytes);
    auto it = std::lower_bound(order_.begin(), order_.end(), wanted,
                               [&](std::size_t g, const auto& value) { return key(g) < value; });
    bool carried = false;
    // The candidate groups with the transfer's key are tried in turn until one holds its
    // destination tile, so a transfer marks one group at most. A repeated identical transfer finds
    // the same destination again and is not reported.
    for (; it != order_.end() && key(*it) == wanted && !carried; ++it) {
      const std::size_t k = destination_index_from(*it, t.destination_tile, next_destination_[*it]);
      if (k == NONE) continue;
      if (asked_[*it].empty()) asked_[*it].assign(epoch_->groups[*it].destination_tiles.size(), false);
      asked_[*it][k] = true;
      carried = true;
    }
    if (!carried) {
      violation(ViolationKind::Deliveries, {t.source_tile, t.destination_tile}, std::nullopt,
                "transfer of tensor {} ({} bytes) from tile {} to tile {} is carried by no group", t.tensor.value,
                t.bytes, t.source_tile, t.destination_tile);
    }
  }
  // Every destination that no transfer marked is reported, including all the destinations of a
  // group that no transfer hit.
  for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
    const LoweredExchangeGroup& group = epoch_->groups[g];
    for (std::size_t k = 0; k < group.destination_tiles.size(); ++k) {
      if (!asked_[g].empty() && asked_[g][k]) continue;
      violation(ViolationKind::Deliveries, {group.source_tile, group.destination_tiles[k]}, std::nullopt,
                "group {} sends tensor {} from tile {} to tile {}, which no transfer of the phase asks for", g,
                group.tensor.value, group.source_tile, group.destination_tiles[k]);
    }
  }
}

// Index of `tile` in the destinations of group `g`, or NONE. `next` is
// where the previous lookup in that group ended: callers asking in
// ascending tile order find strictly ascending destinations there without
// a search (in such a list the index of a tile is unique).
std::size_t EpochVerifier::destination_index_from(std::size_t g, std::uint16_t tile, std::size_t& next) const {
  const auto& d = epoch_->groups[g].destination_tiles;
  // Fast path: in an ascending list, a hit at next is the only possible index. For destinations
  // [3, 5, 9] asked in order 3, 5, 9, each lookup hits next, which ends at 1, 2 and then 3.
  const std::size_t k =
      ascending_[g] && next < d.size() && d[next] == tile ? next : destination_index(epoch_->groups[g], tile);
  if (k != NONE) next = k + 1;
  return k;
}

// Index of `tile` in a group's destinations, or NONE.
std::size_t EpochVerifier::destination_index(const LoweredExchangeGroup& group, std::uint16_t tile) {
  const auto& d = group.destination_tiles;
  // The binary search is valid only on a sorted list. When it misses, the linear scan still finds
  // a tile in a list that is out of order.
  const auto it = std::lower_bound(d.begin(), d.end(), tile);
  if (it != d.end() && *it == tile) return static_cast<std::size_t>(it - d.begin());
  const auto linear = std::find(d.begin(), d.end(), tile);  // destinations out of order
  return linear == d.end() ? NONE : static_cast<std::size_t>(linear - d.begin());
}

}  // namespace vorn_verify::detail
