// Addresses: a receive writes at its tensor's staging allocation for the
// phase, inside the receive window and that allocation, over no data held in
// the phase and no other receive of the epoch.
#include "epoch_verifier.hpp"

#include <algorithm>

namespace vorn_verify::detail {

// The target of every fed receive, tile by tile: a tile's allocations are
// looked up while they are at hand, not once per group.
void EpochVerifier::find_targets() {
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    for (std::size_t r = streams_[s].receive_begin; r < receive_end(s); ++r) {
      const LoweredExchangeGroup* group = group_of_receive(receives_[r]);
      if (group != nullptr) receives_[r].target = staging_target(group->tensor, streams_[s].tile);
    }
  }
}

// The first staging allocation of `tensor` for this phase on `tile`.
Target EpochVerifier::staging_target(TensorId tensor, std::uint16_t tile) const {
  for (const auto& entry : allocations_.of(tensor, tile)) {
    if (entry.staging_phase == phase_) return Target{entry.address, entry.size, true};
  }
  return Target{};
}

// No receive writes over another receive of the epoch or over data held
// during the phase (each receive's own target is checked with its group).
void EpochVerifier::check_addresses() {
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

void EpochVerifier::check_receive_target(std::uint16_t tile, const Received& block, TensorId tensor,
                                         const Target& target) {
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
              "receive of tensor {} on tile {} writes at {:#x}, its staging allocation is at {:#x}", tensor.value, tile,
              block.window, target.address);
  }
  if (block.window < target.address || end > std::uint64_t{target.address} + target.size) {
    violation(ViolationKind::Addresses, {tile}, block.first_cycle,
              "receive of tensor {} on tile {} writes {:#x}..{:#x}, outside its allocation {:#x}..{:#x}", tensor.value,
              tile, block.window, end, target.address, std::uint64_t{target.address} + target.size);
  }
}

// No receive writes over another tensor's allocation holding data now.
void EpochVerifier::check_overwrites(std::uint16_t tile) {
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

}  // namespace vorn_verify::detail
