// A stack of transformer encoder layers: what every layer computes, how it is
// sized and planned, and its weights. The transformer planner plans it over
// the tiles, `transformer_reference` computes it on the host in plain float,
// and the ONNX importer reads it from a model exported by PyTorch.
//
// Layer l maps its input x (sequence x hidden, one row per token) to
//   norm_first (pre-norm, the encoder reference's layer):
//     r = x + attention(norm1(x));  output = r + feed_forward(norm2(r))
//   otherwise (post-norm, PyTorch's default):
//     r = norm1(x + attention(x));  output = norm2(r + feed_forward(r))
// where attention is multi-head scaled dot-product attention over `heads`
// heads of hidden / heads columns followed by the output projection, and
// feed_forward(y) = activation(y w1 + b1) w2 + b2. Layer l + 1 reads layer l's
// output. The plain configuration (tanh GeLU, pre-norm, no biases, no gains)
// makes every layer exactly `encoder_reference`.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "vorn_compiler/model/encoder.hpp"
#include "vorn_support/describe.hpp"
#include "vorn_support/options.hpp"

namespace vorn_compiler {

// The feed-forward block's activation.
enum class Activation : std::uint8_t {
  GeluTanh,  // gelu() of the encoder reference: the tanh approximation
  GeluErf,   // the exact GeLU, 0.5 x (1 + erf(x / sqrt 2))
  Relu,      // max(x, 0)
};

struct TransformerConfig {
  std::uint16_t layers = 2;            // encoder layers, at least 1
  std::uint16_t sequence = 128;        // token rows S
  std::uint16_t hidden = 256;          // model width H
  std::uint16_t heads = 4;             // attention heads; H / heads columns each
  std::uint16_t feed_forward = 1024;   // inner width F of the feed-forward block
  std::uint16_t tile_count = 1472;     // tiles planned over (the schedule's tile count)
  std::uint32_t data_base = 0xa0000;   // first byte of each tile's resident data window
  std::uint32_t data_limit = 0xe8000;  // end (exclusive) of that window
  // Most token rows of one row shard of the activations (and so of one
  // attention task's queries); 0 asks the planner to choose.
  std::uint16_t row_block = 0;
  // Plan one layer program that the host runs once per layer, loading that
  // layer's weights into the same placements between runs, instead of keeping
  // every layer's weights resident.
  bool stream_weights = false;
  // What every layer computes beyond the encoder reference's layer.
  Activation activation = Activation::GeluTanh;
  bool norm_first = true;        // pre-norm (true) or post-norm (false), as above
  bool projection_bias = false;  // every projection adds its bias row
  bool norm_affine = false;      // every layer norm scales by its gain and adds its bias
  float norm_epsilon = 1e-5f;    // added to the variance in every layer norm

  bool operator==(const TransformerConfig&) const = default;

  // The shape of one layer as the encoder reference takes it.
  [[nodiscard]] EncoderConfig encoder() const noexcept {
    return EncoderConfig{.sequence = sequence, .hidden = hidden, .heads = heads, .feed_forward = feed_forward};
  }
};

// One layer's parameters. Matrices are row-major and multiply from the right
// (y = x w): wq, wk, wv, wo are hidden x hidden, w1 hidden x feed_forward, w2
// feed_forward x hidden. The bias rows and the norms' gains and biases have
// one value per output column; they are empty when the configuration leaves
// them out (projection_bias, norm_affine false).
struct TransformerLayerWeights {
  std::vector<float> wq, wk, wv, wo, w1, w2;
  std::vector<float> bq, bk, bv, bo, b1, b2;
  std::vector<float> norm1_gain, norm1_bias, norm2_gain, norm2_bias;

  bool operator==(const TransformerLayerWeights&) const = default;

  // Reproducible weights of layer `layer`: the six matrices are those of
  // EncoderWeights::deterministic with every seed raised by 6 x layer (layer
  // 0 equals it). The vectors are present when the configuration asks for
  // them; vector j of bq, bk, bv, bo, b1, b2, norm1_gain, norm1_bias,
  // norm2_gain, norm2_bias (j = 0 to 9) has seed s = 7 + j + 10 x layer and
  // holds, at index i with m = (17 i + 31 s) mod 101 as for the matrices,
  //   biases: (m - 50) / 1000       (within +-0.05)
  //   gains:  1 + (m - 50) / 500    (within 0.9 to 1.1)
  // each float operation rounded in the order written. Like the encoder's,
  // sizes that cannot be held throw std::length_error.
  [[nodiscard]] static TransformerLayerWeights deterministic(const TransformerConfig& config, std::uint16_t layer);
};

// Every layer's weights, in layer order.
using TransformerWeights = std::vector<TransformerLayerWeights>;

[[nodiscard]] TransformerWeights deterministic_weights(const TransformerConfig& config);

constexpr auto describe(std::type_identity<Activation>) {
  using namespace vorn_support::describing;
  return enumeration(named(Activation::GeluTanh, "GeluTanh"), named(Activation::GeluErf, "GeluErf"),
                     named(Activation::Relu, "Relu"));
}

constexpr auto describe(std::type_identity<TransformerConfig>) {
  using namespace vorn_support::describing;
  using C = TransformerConfig;
  return record<C>("TransformerConfig", member("layers", &C::layers), member("sequence", &C::sequence),
                   member("hidden", &C::hidden), member("heads", &C::heads), member("feed_forward", &C::feed_forward),
                   member("tile_count", &C::tile_count), member("data_base", &C::data_base),
                   member("data_limit", &C::data_limit), member("row_block", &C::row_block),
                   member("stream_weights", &C::stream_weights), member("activation", &C::activation),
                   member("norm_first", &C::norm_first), member("projection_bias", &C::projection_bias),
                   member("norm_affine", &C::norm_affine), member("norm_epsilon", &C::norm_epsilon));
}

// The settings vornc's `transformer` command and Python's plan_transformer
// offer; TransformerConfig{} holds their defaults.
constexpr auto describe_options(std::type_identity<TransformerConfig>) {
  using namespace vorn_support::option_building;
  using C = TransformerConfig;
  return options<C>(
      option("layers", &C::layers, "encoder layers"), option("sequence", &C::sequence, "token rows"),
      option("hidden", &C::hidden, "model width"),
      option("heads", &C::heads, "attention heads (hidden / heads columns each)"),
      option("feed-forward", &C::feed_forward, "inner width of the feed-forward block"),
      option("tiles", &C::tile_count, "tiles planned over"),
      option("data-base", &C::data_base, "first byte of each tile's resident data window").hexadecimal(),
      option("data-limit", &C::data_limit, "end of each tile's resident data window").hexadecimal(),
      option("row-block", &C::row_block, "most token rows of one row shard (0: the planner chooses)"),
      option("stream-weights", &C::stream_weights,
             "plan one layer program that runs once per layer, the host loading each layer's weights"),
      option("activation", &C::activation, "the feed-forward activation")
          .words(word(Activation::GeluTanh, "gelu-tanh"), word(Activation::GeluErf, "gelu-erf"),
                 word(Activation::Relu, "relu")),
      option("norm-first", &C::norm_first, "normalise before attention and feed-forward (pre-norm); off: post-norm"),
      option("projection-bias", &C::projection_bias, "every projection adds its bias row"),
      option("norm-affine", &C::norm_affine, "every layer norm scales by its gain and adds its bias"),
      option("norm-epsilon", &C::norm_epsilon, "added to the variance in every layer norm"));
}

}  // namespace vorn_compiler
