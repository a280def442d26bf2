// Relays: a send reads only data its tile holds when the send starts; what
// the tile did not hold before the phase it must have received earlier in
// the epoch.
#include "epoch_verifier.hpp"

namespace vorn_verify::detail {

// Send `i` reads a buffer of this phase (check_source): a receive of the
// epoch must have filled the bytes it reads before it starts.
void EpochVerifier::check_relay(std::size_t i) {
  const SendInfo& send = sends_[i];
  const LoweredExchangeGroup& group = epoch_->groups[send.group];
  const std::uint16_t tile = streams_[send.stream].tile;
  const std::uint64_t first = send.run.byte_address();
  const std::uint64_t last = first + 4ull * send.run.count;
  if (!filled_before(send.stream, group.tensor, first, last, send.run.start_cycle)) {
    violation(ViolationKind::Relays, {tile}, send.run.start_cycle,
              "send of tile {} at cycle {} reads tensor {} at {:#x}..{:#x} before the tile holds it", tile,
              send.run.start_cycle, group.tensor.value, first, last);
  }
}

// Whether a receive of this epoch on the stream's tile wrote `first..last`
// of `tensor` and took its last word before `cycle`.
bool EpochVerifier::filled_before(std::size_t stream, TensorId tensor, std::uint64_t first, std::uint64_t last,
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

}  // namespace vorn_verify::detail
