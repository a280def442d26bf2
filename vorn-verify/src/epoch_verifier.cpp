// The driver of one epoch's verification: the streams are laid out, sends
// paired with groups and receives with sends, and then each family of
// properties is checked in turn.
#include "epoch_verifier.hpp"

namespace vorn_verify::detail {

void EpochVerifier::run(std::uint64_t phase, std::uint64_t epoch_index, const LoweredExchangeEpoch& epoch,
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
  for (std::size_t i = 0; i < sends_.size(); ++i) {
    if (sends_[i].group == NONE) continue;
    if (check_source(i) == SourceRead::Relayed) check_relay(i);
  }
  for (const TileStream& s : streams_) stream_of_tile_[s.tile] = NONE;
  streams_.clear();
  sends_.clear();
  receives_.clear();
}

const LoweredExchangeGroup* EpochVerifier::group_of_receive(const ReceiveInfo& info) const {
  if (info.send == NONE || sends_[info.send].group == NONE) return nullptr;
  return &epoch_->groups[sends_[info.send].group];
}

}  // namespace vorn_verify::detail
