// The encoder graph: one transformer encoder layer (single-head attention and
// a feed-forward block) built from a small configuration record.
#pragma once

#include <cstdint>

#include "vorn_compiler/model/graph.hpp"
#include "vorn_ir/error.hpp"

namespace vorn_compiler {

struct EncoderConfig {
  std::uint64_t sequence = 32;       // token rows S
  std::uint64_t hidden = 64;         // model width H
  std::uint64_t heads = 4;           // only constrains `hidden`; the graph has one head
  std::uint64_t feed_forward = 256;  // inner width F of the feed-forward block

  bool operator==(const EncoderConfig&) const = default;

  // The defaults: sequence 32, hidden 64, heads 4, feed_forward 256.
  [[nodiscard]] static EncoderConfig default_config() { return EncoderConfig{}; }
};

// Builds the encoder layer's graph: 22 tensors, 15 operations, one output.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

}  // namespace vorn_compiler

VORN_DEBUG_FORMATTER(vorn_compiler::EncoderConfig);
