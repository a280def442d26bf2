// Streams: every tile program laid out as sends and receive blocks, and the
// words that make no sense in it.
#include "epoch_verifier.hpp"

#include "vorn_exchange/decode.hpp"

namespace vorn_verify::detail {

namespace {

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

}  // namespace

// Lays out the stream of every tile program, reporting what is malformed in
// it, and records its sends and receive blocks.
void EpochVerifier::lay_out_streams() {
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
    check_stream_span(tile);
    stream_of_tile_[tile] = streams_.size();
    streams_.push_back({tile, *physical, sends_.size(), receives_.size()});
    for (const SendRun& run : layout_.sends) sends_.push_back({streams_.size() - 1, run, NONE, 0});
    for (const ReceiveBlock& block : layout_.receives) {
      receives_.push_back({streams_.size() - 1, Received(block), NONE, Target{}});
    }
    totals_.receive_blocks += layout_.receives.size();
  }
}

}  // namespace vorn_verify::detail
