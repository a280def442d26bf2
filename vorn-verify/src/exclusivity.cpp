// Exclusivity: a tile's receive blocks never overlap in time, nor do its sends.
#include "epoch_verifier.hpp"

namespace vorn_verify::detail {

// Compares each receive block and each send only with the one just before it in the stream's own
// order. An overlap is therefore seen only between neighbours.
void EpochVerifier::check_exclusivity() {
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    const TileStream& stream = streams_[s];
    for (std::size_t r = stream.receive_begin + 1; r < receive_end(s); ++r) {
      const Received& before = receives_[r - 1].block;
      const Received& after = receives_[r].block;
      // Pairs with a malformed block are skipped, so they never report an overlap here.
      if (!before.well_formed || !after.well_formed) continue;
      // The earlier block stays busy past its last word for the drain cycles plus the receiver's
      // phase. For example, first_cycle 100, count 4, a drain of 2 and a phase of 1 give
      // busy_until 108, so the next block may start at cycle 108 at the earliest.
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
      // A run holds start_cycle through start_cycle+count-1. A 4-word send at cycle 10 clashes
      // with one at 13; cycle 14 is the first free one.
      if (after.start_cycle < before.start_cycle + before.count) {
        violation(ViolationKind::Exclusivity, {stream.tile}, after.start_cycle,
                  "sends of tile {} at cycles {} and {} overlap", stream.tile, before.start_cycle, after.start_cycle);
      }
    }
  }
}

}  // namespace vorn_verify::detail
