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

// The shapes an encoder layer takes: sequence at least 1, then
// check_encoder_width; the first rule broken as CompileError::Graph naming
// its field ("hidden 9 is not a multiple of heads 2").
[[nodiscard]] Result<void> check_encoder_config(const EncoderConfig& config);

// The width's rules alone: hidden and heads at least 1, hidden a multiple of
// heads (encoder_reference computes any width; vornc reference holds it to
// these, as vornc encoder does).
[[nodiscard]] Result<void> check_encoder_width(const EncoderConfig& config);

// Builds the encoder layer's graph (check_encoder_config first): 22 tensors,
// 15 operations, one output.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

}  // namespace vorn_compiler

VORN_DEBUG_FORMATTER(vorn_compiler::EncoderConfig);
