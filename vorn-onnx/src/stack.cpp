// Matches the steps read from a graph to a stack of encoder layers, from the
// output back to the input, and takes the configuration and the weights from
// the matched steps.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "steps.hpp"

namespace vorn_onnx::detail {

namespace {

using vorn_compiler::Activation;

// Holds the step ids matched for one encoder layer. `input` is the step that feeds the layer, and
// 0 there means the graph input, which ends the walk in run. `norm_first` tells whether the layer
// is pre-norm or post-norm.
struct Layer {
  StepId input = 0;
  bool norm_first = false;
  StepId norm1 = 0, norm2 = 0;
  StepId q = 0, k = 0, v = 0, o = 0, w1 = 0, w2 = 0;
  StepId activation = 0, attention = 0;
};

// Walks back from the graph output one layer at a time. Each match fills a Layer, and that layer's
// input becomes the next step to match. The matcher keeps a reference to the graph, so the graph
// must outlive it.
class StackMatcher {
 public:
  StackMatcher(const StepGraph& graph, std::string file) : g_(graph), file_(std::move(file)) {}

  std::expected<Stack, ImportError> run();

 private:
  const Step& at(StepId id) const { return g_.steps[id]; }
  bool is(StepId id, StepKind kind) const { return at(id).kind == kind; }

  // attention(y) ending in the output projection `o`.
  bool attention(StepId y, StepId o, Layer& layer) const {
    // The Attention step must feed a Linear `o`, and every Attention input must be a Linear
    // reading `y`. Inputs 0, 1 and 2 are then taken as q, k and v in that order.
    if (!is(o, StepKind::Linear) || !is(at(o).inputs[0], StepKind::Attention)) return false;
    const StepId a = at(o).inputs[0];
    for (const StepId p : at(a).inputs) {
      if (!is(p, StepKind::Linear) || at(p).inputs[0] != y) return false;
    }
    layer.attention = a;
    layer.q = at(a).inputs[0];
    layer.k = at(a).inputs[1];
    layer.v = at(a).inputs[2];
    layer.o = o;
    return true;
  }
  // feed_forward(y) ending in the second projection `w2`.
  bool feed_forward(StepId y, StepId w2, Layer& layer) const {
    // Matches the chain y -> Linear w1 -> Act -> Linear w2. Layer fields are written only after
    // the whole chain has matched.
    if (!is(w2, StepKind::Linear) || !is(at(w2).inputs[0], StepKind::Act)) return false;
    const StepId act = at(w2).inputs[0];
    const StepId w1 = at(act).inputs[0];
    if (!is(w1, StepKind::Linear) || at(w1).inputs[0] != y) return false;
    layer.activation = act;
    layer.w1 = w1;
    layer.w2 = w2;
    return true;
  }
  // r = x + attention(norm1(x)) (pre-norm) or r = norm1(x + attention(x)).
  bool first_half(StepId r, bool norm_first, Layer& layer) const {
    // In post-norm the residual sum sits under norm1, so it is unwrapped first. In pre-norm `r`
    // itself must be the Add.
    StepId sum = r;
    if (!norm_first) {
      if (!is(r, StepKind::Norm)) return false;
      layer.norm1 = r;
      sum = at(r).inputs[0];
    }
    if (!is(sum, StepKind::Add)) return false;
    // Addition is commutative, so both operand orders are tried and the first order that matches
    // wins.
    for (const auto& [x, branch] :
         {std::pair{at(sum).inputs[0], at(sum).inputs[1]}, std::pair{at(sum).inputs[1], at(sum).inputs[0]}}) {
      if (!norm_first && attention(x, branch, layer)) {
        layer.input = x;
        return true;
      }
      if (norm_first && is(branch, StepKind::Linear) && is(at(branch).inputs[0], StepKind::Attention)) {
        // The norm is found through q's input. The following call to attention() then checks that
        // k and v also read that same norm.
        const StepId q = at(at(branch).inputs[0]).inputs[0];
        const StepId n = at(q).inputs[0];
        if (is(n, StepKind::Norm) && at(n).inputs[0] == x && attention(n, branch, layer)) {
          layer.norm1 = n;
          layer.input = x;
          return true;
        }
      }
    }
    return false;
  }
  // The layer ending in `out`, pre-norm or post-norm.
  std::optional<Layer> layer_ending(StepId out) const {
    Layer layer;
    // Post-norm: out = norm2(r + feed_forward(r)).
    if (is(out, StepKind::Norm) && is(at(out).inputs[0], StepKind::Add)) {
      const Step& sum = at(at(out).inputs[0]);
      for (const auto& [r, branch] :
           {std::pair{sum.inputs[0], sum.inputs[1]}, std::pair{sum.inputs[1], sum.inputs[0]}}) {
        // The layer is reset on each try so that fields set by an order that failed cannot leak
        // into the next attempt.
        layer = Layer{};
        layer.norm_first = false;
        layer.norm2 = out;
        if (feed_forward(r, branch, layer) && first_half(r, false, layer)) return layer;
      }
    }
    // Pre-norm: out = r + feed_forward(norm2(r)).
    if (is(out, StepKind::Add)) {
      const Step& sum = at(out);
      for (const auto& [r, branch] :
           {std::pair{sum.inputs[0], sum.inputs[1]}, std::pair{sum.inputs[1], sum.inputs[0]}}) {
        // The norm that feeds w1 has to be found before feed_forward() runs, because the
        // feed-forward input here is norm2 and not `r`.
        if (!is(branch, StepKind::Linear) || !is(at(branch).inputs[0], StepKind::Act)) continue;
        const StepId w1 = at(at(branch).inputs[0]).inputs[0];
        if (!is(w1, StepKind::Linear)) continue;
        const StepId n = at(w1).inputs[0];
        if (!is(n, StepKind::Norm) || at(n).inputs[0] != r) continue;
        layer = Layer{};
        layer.norm_first = true;
        layer.norm2 = n;
        if (feed_forward(n, branch, layer) && first_half(r, true, layer)) return layer;
      }
    }
    return std::nullopt;
  }

  std::unexpected<ImportError> refuse(std::string reason) const {
    return std::unexpected(ImportError{ImportErrorKind::Unsupported, file_, std::move(reason), {}});
  }

  const StepGraph& g_;
  std::string file_;
};

// Collects layers from the output towards the input, then reverses them so that layers[0] is the
// one nearest the input. All shared settings are taken from that first layer, and every other
// layer is checked against them.
std::expected<Stack, ImportError> StackMatcher::run() {
  std::vector<Layer> layers;
  StepId out = g_.output;
  while (out != 0) {
    const std::optional<Layer> layer = layer_ending(out);
    if (!layer) {
      // This gives a specific message when the unmatched step is a norm placed on a complete layer
      // or on the input. For example, a stack followed by a final norm fails the layer match and
      // lands here.
      if (is(out, StepKind::Norm) && (layer_ending(at(out).inputs[0]) || at(out).inputs[0] == 0)) {
        return refuse(
            fmt::format("a layer norm after the last layer ({}, TransformerEncoder(norm=...)) is not "
                        "supported: export the stack without its final norm",
                        at(out).node));
      }
      return refuse(fmt::format(
          "{} (layer {} from the end) ends neither a post-norm encoder layer, norm2(r + ff(r)) with r = norm1(x + "
          "attention(x)), nor a pre-norm one, r + ff(norm2(r)) with r = x + attention(norm1(x)), where ff(y) = "
          "linear2(activation(linear1(y)))",
          at(out).node, layers.size() + 1));
    }
    layers.push_back(*layer);
    out = layer->input;
  }
  if (layers.empty()) return refuse("the output is the input: the graph holds no encoder layer");
  std::reverse(layers.begin(), layers.end());

  // The hidden width is read from step 0, the graph input.
  const std::uint64_t hidden = at(0).width;
  const Layer& first = layers.front();
  const std::uint64_t heads = at(first.attention).heads;
  const std::uint64_t feed_forward = at(first.w1).width;
  const Activation activation = at(first.activation).activation;
  const float epsilon = at(first.norm1).epsilon;
  // The limit is 65535, so every count checked here can pass through the uint16_t casts below
  // without truncating.
  constexpr std::uint64_t most = std::numeric_limits<std::uint16_t>::max();
  if (hidden > most || feed_forward > most || g_.sequence > most || layers.size() > most) {
    return refuse(fmt::format("hidden {}, feed-forward {}, sequence {} and {} layers: each must be at most {}", hidden,
                              feed_forward, g_.sequence, layers.size(), most));
  }
  // Only the first norm is range-checked here. Every other norm must match its bits exactly, which
  // covers them too.
  if (!std::isfinite(epsilon) || epsilon < 0.0f) {
    return refuse(fmt::format("the layer norm {} has epsilon {}; it must be finite and at least 0",
                              at(first.norm1).node, epsilon));
  }
  bool projection_bias = false;
  bool norm_affine = false;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const Layer& layer = layers[l];
    const Step& a = at(layer.attention);
    for (const StepId p : {layer.q, layer.k, layer.v, layer.o}) {
      if (at(p).width != hidden || at(p).width_in != hidden) {
        return refuse(fmt::format("layer {}: the attention projection {} maps {} to {} columns, not hidden {} to {}", l,
                                  at(p).node, at(p).width_in, at(p).width, hidden, hidden));
      }
    }
    // A zero head count is refused here, before the division that follows. For example, hidden 512
    // with 8 heads passes, while 6 heads fails because 512 % 6 = 2.
    if (a.heads != heads || a.heads == 0 || hidden % a.heads != 0) {
      return refuse(fmt::format("layer {}: {} heads where layer 0 has {} (hidden {})", l, a.heads, heads, hidden));
    }
    const double head_columns = static_cast<double>(hidden / heads);
    // The scale must be 1/sqrt(head columns) within 1e-5. For example, hidden 512 over 8 heads
    // gives 64 columns, and a scale of 0.125 gives 0.125 * 8 = 1. Written as !(x <= 1e-5), the
    // test also refuses a NaN scale.
    if (!(std::fabs(a.scale * std::sqrt(head_columns) - 1.0) <= 1e-5)) {
      return refuse(fmt::format("layer {}: the attention scales its scores by {}, not 1 / sqrt({}) (the head columns)",
                                l, a.scale, hidden / heads));
    }
    if (at(layer.w1).width != feed_forward || at(layer.w1).width_in != hidden || at(layer.w2).width != hidden) {
      return refuse(
          fmt::format("layer {}: the feed-forward projections are {} x {} and {} x {}, where layer 0's "
                      "are {} x {} and {} x {}",
                      l, at(layer.w1).width_in, at(layer.w1).width, at(layer.w2).width_in, at(layer.w2).width, hidden,
                      feed_forward, feed_forward, hidden));
    }
    if (at(layer.activation).activation != activation) {
      return refuse(fmt::format("layer {}: its activation {} differs from layer 0's ({})", l, at(layer.activation).node,
                                at(first.activation).node));
    }
    if (layer.norm_first != first.norm_first) {
      return refuse(fmt::format("layer {} is {} but layer 0 is {}: a stack has one kind of layer", l,
                                layer.norm_first ? "pre-norm" : "post-norm",
                                first.norm_first ? "pre-norm" : "post-norm"));
    }
    for (const StepId n : {layer.norm1, layer.norm2}) {
      // Comparing the bit patterns demands exactly the same float, not merely an approximately
      // equal one.
      if (std::bit_cast<std::uint32_t>(at(n).epsilon) != std::bit_cast<std::uint32_t>(epsilon)) {
        return refuse(fmt::format("layer {}: the layer norm {} has epsilon {}, layer 0's first has {}", l, at(n).node,
                                  at(n).epsilon, epsilon));
      }
      // One affine norm anywhere makes the whole stack affine. Norms without their own gain or
      // bias are then filled with defaults below.
      norm_affine = norm_affine || !at(n).gain.empty() || !at(n).bias.empty();
    }
    for (const StepId p : {layer.q, layer.k, layer.v, layer.o, layer.w1, layer.w2}) {
      projection_bias = projection_bias || !at(p).bias.empty();
    }
  }

  Stack stack;
  vorn_compiler::TransformerConfig& config = stack.config;
  // The range check above keeps these narrowing casts exact. The head count fits as well, because
  // it divides hidden.
  config.layers = static_cast<std::uint16_t>(layers.size());
  config.sequence = static_cast<std::uint16_t>(g_.sequence);
  config.hidden = static_cast<std::uint16_t>(hidden);
  config.heads = static_cast<std::uint16_t>(heads);
  config.feed_forward = static_cast<std::uint16_t>(feed_forward);
  config.activation = activation;
  config.norm_first = first.norm_first;
  config.projection_bias = projection_bias;
  config.norm_affine = norm_affine;
  config.norm_epsilon = epsilon;

  // When no projection in the stack has a bias, every bias vector stays empty. Otherwise a
  // projection without a bias gets zeros of its output width, such as 512 zeros for q when hidden
  // is 512.
  const auto bias_of = [&](StepId p) {
    if (!projection_bias) return std::vector<float>{};
    return at(p).bias.empty() ? std::vector<float>(at(p).width, 0.0f) : at(p).bias;
  };
  // Missing gains become ones of hidden width, so an affine norm with no gain leaves its input
  // unscaled.
  const auto gain_of = [&](StepId n) {
    if (!norm_affine) return std::vector<float>{};
    return at(n).gain.empty() ? std::vector<float>(hidden, 1.0f) : at(n).gain;
  };
  const auto norm_bias_of = [&](StepId n) {
    if (!norm_affine) return std::vector<float>{};
    return at(n).bias.empty() ? std::vector<float>(hidden, 0.0f) : at(n).bias;
  };
  // Layers are now in input-to-output order, so stack.weights[i] belongs to layer i counted from
  // the input.
  for (const Layer& layer : layers) {
    vorn_compiler::TransformerLayerWeights w;
    w.wq = *at(layer.q).weight;
    w.wk = *at(layer.k).weight;
    w.wv = *at(layer.v).weight;
    w.wo = *at(layer.o).weight;
    w.w1 = *at(layer.w1).weight;
    w.w2 = *at(layer.w2).weight;
    w.bq = bias_of(layer.q);
    w.bk = bias_of(layer.k);
    w.bv = bias_of(layer.v);
    w.bo = bias_of(layer.o);
    w.b1 = bias_of(layer.w1);
    w.b2 = bias_of(layer.w2);
    w.norm1_gain = gain_of(layer.norm1);
    w.norm1_bias = norm_bias_of(layer.norm1);
    w.norm2_gain = gain_of(layer.norm2);
    w.norm2_bias = norm_bias_of(layer.norm2);
    stack.weights.push_back(std::move(w));
  }
  return stack;
}

}  // namespace

// The file name is used only in the messages of refused imports.
std::expected<Stack, ImportError> match_stack(const StepGraph& graph, const std::string& file) {
  return StackMatcher(graph, file).run();
}

}  // namespace vorn_onnx::detail
