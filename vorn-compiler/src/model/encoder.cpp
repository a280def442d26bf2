/*
 * Checks an encoder configuration and builds the graph of one encoder block: pre-norm
 * self-attention with a residual add, then a feed-forward layer with a second residual add.
 * encoder_graph runs the full check first, so every Graph call after it sees nonzero sequence,
 * hidden and heads. Each builder returns a TensorId, and the next step takes that id as its input.
 */
#include "vorn_compiler/model/encoder.hpp"

#include <fmt/format.h>

#include <utility>

#include "vorn_support/try.hpp"

namespace vorn_compiler {

Result<void> check_encoder_config(const EncoderConfig& config) {
  // Sequence is checked here and not in check_encoder_width, so a caller can check the width
  // fields alone.
  if (config.sequence == 0) return field_error("sequence", "sequence must be at least 1");
  return check_encoder_width(config);
}

Result<void> check_encoder_width(const EncoderConfig& config) {
  // Both fields are checked for zero before the modulo below, so heads 0 never reaches a division.
  for (const auto& [name, value] : {std::pair{"hidden", config.hidden}, std::pair{"heads", config.heads}}) {
    if (value == 0) return field_error(name, fmt::format("{} must be at least 1", name));
  }
  // For example, hidden 768 with heads 12 passes, while hidden 10 with heads 4 fails.
  if (config.hidden % config.heads != 0) {
    return field_error("hidden", fmt::format("hidden {} is not a multiple of heads {}", config.hidden, config.heads));
  }
  return {};
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  VORN_TRY_VOID(check_encoder_config(config));
  // heads is used only by the checks. Every matmul below spans the full hidden width h.
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  constexpr float epsilon = 1e-5F;

  Graph g;
  const TensorId input = g.input("input", {s, h});
  const TensorId wq = g.weight("wq", {h, h});
  const TensorId wk = g.weight("wk", {h, h});
  const TensorId wv = g.weight("wv", {h, h});
  const TensorId wo = g.weight("wo", {h, h});
  const TensorId w1 = g.weight("w1", {h, f});
  const TensorId w2 = g.weight("w2", {f, h});

  VORN_TRY(const TensorId norm1, g.layer_norm("norm1", input, epsilon));
  VORN_TRY(const TensorId q, g.matmul("q", norm1, wq));
  VORN_TRY(const TensorId k, g.matmul("k", norm1, wk));
  VORN_TRY(const TensorId v, g.matmul("v", norm1, wv));
  // With s 4 and h 8, k is [4, 8] and k_transpose is [8, 4], so the scores below come out [4, 4].
  VORN_TRY(const TensorId k_transpose, g.transpose("k_transpose", k, {1, 0}));
  VORN_TRY(const TensorId scores, g.matmul("attention_scores", q, k_transpose));
  // Axis 1 normalises each row of the [s, s] scores, one row per query position.
  VORN_TRY(const TensorId softmax, g.softmax("attention_softmax", scores, 1));
  VORN_TRY(const TensorId context, g.matmul("attention_context", softmax, v));
  VORN_TRY(const TensorId projection, g.matmul("attention_projection", context, wo));
  VORN_TRY(const TensorId residual, g.add("attention_residual", input, projection));
  VORN_TRY(const TensorId norm2, g.layer_norm("norm2", residual, epsilon));
  VORN_TRY(const TensorId up, g.matmul("ffn_up", norm2, w1));
  VORN_TRY(const TensorId gelu, g.gelu("ffn_gelu", up));
  VORN_TRY(const TensorId down, g.matmul("ffn_down", gelu, w2));
  VORN_TRY(const TensorId out, g.add("ffn_residual", residual, down));
  g.mark_output(out);
  return g;
}

}  // namespace vorn_compiler

fmt::format_context::iterator fmt::formatter<vorn_compiler::EncoderConfig>::format(
    const vorn_compiler::EncoderConfig& c, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "EncoderConfig {{ sequence: {}, hidden: {}, heads: {}, feed_forward: {} }}",
                        c.sequence, c.hidden, c.heads, c.feed_forward);
}
