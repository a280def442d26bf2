// The verifier of one lowered epoch. EpochVerifier::run (epoch_verifier.cpp)
// lays out every tile's stream and checks the epoch family by family; each
// family of properties has its own file:
//   streams.cpp      the tile streams laid out, and their malformed words
//   spans.cpp        streams span the epoch; phase costs add up
//   receives.cpp     every receive block fed by exactly one send
//   deliveries.cpp   sends reach exactly their groups' destinations, rows agree
//   addresses.cpp    receives write where their staging allocation is
//   exclusivity.cpp  a tile's receives, and its sends, never overlap in time
//   sources.cpp      sends read from their group's source allocation
//   relays.cpp       a send reads only data its tile holds by then
// The verifier reads only the records of vorn_ir and the fabric of
// vorn_exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "allocation_table.hpp"
#include "vorn_exchange/disassemble.hpp"
#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_verify::detail {

using vorn_compiler::Allocation;
using vorn_compiler::ExchangeCost;
using vorn_compiler::LoweredExchangeEpoch;
using vorn_compiler::LoweredExchangeGroup;
using vorn_compiler::LoweredExchangePhase;
using vorn_compiler::TensorId;
using vorn_compiler::Transfer;
using vorn_exchange::ReceiveBlock;
using vorn_exchange::SendRun;
using vorn_exchange::StreamDefectKind;
using vorn_exchange::StreamLayout;

inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t PHYSICAL_IDS = std::size_t{vorn_exchange::MAX_PHYSICAL_ID} + 1;
inline constexpr std::size_t LOGICAL_IDS = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;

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

// The words of a group row up to its return word.
inline std::span<const std::uint32_t> row_words(const vorn_exchange::ExchangeRow& row) noexcept {
  const auto end = std::find(row.begin(), row.end(), vorn_exchange::RETURN_WORD);
  return {row.begin(), end == row.end() ? row.end() : end + 1};
}

template <typename Block>
[[nodiscard]] std::uint64_t written_end(const Block& block) noexcept {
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

  // Checks one epoch of exchange phase `phase` against the phase's transfers.
  void run(std::uint64_t phase, std::uint64_t epoch_index, const LoweredExchangeEpoch& epoch,
           std::span<const Transfer> transfers);

 private:
  // Where a send reads, as sources.cpp finds it.
  enum class SourceRead : std::uint8_t {
    Outside,  // inside no allocation of its tensor (a violation already)
    Held,     // data the tile held before the phase
    Relayed,  // a buffer of this phase it receives into: relays.cpp checks it
  };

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
  std::uint16_t tile_of_receive(std::size_t receive) const { return streams_[receives_[receive].stream].tile; }
  // The group whose send feeds a receive, or nullptr.
  const LoweredExchangeGroup* group_of_receive(const ReceiveInfo& info) const;

  // streams.cpp
  void lay_out_streams();
  // spans.cpp
  void check_stream_span(std::uint16_t tile);
  // receives.cpp
  void match_receives();
  void index_fed_receives();
  // deliveries.cpp
  void pair_sends_with_groups();
  void check_deliveries();
  void check_group_shape(std::size_t g, const LoweredExchangeGroup& group);
  void check_sender_row(std::size_t g, const LoweredExchangeGroup& group, const SendRun& run);
  void check_receiver_row(std::size_t g, const LoweredExchangeGroup& group, std::size_t k, const Received& block,
                          std::uint16_t physical);
  void check_transfers(std::span<const Transfer> transfers);
  std::size_t destination_index_from(std::size_t g, std::uint16_t tile, std::size_t& next) const;
  static std::size_t destination_index(const LoweredExchangeGroup& group, std::uint16_t tile);
  // addresses.cpp
  void find_targets();
  Target staging_target(TensorId tensor, std::uint16_t tile) const;
  void check_addresses();
  void check_receive_target(std::uint16_t tile, const Received& block, TensorId tensor, const Target& target);
  void check_overwrites(std::uint16_t tile);
  // exclusivity.cpp
  void check_exclusivity();
  // sources.cpp
  SourceRead check_source(std::size_t send);
  static std::optional<std::uint32_t> group_source_base(const LoweredExchangeGroup& group);
  // relays.cpp
  void check_relay(std::size_t send);
  bool filled_before(std::size_t stream, TensorId tensor, std::uint64_t first, std::uint64_t last,
                     std::uint64_t cycle) const;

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

// spans.cpp: a phase's cost equals the cost of its epochs together.
void check_phase_cost(const LoweredExchangePhase& phase, Findings& findings);

}  // namespace vorn_verify::detail
