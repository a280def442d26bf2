// Sources: a send reads from the group's source address, inside an
// allocation of the group's tensor on its tile.
#include "epoch_verifier.hpp"

#include "vorn_exchange/decode.hpp"

namespace vorn_verify::detail {

// Checks where send `i` (of a group) reads and says whether its tile held
// those bytes before the phase.
EpochVerifier::SourceRead EpochVerifier::check_source(std::size_t i) {
  const SendInfo& send = sends_[i];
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
    return SourceRead::Outside;
  }
  return held ? SourceRead::Held : SourceRead::Relayed;
}

// The base word of the group's own sender row.
std::optional<std::uint32_t> EpochVerifier::group_source_base(const LoweredExchangeGroup& group) {
  for (const std::uint32_t w : row_words(group.sender)) {
    const vorn_exchange::Instruction in = vorn_exchange::decode(w);
    if (in.opcode == vorn_exchange::Opcode::Send) return in.base_word;
  }
  return std::nullopt;
}

}  // namespace vorn_verify::detail
