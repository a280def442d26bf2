#include "vorn_verify/verify.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <limits>
#include <utility>

#include "allocation_table.hpp"
#include "vorn_exchange/decode.hpp"
#include "vorn_exchange/disassemble.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_verify {

namespace {

using vorn_compiler::Allocation;
using vorn_compiler::ExchangeCost;
using vorn_compiler::LoweredExchangeEpoch;
using vorn_compiler::LoweredExchangeGroup;
using vorn_compiler::LoweredExchangePhase;
using vorn_compiler::Schedule;
using vorn_compiler::TensorId;
using vorn_compiler::Transfer;
using vorn_exchange::ReceiveBlock;
using vorn_exchange::SendRun;
using vorn_exchange::StreamDefectKind;
using vorn_exchange::StreamLayout;

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
constexpr std::size_t PHYSICAL_IDS = std::size_t{vorn_exchange::MAX_PHYSICAL_ID} + 1;
constexpr std::size_t LOGICAL_IDS = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;

// Collects violations: counts all, keeps the first few with their messages.
class Findings {
 public:
  Findings(ExchangeVerification& out, std::size_t keep) : out_(out), keep_(keep) {}

  template <typename... Args>
  void add(ViolationKind kind, std::uint64_t phase, std::uint64_t epoch, std::vector<std::uint16_t> tiles,
           std::optional<std::uint64_t> cycle, fmt::format_string<Args...> format, Args&&... args) {
    ++out_.violation_count;
    if (out_.violations.size() >= keep_) return;
    out_.violations.push_back(
        Violation{kind, phase, epoch, std::move(tiles), cycle, fmt::format(format, std::forward<Args>(args)...)});
  }

 private:
  ExchangeVerification& out_;
  std::size_t keep_;
};

ViolationKind kind_of(StreamDefectKind defect) noexcept {
  switch (defect) {
    case StreamDefectKind::MissingEntry:
    case StreamDefectKind::RepeatedEntry:
    case StreamDefectKind::MissingReturn:
    case StreamDefectKind::RepeatedReturn:
    case StreamDefectKind::OrphanContinuation:
    case StreamDefectKind::StrayReceiveWord:
    case StreamDefectKind::UnknownWord: return ViolationKind::Streams;
    default: return ViolationKind::Receives;
  }
}

// Whether a send direction carries words to `destination`: 1 and 2 the
// tiles on their side of the sender, 3 every tile, anything else none.
bool reaches(std::uint32_t direction, std::uint16_t source, std::uint16_t destination) noexcept {
  if (direction == 3) return true;
  const bool forward = vorn_exchange::route_displacement(source, destination) >= 1;
  return (direction == 1 && forward) || (direction == 2 && !forward);
}

// The words of a group row up to its return word.
std::span<const std::uint32_t> row_words(const vorn_exchange::ExchangeRow& row) noexcept {
  const auto end = std::find(row.begin(), row.end(), vorn_exchange::RETURN_WORD);
  return {row.begin(), end == row.end() ? row.end() : end + 1};
}

template <typename Block>
std::uint64_t written_end(const Block& block) noexcept {
  return std::uint64_t{block.window} + 4ull * block.count;
}

// One tile's stream of the epoch, laid out.
struct TileStream {
  std::uint16_t tile = 0;
  std::uint16_t physical = 0;
  std::size_t send_begin = 0;  // its sends in EpochVerifier::sends_
  std::size_t receive_begin = 0;
};

// Per epoch: what each send and receive turned out to be connected to.
struct SendInfo {
  std::size_t stream = 0;
  SendRun run;
  std::size_t group = NONE;
  std::uint64_t fed = 0;  // receive blocks it feeds
};

// The parts of a receive block the checks read, kept small: an all-to-all
// epoch holds millions.
struct Received {
  std::uint64_t first_cycle = 0;
  std::uint32_t count = 0;
  std::uint32_t window = 0;
  std::uint32_t receive_control = 0;
  std::uint16_t sender = 0;
  bool well_formed = false;

  explicit Received(const ReceiveBlock& b)
      : first_cycle(b.first_cycle),
        count(b.count),
        window(b.window),
        receive_control(b.receive_control),
        sender(b.sender),
        well_formed(b.well_formed) {}
};

// Where a receive must write: the first staging allocation of its tensor
// for the phase on its tile.
struct Target {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool found = false;
};

struct ReceiveInfo {
  std::size_t stream = 0;
  Received block;
  std::size_t send = NONE;  // the send that feeds it
  Target target;            // of the tensor of the send's group
};

class EpochVerifier {
 public:
  EpochVerifier(const AllocationTable& allocations, HeldNearWindow& held, const vorn_exchange::Topology& topology,
                std::span<const std::int32_t> logical_of_physical, Findings& findings, ExchangeVerification& totals)
      : allocations_(allocations),
        held_(held),
        topology_(topology),
        logical_of_physical_(logical_of_physical),
        findings_(findings),
        totals_(totals),
        stream_of_tile_(LOGICAL_IDS, NONE) {}

  void run(std::uint64_t phase, std::uint64_t epoch_index, const LoweredExchangeEpoch& epoch,
           std::span<const Transfer> transfers) {
    phase_ = phase;
    epoch_index_ = epoch_index;
    epoch_ = &epoch;
    lay_out_streams();
    pair_sends_with_groups();
    match_receives();
    find_targets();
    check_deliveries();
    check_transfers(transfers);
    check_addresses();
    check_exclusivity();
    check_sources_and_relays();
    for (const TileStream& s : streams_) stream_of_tile_[s.tile] = NONE;
    streams_.clear();
    sends_.clear();
    receives_.clear();
  }

 private:
  template <typename... Args>
  void violation(ViolationKind kind, std::vector<std::uint16_t> tiles, std::optional<std::uint64_t> cycle,
                 fmt::format_string<Args...> format, Args&&... args) {
    findings_.add(kind, phase_, epoch_index_, std::move(tiles), cycle, format, std::forward<Args>(args)...);
  }

  std::size_t send_end(std::size_t stream) const {
    return stream + 1 < streams_.size() ? streams_[stream + 1].send_begin : sends_.size();
  }
  std::size_t receive_end(std::size_t stream) const {
    return stream + 1 < streams_.size() ? streams_[stream + 1].receive_begin : receives_.size();
  }
  std::uint16_t tile_of_send(std::size_t send) const { return streams_[sends_[send].stream].tile; }
  std::uint16_t tile_of_receive(std::size_t receive) const { return streams_[receives_[receive].stream].tile; }

  // Streams and spans of every tile program.
  void lay_out_streams() {
    const std::uint64_t horizon = epoch_->cost.estimated_cycles;
    // A receive block has at least three words; reserving for the most the
    // streams can hold spares the copies of a growing list.
    std::size_t total_words = 0;
    for (const auto& entry : epoch_->tile_rows) total_words += entry.second.size();
    receives_.reserve(total_words / 3);
    for (const auto& [tile, words] : epoch_->tile_rows) {
      const auto physical = topology_.physical(tile);
      if (!physical) {
        violation(ViolationKind::Streams, {tile}, std::nullopt, "tile {} has a stream but no physical id", tile);
        continue;
      }
      totals_.words += words.size();
      vorn_exchange::layout_stream_into(words, *physical, layout_);
      for (const auto& defect : layout_.defects) {
        violation(kind_of(defect.kind), {tile}, defect.cycle, "tile {} word {}: {}", tile, defect.word,
                  vorn_exchange::describe(defect.kind));
      }
      if (layout_.cycles != horizon) {
        violation(ViolationKind::Spans, {tile}, layout_.cycles, "stream of tile {} spans {} cycles, the epoch {}", tile,
                  layout_.cycles, horizon);
      }
      if (layout_.sends.empty() && layout_.receives.empty()) {
        violation(ViolationKind::Spans, {tile}, std::nullopt, "tile {} has a stream but neither sends nor receives",
                  tile);
      }
      stream_of_tile_[tile] = streams_.size();
      streams_.push_back({tile, *physical, sends_.size(), receives_.size()});
      for (const SendRun& run : layout_.sends) sends_.push_back({streams_.size() - 1, run, NONE, 0});
      for (const ReceiveBlock& block : layout_.receives) {
        receives_.push_back({streams_.size() - 1, Received(block), NONE, Target{}});
      }
      totals_.receive_blocks += layout_.receives.size();
    }
  }

  // Each tile's sends, in timeline order, belong to its groups in order.
  void pair_sends_with_groups() {
    cursor_.assign(streams_.size(), 0);
    group_send_.assign(epoch_->groups.size(), NONE);
    for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
      const LoweredExchangeGroup& group = epoch_->groups[g];
      for (const std::uint16_t d : group.destination_tiles) {
        if (stream_of_tile_[d] == NONE) {
          violation(ViolationKind::Spans, {d}, std::nullopt, "tile {} receives in group {} but has no stream", d, g);
        }
      }
      const std::size_t s = stream_of_tile_[group.source_tile];
      if (s == NONE) {
        violation(ViolationKind::Spans, {group.source_tile}, std::nullopt,
                  "tile {} sends in group {} but has no stream", group.source_tile, g);
        continue;
      }
      const std::size_t index = streams_[s].send_begin + cursor_[s]++;
      if (index >= send_end(s)) {
        violation(ViolationKind::Deliveries, {group.source_tile}, std::nullopt,
                  "group {} of tile {} has no send left in the tile's stream", g, group.source_tile);
        continue;
      }
      group_send_[g] = index;
      sends_[index].group = g;
    }
    for (std::size_t s = 0; s < streams_.size(); ++s) {
      for (std::size_t i = streams_[s].send_begin + cursor_[s]; i < send_end(s); ++i) {
        violation(ViolationKind::Deliveries, {streams_[s].tile}, sends_[i].run.start_cycle,
                  "send of tile {} at cycle {} belongs to no group", streams_[s].tile, sends_[i].run.start_cycle);
      }
    }
  }

  // Every receive block is fed by exactly one send of the tile it selects.
  void match_receives() {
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

  // The target of every fed receive, tile by tile: a tile's allocations are
  // looked up while they are at hand, not once per group.
  void find_targets() {
    for (std::size_t s = 0; s < streams_.size(); ++s) {
      for (std::size_t r = streams_[s].receive_begin; r < receive_end(s); ++r) {
        const LoweredExchangeGroup* group = group_of_receive(receives_[r]);
        if (group != nullptr) receives_[r].target = staging_target(group->tensor, streams_[s].tile);
      }
    }
  }

  // The receives each send feeds, send by send, in ascending receiving tile.
  void index_fed_receives() {
    fed_begin_.assign(sends_.size() + 1, 0);
    for (std::size_t s = 0; s < sends_.size(); ++s) fed_begin_[s + 1] = fed_begin_[s] + sends_[s].fed;
    fed_.resize(fed_begin_.back());
    cursor_.assign(fed_begin_.begin(), fed_begin_.end() - 1);
    for (std::size_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].send != NONE) fed_[cursor_[receives_[r].send]++] = r;
    }
  }

  // Index of `tile` in the destinations of group `g`, or NONE. `next` is
  // where the previous lookup in that group ended: callers asking in
  // ascending tile order find strictly ascending destinations there without
  // a search (in such a list the index of a tile is unique).
  std::size_t destination_index_from(std::size_t g, std::uint16_t tile, std::size_t& next) const {
    const auto& d = epoch_->groups[g].destination_tiles;
    const std::size_t k =
        ascending_[g] && next < d.size() && d[next] == tile ? next : destination_index(epoch_->groups[g], tile);
    if (k != NONE) next = k + 1;
    return k;
  }

  // Index of `tile` in a group's destinations, or NONE.
  static std::size_t destination_index(const LoweredExchangeGroup& group, std::uint16_t tile) {
    const auto& d = group.destination_tiles;
    const auto it = std::lower_bound(d.begin(), d.end(), tile);
    if (it != d.end() && *it == tile) return static_cast<std::size_t>(it - d.begin());
    const auto linear = std::find(d.begin(), d.end(), tile);  // destinations out of order
    return linear == d.end() ? NONE : static_cast<std::size_t>(linear - d.begin());
  }

  // Sends reach exactly their group's destinations; group rows agree; each
  // receive writes at its target allocation.
  void check_deliveries() {
    ascending_.resize(epoch_->groups.size());
    for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
      const auto& d = epoch_->groups[g].destination_tiles;
      ascending_[g] = std::adjacent_find(d.begin(), d.end(), std::greater_equal<>()) == d.end();
    }
    for (std::size_t g = 0; g < epoch_->groups.size(); ++g) {
      const LoweredExchangeGroup& group = epoch_->groups[g];
      check_group_shape(g, group);
      const std::size_t s = group_send_[g];
      if (s == NONE) continue;
      const SendRun& run = sends_[s].run;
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
      std::size_t next = 0;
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
        if (k < group.receivers.size()) check_receiver_row(g, group, k, info.block, streams_[info.stream].physical);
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

  void check_group_shape(std::size_t g, const LoweredExchangeGroup& group) {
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

  void check_sender_row(std::size_t g, const LoweredExchangeGroup& group, const SendRun& run) {
    const auto physical = topology_.physical(group.source_tile);
    if (!physical) return;
    vorn_exchange::layout_stream_into(row_words(group.sender), *physical, row_layout_);
    const bool agrees = row_layout_.defects.empty() && row_layout_.receives.empty() && row_layout_.sends.size() == 1 &&
                        row_layout_.sends[0].start_cycle == run.start_cycle &&
                        row_layout_.sends[0].count == run.count && row_layout_.sends[0].head_count == run.head_count &&
                        row_layout_.sends[0].direction == run.direction &&
                        row_layout_.sends[0].continuation_direction == run.continuation_direction;
    if (!agrees) {
      violation(ViolationKind::Deliveries, {group.source_tile}, run.start_cycle,
                "sender row of group {} does not describe the send of tile {} at cycle {}", g, group.source_tile,
                run.start_cycle);
    }
  }

  void check_receiver_row(std::size_t g, const LoweredExchangeGroup& group, std::size_t k, const Received& block,
                          std::uint16_t physical) {
    vorn_exchange::layout_stream_into(row_words(group.receivers[k]), physical, row_layout_);
    const bool agrees = row_layout_.defects.empty() && row_layout_.sends.empty() && row_layout_.receives.size() == 1 &&
                        row_layout_.receives[0].first_cycle == block.first_cycle &&
                        row_layout_.receives[0].count == block.count &&
                        row_layout_.receives[0].sender == block.sender &&
                        row_layout_.receives[0].receive_control == block.receive_control;
    if (!agrees) {
      violation(ViolationKind::Deliveries, {group.destination_tiles[k]}, block.first_cycle,
                "receiver row {} of group {} does not describe the receive of tile {} at cycle {}", k, g,
                group.destination_tiles[k], block.first_cycle);
    }
  }

  // Every transfer of the phase is carried by a group, and every group
  // destination by a transfer.
  void check_transfers(std::span<const Transfer> transfers) {
    // Groups by (source, tensor, bytes); a key held by two groups is looked
    // up in each.
    order_.resize(epoch_->groups.size());
    for (std::size_t g = 0; g < order_.size(); ++g) order_[g] = g;
    const auto key = [&](std::size_t g) {
      const LoweredExchangeGroup& group = epoch_->groups[g];
      return std::tuple(group.source_tile, group.tensor.value, group.bytes);
    };
    std::sort(order_.begin(), order_.end(), [&](std::size_t l, std::size_t r) { return key(l) < key(r); });
    asked_.assign(epoch_->groups.size(), {});
    next_destination_.assign(epoch_->groups.size(), 0);
    for (const Transfer& t : transfers) {
      const auto wanted = std::tuple(t.source_tile, t.tensor.value, t.bytes);
      auto it = std::lower_bound(order_.begin(), order_.end(), wanted,
                                 [&](std::size_t g, const auto& value) { return key(g) < value; });
      bool carried = false;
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

  const LoweredExchangeGroup* group_of_receive(const ReceiveInfo& info) const {
    if (info.send == NONE || sends_[info.send].group == NONE) return nullptr;
    return &epoch_->groups[sends_[info.send].group];
  }

  // The first staging allocation of `tensor` for this phase on `tile`.
  Target staging_target(TensorId tensor, std::uint16_t tile) const {
    for (const auto& entry : allocations_.of(tensor, tile)) {
      if (entry.staging_phase == phase_) return Target{entry.address, entry.size, true};
    }
    return Target{};
  }

  // No receive writes over another receive of the epoch or over data held
  // during the phase (each receive's own target is checked with its group).
  void check_addresses() {
    for (std::size_t s = 0; s < streams_.size(); ++s) {
      const std::uint16_t tile = streams_[s].tile;
      written_.clear();
      for (std::size_t r = streams_[s].receive_begin; r < receive_end(s); ++r) {
        const LoweredExchangeGroup* group = group_of_receive(receives_[r]);
        if (group == nullptr) continue;
        written_.push_back(r);
      }
      if (written_.empty()) continue;
      std::sort(written_.begin(), written_.end(),
                [&](std::size_t l, std::size_t r) { return receives_[l].block.window < receives_[r].block.window; });
      for (std::size_t i = 1; i < written_.size(); ++i) {
        const Received& before = receives_[written_[i - 1]].block;
        const Received& after = receives_[written_[i]].block;
        if (after.window < written_end(before)) {
          violation(ViolationKind::Addresses, {tile}, after.first_cycle,
                    "receives of tile {} at cycles {} and {} write overlapping bytes from {:#x} and {:#x}", tile,
                    before.first_cycle, after.first_cycle, before.window, after.window);
        }
      }
      check_overwrites(tile);
    }
  }

  void check_receive_target(std::uint16_t tile, const Received& block, TensorId tensor, const Target& target) {
    const std::uint64_t end = written_end(block);
    if (end > vorn_exchange::RECEIVE_WINDOW_END) {
      violation(ViolationKind::Addresses, {tile}, block.first_cycle,
                "receive of tile {} writes {:#x}..{:#x}, past the end of the receive window {:#x}", tile, block.window,
                end, vorn_exchange::RECEIVE_WINDOW_END);
    }
    if (!target.found) {
      violation(ViolationKind::Addresses, {tile}, block.first_cycle,
                "tile {} receives tensor {} but has no staging allocation of it for phase {}", tile, tensor.value,
                phase_);
      return;
    }
    if (block.window != target.address) {
      violation(ViolationKind::Addresses, {tile}, block.first_cycle,
                "receive of tensor {} on tile {} writes at {:#x}, its staging allocation is at {:#x}", tensor.value,
                tile, block.window, target.address);
    }
    if (block.window < target.address || end > std::uint64_t{target.address} + target.size) {
      violation(ViolationKind::Addresses, {tile}, block.first_cycle,
                "receive of tensor {} on tile {} writes {:#x}..{:#x}, outside its allocation {:#x}..{:#x}",
                tensor.value, tile, block.window, end, target.address, std::uint64_t{target.address} + target.size);
    }
  }

  // No receive writes over another tensor's allocation holding data now.
  void check_overwrites(std::uint16_t tile) {
    // written_ is sorted by window; the receives do not overlap unless that
    // was reported, so those ending after an allocation's start follow the
    // last one starting before its end.
    for (const std::size_t a : held_.at(tile, phase_)) {
      const Allocation& allocation = allocations_[a];
      const std::uint64_t a_end = std::uint64_t{allocation.address} + allocation.size;
      auto it = std::lower_bound(written_.begin(), written_.end(), a_end,
                                 [&](std::size_t r, std::uint64_t value) { return receives_[r].block.window < value; });
      while (it != written_.begin()) {
        --it;
        const ReceiveInfo& info = receives_[*it];
        if (written_end(info.block) <= allocation.address) break;
        const LoweredExchangeGroup* group = group_of_receive(info);
        if (group->tensor == allocation.tensor) continue;
        violation(ViolationKind::Addresses, {tile}, info.block.first_cycle,
                  "receive of tensor {} on tile {} writes {:#x}..{:#x} over tensor {} held at {:#x}..{:#x}",
                  group->tensor.value, tile, info.block.window, written_end(info.block), allocation.tensor.value,
                  allocation.address, a_end);
      }
    }
  }

  void check_exclusivity() {
    for (std::size_t s = 0; s < streams_.size(); ++s) {
      const TileStream& stream = streams_[s];
      for (std::size_t r = stream.receive_begin + 1; r < receive_end(s); ++r) {
        const Received& before = receives_[r - 1].block;
        const Received& after = receives_[r].block;
        if (!before.well_formed || !after.well_formed) continue;
        const std::uint64_t busy_until = before.first_cycle + before.count + vorn_exchange::RECEIVE_DRAIN_CYCLES +
                                         vorn_exchange::receive_phase(stream.physical) + 1;
        if (after.first_cycle < busy_until) {
          violation(ViolationKind::Exclusivity, {stream.tile}, after.first_cycle,
                    "receive blocks of tile {} from cycles {} and {} overlap (the first is busy until cycle {})",
                    stream.tile, before.first_cycle, after.first_cycle, busy_until - 1);
        }
      }
      for (std::size_t i = stream.send_begin + 1; i < send_end(s); ++i) {
        const SendRun& before = sends_[i - 1].run;
        const SendRun& after = sends_[i].run;
        if (after.start_cycle < before.start_cycle + before.count) {
          violation(ViolationKind::Exclusivity, {stream.tile}, after.start_cycle,
                    "sends of tile {} at cycles {} and {} overlap", stream.tile, before.start_cycle, after.start_cycle);
        }
      }
    }
  }

  void check_sources_and_relays() {
    for (std::size_t i = 0; i < sends_.size(); ++i) {
      const SendInfo& send = sends_[i];
      if (send.group == NONE) continue;
      const LoweredExchangeGroup& group = epoch_->groups[send.group];
      const std::uint16_t tile = streams_[send.stream].tile;
      const std::uint64_t first = send.run.byte_address();
      const std::uint64_t last = first + 4ull * send.run.count;
      const auto source_base = group_source_base(group);
      if (!source_base || *source_base != send.run.base_word) {
        violation(ViolationKind::Sources, {tile}, send.run.start_cycle,
                  "send of tile {} at cycle {} reads from {:#x}, not the source address of group {}", tile,
                  send.run.start_cycle, first, send.group);
      }
      bool inside = false;
      bool held = false;
      for (const auto& entry : allocations_.of(group.tensor, tile)) {
        const Allocation& allocation = allocations_[entry.index];
        if (first < allocation.address || last > std::uint64_t{allocation.address} + allocation.size) continue;
        inside = true;
        // A home copy counts whatever its live range: planners record a
        // slice of a live buffer (a GEMM accumulator chunk) as a home copy
        // of its own tensor with an empty range.
        const auto* buffer = allocation.kind.staging();
        const bool live = allocation.live_from <= phase_ && phase_ < allocation.live_until;
        if (buffer == nullptr || (live && buffer->phase < phase_)) held = true;
      }
      if (!inside) {
        violation(ViolationKind::Sources, {tile}, send.run.start_cycle,
                  "send of tile {} at cycle {} reads {:#x}..{:#x}, inside no allocation of tensor {}", tile,
                  send.run.start_cycle, first, last, group.tensor.value);
        continue;
      }
      if (!held && !filled_before(send.stream, group.tensor, first, last, send.run.start_cycle)) {
        violation(ViolationKind::Relays, {tile}, send.run.start_cycle,
                  "send of tile {} at cycle {} reads tensor {} at {:#x}..{:#x} before the tile holds it", tile,
                  send.run.start_cycle, group.tensor.value, first, last);
      }
    }
  }

  // The base word of the group's own sender row.
  static std::optional<std::uint32_t> group_source_base(const LoweredExchangeGroup& group) {
    for (const std::uint32_t w : row_words(group.sender)) {
      const vorn_exchange::Instruction in = vorn_exchange::decode(w);
      if (in.opcode == vorn_exchange::Opcode::Send) return in.base_word;
    }
    return std::nullopt;
  }

  // Whether a receive of this epoch on the stream's tile wrote `first..last`
  // of `tensor` and took its last word before `cycle`.
  bool filled_before(std::size_t stream, TensorId tensor, std::uint64_t first, std::uint64_t last,
                     std::uint64_t cycle) const {
    for (std::size_t r = streams_[stream].receive_begin; r < receive_end(stream); ++r) {
      const ReceiveInfo& info = receives_[r];
      const LoweredExchangeGroup* group = group_of_receive(info);
      if (group == nullptr || group->tensor != tensor) continue;
      const bool covers = info.block.window <= first && last <= written_end(info.block);
      if (covers && info.block.first_cycle + info.block.count - 1 < cycle) return true;
    }
    return false;
  }

  const AllocationTable& allocations_;
  HeldNearWindow& held_;
  const vorn_exchange::Topology& topology_;
  std::span<const std::int32_t> logical_of_physical_;
  Findings& findings_;
  ExchangeVerification& totals_;

  std::uint64_t phase_ = 0;
  std::uint64_t epoch_index_ = 0;
  const LoweredExchangeEpoch* epoch_ = nullptr;
  std::vector<std::size_t> stream_of_tile_;  // by logical tile
  std::vector<TileStream> streams_;
  std::vector<SendInfo> sends_;
  std::vector<ReceiveInfo> receives_;
  StreamLayout layout_;
  StreamLayout row_layout_;
  std::vector<std::size_t> cursor_;
  std::vector<std::size_t> group_send_;
  std::vector<bool> reached_;
  std::vector<bool> ascending_;                // per group: destinations strictly ascending
  std::vector<std::size_t> next_destination_;  // per group, for destination_index_from
  std::vector<std::size_t> fed_begin_;
  std::vector<std::size_t> fed_;
  std::vector<std::vector<bool>> asked_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> written_;
};

// The cost of a phase's epochs together; none when a sum does not fit.
std::optional<ExchangeCost> sum_of(std::span<const LoweredExchangeEpoch> epochs) {
  ExchangeCost sum;
  for (const auto& epoch : epochs) {
    const auto launches = vorn_support::checked_add(sum.launches, epoch.cost.launches);
    const auto cycles = vorn_support::checked_add(sum.estimated_cycles, epoch.cost.estimated_cycles);
    const auto words = vorn_support::checked_add(sum.payload_words, epoch.cost.payload_words);
    if (!launches || !cycles || !words) return std::nullopt;
    sum = ExchangeCost{*launches, *cycles, *words};
  }
  return sum;
}

}  // namespace

ExchangeVerification verify_exchanges(const Schedule& schedule, std::span<const LoweredExchangePhase> lowered,
                                      const vorn_exchange::Topology& topology, const VerifyOptions& options) {
  ExchangeVerification out;
  Findings findings(out, options.recorded_violations);
  std::vector<std::int32_t> logical_of_physical(PHYSICAL_IDS, -1);
  const auto map = topology.logical_to_physical();
  for (std::size_t logical = 0; logical < map.size(); ++logical) {
    if (map[logical] < PHYSICAL_IDS) logical_of_physical[map[logical]] = static_cast<std::int32_t>(logical);
  }
  const AllocationTable allocations(schedule.allocations);
  HeldNearWindow held(schedule.allocations);
  EpochVerifier verifier(allocations, held, topology, logical_of_physical, findings, out);
  std::vector<bool> lowered_once(schedule.phases.size(), false);
  for (const LoweredExchangePhase& phase : lowered) {
    ++out.phases;
    const bool known = phase.phase < schedule.phases.size() && schedule.phases[phase.phase].is_exchange();
    if (!known) {
      findings.add(ViolationKind::Deliveries, phase.phase, 0, {}, std::nullopt,
                   "lowered phase {} is no exchange phase of the schedule", phase.phase);
      continue;
    }
    if (lowered_once[phase.phase]) {
      findings.add(ViolationKind::Deliveries, phase.phase, 0, {}, std::nullopt, "phase {} is lowered twice",
                   phase.phase);
      continue;
    }
    lowered_once[phase.phase] = true;
    const auto& transfers = schedule.phases[phase.phase].exchange()->transfers;
    const auto epochs_cost = sum_of(phase.epochs);
    if (!epochs_cost || phase.cost != *epochs_cost) {
      findings.add(ViolationKind::Spans, phase.phase, 0, {}, std::nullopt,
                   "phase cost {} differs from the cost of its epochs {}", phase.cost,
                   vorn_support::DebugOptional<ExchangeCost>{epochs_cost});
    }
    if (phase.epochs.empty() && !transfers.empty()) {
      findings.add(ViolationKind::Deliveries, phase.phase, 0, {}, std::nullopt,
                   "phase {} has {} transfers but no epoch", phase.phase, transfers.size());
    }
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      out.groups += phase.epochs[e].groups.size();
      // With several epochs a transfer may be carried by any of them; the
      // lowering makes one, so each epoch is held to all transfers.
      verifier.run(phase.phase, e, phase.epochs[e], transfers);
    }
  }
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange = schedule.phases[p].exchange();
    if (exchange != nullptr && !exchange->transfers.empty() && !lowered_once[p]) {
      findings.add(ViolationKind::Deliveries, p, 0, {}, std::nullopt,
                   "exchange phase {} with {} transfers is not lowered", p, exchange->transfers.size());
    }
  }
  return out;
}

std::string_view kind_name(ViolationKind kind) noexcept {
  switch (kind) {
    case ViolationKind::Streams: return "streams";
    case ViolationKind::Spans: return "spans";
    case ViolationKind::Receives: return "receives";
    case ViolationKind::Deliveries: return "deliveries";
    case ViolationKind::Addresses: return "addresses";
    case ViolationKind::Exclusivity: return "exclusivity";
    case ViolationKind::Relays: return "relays";
    case ViolationKind::Sources: return "sources";
  }
  return "unknown";
}

}  // namespace vorn_verify

using fmt::format_context;

format_context::iterator fmt::formatter<vorn_verify::ViolationKind>::format(const vorn_verify::ViolationKind& kind,
                                                                            format_context& ctx) const {
  using K = vorn_verify::ViolationKind;
  std::string_view name = "Streams";
  switch (kind) {
    case K::Streams: name = "Streams"; break;
    case K::Spans: name = "Spans"; break;
    case K::Receives: name = "Receives"; break;
    case K::Deliveries: name = "Deliveries"; break;
    case K::Addresses: name = "Addresses"; break;
    case K::Exclusivity: name = "Exclusivity"; break;
    case K::Relays: name = "Relays"; break;
    case K::Sources: name = "Sources"; break;
  }
  return fmt::format_to(ctx.out(), "{}", name);
}

format_context::iterator fmt::formatter<vorn_verify::Violation>::format(const vorn_verify::Violation& v,
                                                                        format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "Violation {{ kind: {}, phase: {}, epoch: {}, tiles: {}, cycle: {}, message: {:?} }}", v.kind,
                        v.phase, v.epoch, v.tiles, vorn_support::DebugOptional<std::uint64_t>{v.cycle}, v.message);
}

format_context::iterator fmt::formatter<vorn_verify::ExchangeVerification>::format(
    const vorn_verify::ExchangeVerification& v, format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "ExchangeVerification {{ phases: {}, groups: {}, receive_blocks: {}, words: {}, "
                        "violation_count: {}, violations: {} }}",
                        v.phases, v.groups, v.receive_blocks, v.words, v.violation_count, v.violations);
}
