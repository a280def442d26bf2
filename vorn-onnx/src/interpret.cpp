// Reads a folded graph node by node. Every tensor gets a value that says what
// it holds: a constant, the rows of a step (sequence x width, whatever unit
// axes the export keeps), a stage of a decomposed layer norm or GeLU, or a
// stage of the attention with each axis labelled (sequence, head, head
// column, query, key). A node is understood when a rule takes its inputs'
// values to its outputs'; any other node is listed, and its output passes on
// as unknown so that the rest of the graph is still read (nodes that only
// follow an unknown value are not listed again).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "attributes.hpp"
#include "steps.hpp"
#include "tensor.hpp"

namespace vorn_onnx::detail {

namespace {

using Dims = std::vector<std::int64_t>;

// Axis roles in a Heads value: Unit is a size-1 axis, Seq the sequence, Head the head index, Dim
// the head columns, and Query and Key the two sequence axes of the scores. The matmul rule needs
// the leading axes to hold exactly one Head, with every other leading axis Unit.
enum class Label : std::uint8_t { Unit, Seq, Head, Dim, Query, Key };

// A value whose meaning is not known; its shape, when set, still lets a later Shape node fold.
struct Unknown {
  std::optional<Dims> shape;
};
// A known tensor, either an initializer or the result of folding.
struct Const {
  // Shared, so that a projection's weight is the initializer's own floats.
  std::shared_ptr<const Tensor> tensor;
};
// Activations as a step's output rows; any shape whose last axis is the width and whose other axes
// multiply to the sequence.
struct Rows {
  StepId step = 0;
  Dims shape;  // the last axis is the width; the others multiply to the sequence
};
// A decomposed layer norm of step x, stage by stage.
struct NormPart {
  // The stages follow the chain in order, and each stage indexes the table of next ops in
  // expected_after, so reordering them changes the messages.
  enum Stage : std::uint8_t { Mean, Centered, Squared, Variance, VarianceEpsilon, Deviation } stage;
  StepId x = 0;
  Dims shape;
  // Stays 0 until the Add of the epsilon; from VarianceEpsilon on it carries that scalar, and div
  // copies it into the Norm step.
  float epsilon = 0.0f;
};
// The exact GeLU of step x as the export spells it.
struct GeluPart {
  // As with NormPart, the order follows the chain and indexes expected_after's table.
  enum Stage : std::uint8_t { Scaled, Erf, ErfPlusOne, Product } stage;
  StepId x = 0;
  Dims shape;
};
// The attention, per head: the projections split into heads, the scores,
// the probabilities and the context.
struct Heads {
  enum Role : std::uint8_t { Projection, Scores, Probabilities, Context } role;
  // For Projection, q is the Linear step that was split into heads. Scores set q and k to the
  // query and key projections, and Context adds v.
  StepId q = 0, k = 0, v = 0;  // Projection: q is the projection split into heads
  std::vector<Label> labels;
  Dims shape;
  // Collects every constant the queries, keys or scores were multiplied by or divided by. For
  // example, a Div of the scores by 8 gives 0.125. matmul multiplies the two factors of the scores
  // together.
  double scale = 1.0;
};

using Value = std::variant<Unknown, Const, Rows, NormPart, GeluPart, Heads>;

struct Entry {
  Value value;
  int producer = -1;  // node index, -1 for initializers and the input
  // Made by a node that was not understood, standing in for what that node
  // would have made: a node that fails on it is not listed again.
  bool stand_in = false;
};

// What an unknown node with this one activation input is taken to have made,
// so that reading goes on after it: the next stage of a chain whose single-
// input op it replaced (an activation, the softmax, the GeLU's erf), or the
// value itself.
std::optional<Value> stand_in_for(const Value& value) {
  // A failed Softmax on the scores is taken to have given probabilities, and a failed Erf on the
  // scaled rows its erf. Rows and Heads pass on unchanged. Other NormPart and GeluPart stages, and
  // Const and Unknown values, give nothing, so the node's outputs become Unknown.
  if (const auto* h = std::get_if<Heads>(&value); h != nullptr && h->role == Heads::Scores) {
    Heads p = *h;
    p.role = Heads::Probabilities;
    return p;
  }
  if (const auto* g = std::get_if<GeluPart>(&value); g != nullptr && g->stage == GeluPart::Scaled) {
    return GeluPart{GeluPart::Erf, g->x, g->shape};
  }
  if (std::holds_alternative<Rows>(value) || std::holds_alternative<Heads>(value)) return value;
  return std::nullopt;
}

// What a rule gives: the outputs, or what was expected instead.
using RuleResult = std::expected<std::vector<Value>, std::string>;

std::string shape_text(const Dims& dims) { return dims_text(dims); }

// An op type as written when it is a plain word, quoted and escaped
// otherwise, so that every message stays on its line.
std::string op_text(const std::string& op) {
  // For example, "Gelu" or "com.x.Op" is shown as is, while a name containing a space or a quote
  // is printed quoted and escaped.
  const bool plain = !op.empty() && std::all_of(op.begin(), op.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
  return plain ? op : fmt::format("{:?}", op);
}

// A Const gives its tensor's dims; every other alternative has a shape member, which for Unknown
// may be empty.
std::optional<Dims> shape_of(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::optional<Dims> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Unknown>) {
          return v.shape;
        } else if constexpr (std::is_same_v<T, Const>) {
          return v.tensor->dims;
        } else {
          return v.shape;
        }
      },
      value);
}

// An empty shape gives 1, the element count of a scalar.
std::uint64_t product(std::span<const std::int64_t> dims) {
  std::uint64_t p = 1;
  for (const std::int64_t d : dims) p *= static_cast<std::uint64_t>(d);
  return p;
}

// Relative tolerance of 1e-6 times the target. For example, the float 1.4142135 matches sqrt 2,
// since the difference is about 6e-8 against a bound of about 1.4e-6. A target of 0 would need an
// exact match.
bool near(double value, double target) { return std::fabs(value - target) <= 1e-6 * std::fabs(target); }

// A constant float holding one value (any shape of one element).
std::optional<float> scalar(const Value& value) {
  // Any shape with a single element qualifies, such as [] or [1, 1]; an integer constant does not.
  const auto* c = std::get_if<Const>(&value);
  if (c == nullptr || !c->tensor->is_float() || c->tensor->floats.size() != 1) return std::nullopt;
  return c->tensor->floats[0];
}

// A constant float vector of `width` values along the last axis (other axes 1).
const std::vector<float>* row_vector(const Value& value, std::uint64_t width) {
  // The last axis must equal `width` and the tensor must hold exactly `width` floats. So [768] and
  // [1, 768] pass for width 768, while [2, 384] fails for width 384 because it holds 768 floats.
  const auto* c = std::get_if<Const>(&value);
  if (c == nullptr || !c->tensor->is_float() || c->tensor->dims.empty()) return nullptr;
  if (static_cast<std::uint64_t>(c->tensor->dims.back()) != width || c->tensor->floats.size() != width) return nullptr;
  return &c->tensor->floats;
}

// The axis attribute's value as a non-negative axis of `rank` dimensions.
std::optional<std::size_t> last_axis(std::int64_t axis, std::size_t rank) {
  // Gives a value only when the axis, after a negative axis is counted from the end, is the last
  // one. For example, axis -1 of rank 3 gives 2, and axis 1 of rank 3 gives nothing.
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < 0) axis += r;
  if (axis != r - 1) return std::nullopt;
  return static_cast<std::size_t>(axis);
}

Step make_step(StepKind kind, std::vector<StepId> inputs, std::uint64_t width) {
  Step s;
  s.kind = kind;
  s.inputs = std::move(inputs);
  s.width = width;
  return s;
}

// Builds the step list while it reads the graph in node order. A StepId is an index into steps_,
// and step 0 is always the input. Steps are only ever appended, so ids stay valid. A step that
// takes on a bias or gain is copied to a new id, and the earlier step stays in the list.
class Interpreter {
 public:
  Interpreter(onnx::GraphProto& graph, std::uint64_t sequence, std::int64_t opset, std::string file)
      : graph_(graph), sequence_(sequence), opset_(opset), file_(std::move(file)) {}

  std::expected<StepGraph, ImportError> run(const std::string& input_name, const Dims& input_shape);

 private:
  // Rules by op.
  RuleResult rule(const onnx::NodeProto& node, const std::vector<const Value*>& in);
  RuleResult matmul(const Value& a, const Value& b, const onnx::NodeProto& node);
  RuleResult gemm(const onnx::NodeProto& node, const std::vector<const Value*>& in);
  RuleResult add(const Value& a, const Value& b, const onnx::NodeProto& node);
  RuleResult mul(const Value& a, const Value& b, const onnx::NodeProto& node);
  RuleResult div(const Value& a, const Value& b, const onnx::NodeProto& node);
  RuleResult reshape(const Value& a, const Value& shape, const onnx::NodeProto& node);
  RuleResult transpose(const Value& a, const onnx::NodeProto& node);
  RuleResult slice(const onnx::NodeProto& node, const std::vector<const Value*>& in);
  RuleResult layer_normalization(const onnx::NodeProto& node, const std::vector<const Value*>& in);

  std::string expected_after(const Value& value) const;
  UnsupportedNode unsupported_node(const onnx::NodeProto& node, const std::vector<const Value*>& in,
                                   const std::string& expected,
                                   const std::unordered_map<std::string, Entry>& values) const;
  std::string node_label(const onnx::NodeProto& node) const {
    return fmt::format("{:?} ({})", node.name(), op_text(node.op_type()));
  }
  // Tags the step with the label of the node being read, so later messages can name where each
  // step came from.
  StepId add_step(Step step) {
    step.node = current_;
    steps_.push_back(std::move(step));
    return steps_.size() - 1;
  }
  const Step& step(StepId id) const { return steps_[id]; }
  Rows rows_of(StepId id, Dims shape) const { return Rows{id, std::move(shape)}; }

  // Mutable because run clears each initializer's data once it has been copied into a Const.
  onnx::GraphProto& graph_;
  // The settled sequence length. The Reshape rules require the axes in front of the width to
  // multiply to it.
  std::uint64_t sequence_;
  std::int64_t opset_;
  std::string file_;
  std::vector<Step> steps_;
  std::string current_;  // the node being read, for the steps it makes
};

// Builds the "expected" text of an unsupported node from what its input follows: for Rows, the
// kind of step that made them; for a chain part, the op that should come next.
std::string Interpreter::expected_after(const Value& value) const {
  constexpr std::string_view norm_chain = "ReduceMean, Sub, Pow 2, ReduceMean, Add epsilon, Sqrt, Div";
  constexpr std::string_view gelu_chain = "Div by sqrt 2, Erf, Add 1, Mul by the input, Mul by 0.5";
  if (const auto* r = std::get_if<Rows>(&value)) {
    switch (step(r->step).kind) {
      case StepKind::Input:
      case StepKind::Add:
        return "a layer norm (LayerNormalization, or the chain ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div, "
               "Mul, Add), a projection (MatMul or Gemm by a constant matrix) or a residual Add";
      case StepKind::Norm:
        return "a projection (MatMul or Gemm by a constant matrix), the norm's gain (Mul) or bias (Add), or a "
               "residual Add";
      case StepKind::Linear:
        return "the projection's bias (Add), the feed-forward activation (Relu, or GeLU as Div, Erf, Add, Mul, Mul), "
               "the q/k/v Slice of the packed projection, the head Reshape, or a residual Add";
      case StepKind::Act: return "the feed-forward block's second projection (MatMul or Gemm by a constant matrix)";
      case StepKind::Attention: return "the attention's output projection (MatMul or Gemm by a constant matrix)";
    }
  }
  if (const auto* n = std::get_if<NormPart>(&value)) {
    // Indexed by stage: the op that should follow each stage. For example, after Mean (stage 0)
    // comes "Sub of the mean".
    static constexpr std::string_view next[] = {"Sub of the mean",    "Pow 2", "ReduceMean over the last axis",
                                                "Add of the epsilon", "Sqrt",  "Div of the centred values"};
    return fmt::format("the layer norm chain {}: here {}", norm_chain, next[n->stage]);
  }
  if (const auto* g = std::get_if<GeluPart>(&value)) {
    static constexpr std::string_view next[] = {"Erf", "Add 1", "Mul by the input", "Mul by 0.5"};
    return fmt::format("the GeLU chain {}: here {}", gelu_chain, next[g->stage]);
  }
  if (const auto* h = std::get_if<Heads>(&value)) {
    switch (h->role) {
      case Heads::Projection:
        return "the head Transpose, the attention scale (Div or Mul by a constant) or the score MatMul of queries "
               "by transposed keys";
      case Heads::Scores: return "the attention scale (Div or Mul by a constant) or Softmax over the last axis";
      case Heads::Probabilities: return "the MatMul of the probabilities by the values";
      case Heads::Context: return "the head Transpose and the Reshape back to sequence x hidden rows";
    }
  }
  if (std::holds_alternative<Const>(value)) return "a constant subgraph of ops the folder evaluates";
  return "a part of an encoder layer";
}

// Collects what the message lists for a node: its op, prefixed with the domain when that is not
// the default, its attributes, and a shape or constant summary for each input.
UnsupportedNode Interpreter::unsupported_node(const onnx::NodeProto& node, const std::vector<const Value*>& in,
                                              const std::string& expected,
                                              const std::unordered_map<std::string, Entry>& values) const {
  const bool default_domain = node.domain().empty() || node.domain() == "ai.onnx";
  UnsupportedNode bad;
  bad.name = node.name();
  bad.op_type =
      default_domain ? op_text(node.op_type()) : fmt::format("{}:{}", op_text(node.domain()), op_text(node.op_type()));
  bad.attributes = attributes_text(node);
  for (std::size_t k = 0; k < in.size(); ++k) {
    const std::string& name = node.input(static_cast<int>(k));
    // A null entry is an optional input the node left empty.
    if (in[k] == nullptr) {
      bad.input_shapes.push_back("(none)");
    } else if (const auto* c = std::get_if<Const>(in[k])) {
      bad.input_shapes.push_back(fmt::format("{}: {}", name, describe_constant(*c->tensor)));
    } else if (const auto s = shape_of(*in[k])) {
      bad.input_shapes.push_back(fmt::format("{}: {}", name, shape_text(*s)));
    } else {
      bad.input_shapes.push_back(fmt::format("{}: ?", name));
    }
  }
  bad.expected = expected;
  // Where the node stands: after the producer of its first activation.
  for (std::size_t k = 0; k < in.size(); ++k) {
    if (in[k] == nullptr || std::holds_alternative<Const>(*in[k])) continue;
    const std::string& name = node.input(static_cast<int>(k));
    const int producer = values.at(name).producer;
    bad.expected += producer >= 0 ? fmt::format(", after {}", node_label(graph_.node(producer)))
                                  : fmt::format(", after the input {:?}", name);
    break;
  }
  return bad;
}

RuleResult Interpreter::matmul(const Value& a, const Value& b, const onnx::NodeProto& node) {
  (void)node;
  if (const auto* rows = std::get_if<Rows>(&a)) {
    const auto* w = std::get_if<Const>(&b);
    // For example, rows of width 768 times a constant [768, 3072] give a Linear step of width
    // 3072, and the rows' shape keeps its leading axes with the last one set to 3072.
    const std::uint64_t width = step(rows->step).width;
    if (w != nullptr && w->tensor->is_float() && w->tensor->dims.size() == 2 &&
        static_cast<std::uint64_t>(w->tensor->dims[0]) == width) {
      const auto out = static_cast<std::uint64_t>(w->tensor->dims[1]);
      Step s = make_step(StepKind::Linear, {rows->step}, out);
      s.width_in = width;
      // An aliasing shared_ptr: it points at the tensor's floats while keeping the whole Tensor
      // alive, so the weight is not copied.
      s.weight = std::shared_ptr<const std::vector<float>>(w->tensor, &w->tensor->floats);
      Dims shape = rows->shape;
      shape.back() = static_cast<std::int64_t>(out);
      return std::vector<Value>{rows_of(add_step(std::move(s)), std::move(shape))};
    }
    return std::unexpected(
        fmt::format("a projection: MatMul of the rows (width {}) by a constant float [{}, out] "
                    "matrix",
                    width, width));
  }
  const auto* x = std::get_if<Heads>(&a);
  const auto* y = std::get_if<Heads>(&b);
  const std::string products =
      "an attention product: queries [heads, sequence, head columns] by keys [heads, head columns, sequence], or "
      "probabilities by values";
  // Both sides must be Heads of the same rank, at least 2, and their leading axes must match in
  // both labels and sizes.
  if (x == nullptr || y == nullptr || x->labels.size() != y->labels.size() || x->labels.size() < 2) {
    return std::unexpected(products);
  }
  const std::size_t rank = x->labels.size();
  const std::vector<Label> lead(x->labels.begin(), x->labels.end() - 2);
  if (!std::equal(lead.begin(), lead.end(), y->labels.begin()) ||
      !std::equal(x->shape.begin(), x->shape.end() - 2, y->shape.begin()) ||
      std::count(lead.begin(), lead.end(), Label::Head) != 1 ||
      std::count(lead.begin(), lead.end(), Label::Unit) != static_cast<std::ptrdiff_t>(lead.size()) - 1) {
    return std::unexpected(products + " over the same leading head axis");
  }
  const Label x1 = x->labels[rank - 2], x2 = x->labels[rank - 1];
  const Label y1 = y->labels[rank - 2], y2 = y->labels[rank - 1];
  // Queries [.., Seq, Dim] times keys transposed to [.., Dim, Seq], where the head columns agree,
  // give the scores. For example, [12, 128, 64] times [12, 64, 128] gives [12, 128, 128] labelled
  // Head, Query, Key, with the two scales multiplied together.
  if (x->role == Heads::Projection && y->role == Heads::Projection && x1 == Label::Seq && x2 == Label::Dim &&
      y1 == Label::Dim && y2 == Label::Seq && x->shape[rank - 1] == y->shape[rank - 2]) {
    Heads scores{.role = Heads::Scores, .q = x->q, .k = y->q, .v = 0, .labels = lead, .shape = {}, .scale = 1.0};
    scores.scale = x->scale * y->scale;
    scores.labels.push_back(Label::Query);
    scores.labels.push_back(Label::Key);
    scores.shape.assign(x->shape.begin(), x->shape.end() - 2);
    scores.shape.push_back(x->shape[rank - 2]);
    scores.shape.push_back(y->shape[rank - 1]);
    return std::vector<Value>{std::move(scores)};
  }
  // Probabilities [.., Query, Key] times the values [.., Seq, Dim] give the context, which keeps
  // the scores' q, k and scale and takes the value projection as v. The values must be unscaled,
  // because there is nowhere to carry a factor on them.
  if (x->role == Heads::Probabilities && y->role == Heads::Projection && x1 == Label::Query && x2 == Label::Key &&
      y1 == Label::Seq && y2 == Label::Dim && y->scale == 1.0) {
    Heads context = *x;
    context.role = Heads::Context;
    context.v = y->q;
    context.labels = lead;
    context.labels.push_back(Label::Seq);
    context.labels.push_back(Label::Dim);
    context.shape.assign(x->shape.begin(), x->shape.end() - 2);
    context.shape.push_back(x->shape[rank - 2]);
    context.shape.push_back(y->shape[rank - 1]);
    return std::vector<Value>{std::move(context)};
  }
  return std::unexpected(products);
}

RuleResult Interpreter::gemm(const onnx::NodeProto& node, const std::vector<const Value*>& in) {
  const std::string expected =
      "a projection: Gemm of [sequence, in] rows by a constant float matrix (transA 0, alpha 1, beta 1) with an "
      "optional constant bias";
  // Gemm is dispatched without the two-input check, so the presence of A and B is tested here, and
  // the bias C stays optional.
  if (in.size() < 2 || in[0] == nullptr || in[1] == nullptr) return std::unexpected(expected);
  const auto* rows = std::get_if<Rows>(in[0]);
  const auto* w = std::get_if<Const>(in[1]);
  if (rows == nullptr || rows->shape.size() != 2 || w == nullptr || !w->tensor->is_float() ||
      w->tensor->dims.size() != 2 || attribute_int(node, "transA").value_or(0) != 0 ||
      attribute_float(node, "alpha").value_or(1.0f) != 1.0f) {
    return std::unexpected(expected);
  }
  const std::uint64_t width = step(rows->step).width;
  const bool trans_b = attribute_int(node, "transB").value_or(0) != 0;
  const auto rows_w = static_cast<std::uint64_t>(w->tensor->dims[0]);
  const auto cols_w = static_cast<std::uint64_t>(w->tensor->dims[1]);
  // With transB set, the weight is stored as [out, in]. For example, B [3072, 768] with width 768
  // gives inner 768 and out 3072.
  const std::uint64_t inner = trans_b ? cols_w : rows_w;
  const std::uint64_t out = trans_b ? rows_w : cols_w;
  if (inner != width) return std::unexpected(expected);
  Step s = make_step(StepKind::Linear, {rows->step}, out);
  s.width_in = width;
  if (trans_b) {
    // Rewrites the weight into the [in, out] layout that MatMul weights use: the element at (o, i)
    // moves to index i * out + o.
    std::vector<float> transposed(inner * out);
    for (std::uint64_t o = 0; o < out; ++o) {
      for (std::uint64_t i = 0; i < inner; ++i) transposed[i * out + o] = w->tensor->floats[o * inner + i];
    }
    s.weight = std::make_shared<const std::vector<float>>(std::move(transposed));
  } else {
    s.weight = std::shared_ptr<const std::vector<float>>(w->tensor, &w->tensor->floats);
  }
  // The bias must be a float vector of width out; a bias of a general [sequence, out] shape is not
  // taken, and neither is a scaled one (beta other than 1).
  if (in.size() > 2 && in[2] != nullptr) {
    const std::vector<float>* bias = row_vector(*in[2], out);
    if (bias == nullptr || attribute_float(node, "beta").value_or(1.0f) != 1.0f) return std::unexpected(expected);
    s.bias = *bias;
  }
  // Gemm takes only rank-2 rows, so the result is [sequence, out].
  return std::vector<Value>{rows_of(add_step(std::move(s)), Dims{rows->shape[0], static_cast<std::int64_t>(out)})};
}

RuleResult Interpreter::add(const Value& a, const Value& b, const onnx::NodeProto& node) {
  (void)node;
  const auto* ra = std::get_if<Rows>(&a);
  const auto* rb = std::get_if<Rows>(&b);
  // Two rows of one shape form a residual Add step. Its width is that of the first operand, which
  // equals the second's since the shapes match.
  if (ra != nullptr && rb != nullptr) {
    if (ra->shape != rb->shape) {
      return std::unexpected(fmt::format("a residual Add of two rows of one shape, not {} and {}",
                                         shape_text(ra->shape), shape_text(rb->shape)));
    }
    Step s = make_step(StepKind::Add, {ra->step, rb->step}, step(ra->step).width);
    return std::vector<Value>{rows_of(add_step(std::move(s)), ra->shape)};
  }
  // The constant operand may come first or second.
  const Value& x = std::holds_alternative<Const>(a) ? b : a;
  const Value& c = std::holds_alternative<Const>(a) ? a : b;
  if (const auto* rows = std::get_if<Rows>(&x)) {
    const Step& s = step(rows->step);
    const std::vector<float>* bias = row_vector(c, s.width);
    // A Linear step with no bias yet takes the vector as its bias. The result is a new step copied
    // from it, so each bias Add is absorbed at most once.
    if (bias != nullptr && s.kind == StepKind::Linear && s.bias.empty()) {
      Step biased = s;
      biased.bias = *bias;
      return std::vector<Value>{rows_of(add_step(std::move(biased)), rows->shape)};
    }
    // The same for a layer norm, whose bias comes after its gain.
    if (bias != nullptr && s.kind == StepKind::Norm && s.bias.empty()) {
      Step biased = s;
      biased.bias = *bias;
      return std::vector<Value>{rows_of(add_step(std::move(biased)), rows->shape)};
    }
    return std::unexpected(
        "the bias Add of a projection or of a layer norm: a constant float vector of the rows' "
        "width, or a residual Add of two rows");
  }
  if (const auto* n = std::get_if<NormPart>(&x)) {
    const auto epsilon = scalar(c);
    // Only the variance takes a scalar epsilon; this is how the decomposed chain gets the epsilon
    // that div later puts into the Norm step.
    if (n->stage == NormPart::Variance && epsilon) {
      return std::vector<Value>{NormPart{NormPart::VarianceEpsilon, n->x, n->shape, *epsilon}};
    }
  }
  if (const auto* g = std::get_if<GeluPart>(&x)) {
    // Requires exactly 1.0f; a near match is not enough here.
    if (g->stage == GeluPart::Erf && scalar(c) == 1.0f) {
      return std::vector<Value>{GeluPart{GeluPart::ErfPlusOne, g->x, g->shape}};
    }
  }
  return std::unexpected(expected_after(x));
}

RuleResult Interpreter::mul(const Value& a, const Value& b, const onnx::NodeProto& node) {
  (void)node;
  // x * (erf(x / sqrt 2) + 1), either way round.
  for (const auto& [p, q] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const auto* rows = std::get_if<Rows>(p);
    const auto* g = std::get_if<GeluPart>(q);
    if (rows != nullptr && g != nullptr && g->stage == GeluPart::ErfPlusOne && g->x == rows->step) {
      return std::vector<Value>{GeluPart{GeluPart::Product, g->x, g->shape}};
    }
  }
  const Value& x = std::holds_alternative<Const>(a) ? b : a;
  const Value& c = std::holds_alternative<Const>(a) ? a : b;
  if (!std::holds_alternative<Const>(c)) return std::unexpected(expected_after(x));
  // The final Mul by 0.5 completes the exact GeLU, which becomes an Act step on the original rows
  // with the width of those rows.
  if (const auto* g = std::get_if<GeluPart>(&x); g != nullptr && g->stage == GeluPart::Product && scalar(c) == 0.5f) {
    Step s = make_step(StepKind::Act, {g->x}, step(g->x).width);
    s.activation = vorn_compiler::Activation::GeluErf;
    return std::vector<Value>{rows_of(add_step(std::move(s)), g->shape)};
  }
  if (const auto* rows = std::get_if<Rows>(&x)) {
    const Step& s = step(rows->step);
    const std::vector<float>* gain = row_vector(c, s.width);
    // A gain is accepted only before any bias, matching the order x * gain + bias; a Mul after the
    // bias Add is not taken as a gain.
    if (gain != nullptr && s.kind == StepKind::Norm && s.gain.empty() && s.bias.empty()) {
      Step scaled = s;
      scaled.gain = *gain;
      return std::vector<Value>{rows_of(add_step(std::move(scaled)), rows->shape)};
    }
    // Multiplying by 1 / sqrt 2 starts the same GeLU chain as dividing by sqrt 2.
    if (const auto k = scalar(c); k && near(*k, 1.0 / std::sqrt(2.0))) {
      return std::vector<Value>{GeluPart{GeluPart::Scaled, rows->step, rows->shape}};
    }
    return std::unexpected(
        "the gain Mul of a layer norm (a constant float vector of the rows' width) or the GeLU's "
        "Mul by 1 / sqrt 2");
  }
  if (const auto* h = std::get_if<Heads>(&x)) {
    const auto k = scalar(c);
    // A scalar Mul scales the queries, the keys or the scores; for example, Mul of the queries by
    // 0.125 leaves a scale of 0.125 that matmul carries into the scores.
    if (k && (h->role == Heads::Projection || h->role == Heads::Scores)) {
      Heads scaled = *h;
      scaled.scale *= static_cast<double>(*k);
      return std::vector<Value>{std::move(scaled)};
    }
  }
  return std::unexpected(expected_after(x));
}

RuleResult Interpreter::div(const Value& a, const Value& b, const onnx::NodeProto& node) {
  (void)node;
  if (const auto* n = std::get_if<NormPart>(&a)) {
    const auto* d = std::get_if<NormPart>(&b);
    // The centred rows divided by the deviation of the same rows make a Norm step with the chain's
    // epsilon; any gain and bias are added later by the Mul and Add rules.
    if (n->stage == NormPart::Centered && d != nullptr && d->stage == NormPart::Deviation && d->x == n->x) {
      Step s = make_step(StepKind::Norm, {n->x}, step(n->x).width);
      s.epsilon = d->epsilon;
      return std::vector<Value>{rows_of(add_step(std::move(s)), n->shape)};
    }
    return std::unexpected(expected_after(a));
  }
  const auto k = scalar(b);
  if (const auto* rows = std::get_if<Rows>(&a)) {
    // Rows divided by a scalar near sqrt 2 begin the GeLU chain.
    if (k && near(*k, std::sqrt(2.0))) return std::vector<Value>{GeluPart{GeluPart::Scaled, rows->step, rows->shape}};
    return std::unexpected("the GeLU's Div by sqrt 2 (" + expected_after(a) + ")");
  }
  if (const auto* h = std::get_if<Heads>(&a)) {
    // A Div by a nonzero scalar divides the scale; for example, dividing the scores by 8 gives
    // 0.125.
    if (k && *k != 0.0f && (h->role == Heads::Projection || h->role == Heads::Scores)) {
      Heads scaled = *h;
      scaled.scale /= static_cast<double>(*k);
      return std::vector<Value>{std::move(scaled)};
    }
  }
  return std::unexpected(expected_after(a));
}

// The target shape of a Reshape: 0 copies the input's dimension (unless
// allowzero), -1 is inferred.
std::optional<Dims> reshape_target(const Dims& input, const Tensor& shape, bool allow_zero) {
  // The shape must be a 1-D integer tensor. For example, with the input [128, 1, 768] and the
  // target [0, 0, 12, 64], the zeros copy 128 and 1, and the product 98304 matches, giving [128,
  // 1, 12, 64].
  if (shape.is_float() || shape.dims.size() != 1) return std::nullopt;
  Dims dims = shape.ints;
  std::optional<std::size_t> inferred;
  std::uint64_t known = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 0 && !allow_zero) {
      // A 0 at a position past the input's rank has nothing to copy.
      if (i >= input.size()) return std::nullopt;
      dims[i] = input[i];
    }
    // Only the first -1 is inferred; a second one falls through to the check below and is refused.
    if (dims[i] == -1 && !inferred) {
      inferred = i;
      continue;
    }
    if (dims[i] <= 0) return std::nullopt;
    known *= static_cast<std::uint64_t>(dims[i]);
    // The cap of 2^40 keeps the running product from overflowing.
    if (known > (std::uint64_t{1} << 40)) return std::nullopt;
  }
  const std::uint64_t count = product(input);
  if (inferred) {
    // The inferred size must divide the element count exactly; for example, 98304 elements with
    // 1000 known fails.
    if (count % known != 0) return std::nullopt;
    dims[*inferred] = static_cast<std::int64_t>(count / known);
  } else if (known != count) {
    return std::nullopt;
  }
  return dims;
}

RuleResult Interpreter::reshape(const Value& a, const Value& shape_value, const onnx::NodeProto& node) {
  const auto* shape = std::get_if<Const>(&shape_value);
  const auto a_shape = shape_of(a);
  if (shape == nullptr || !a_shape) {
    return std::unexpected(
        "a Reshape to a constant shape (a shape that stays symbolic once the input is fixed "
        "cannot be read)");
  }
  const auto target = reshape_target(*a_shape, *shape->tensor, attribute_int(node, "allowzero").value_or(0) != 0);
  // An empty target, which would make a scalar, is refused along with invalid ones.
  if (!target || target->empty()) return std::unexpected(fmt::format("a Reshape of {} to a valid shape", *a_shape));
  const Dims& t = *target;
  if (const auto* rows = std::get_if<Rows>(&a)) {
    const Step& s = step(rows->step);
    const Dims lead(t.begin(), t.end() - 1);
    // A reshape that keeps the width last and the sequence in front stays on the same step with no
    // new step. For example, [128, 768] becomes [1, 128, 768].
    if (static_cast<std::uint64_t>(t.back()) == s.width && product(lead) == sequence_) {
      return std::vector<Value>{rows_of(rows->step, t)};
    }
    // Rows into heads: [..., sequence, heads, head columns].
    if (t.size() >= 3 && s.kind == StepKind::Linear &&
        static_cast<std::uint64_t>(t[t.size() - 2] * t.back()) == s.width &&
        product(std::span(t).first(t.size() - 2)) == sequence_) {
      Heads h{.role = Heads::Projection, .q = rows->step, .k = 0, .v = 0, .labels = {}, .shape = t, .scale = 1.0};
      bool seq_placed = false;
      for (std::size_t i = 0; i + 2 < t.size(); ++i) {
        const bool is_seq = !seq_placed && (static_cast<std::uint64_t>(t[i]) == sequence_);
        h.labels.push_back(is_seq ? Label::Seq : Label::Unit);
        seq_placed = seq_placed || is_seq;
      }
      h.labels.push_back(Label::Head);
      h.labels.push_back(Label::Dim);
      return std::vector<Value>{std::move(h)};
    }
    return std::unexpected(
        fmt::format("a Reshape of the rows {} that keeps them rows (sequence {} x width {}) or "
                    "splits a projection into [sequence, heads, head columns]",
                    shape_text(rows->shape), sequence_, s.width));
  }
  if (const auto* h = std::get_if<Heads>(&a); h != nullptr && h->role == Heads::Context) {
    std::vector<Label> order;
    std::uint64_t heads = 0, head_columns = 0;
    // Unit axes are ignored, so the context must have been transposed to Seq, Head, Dim order
    // before it is reshaped back to rows.
    for (std::size_t i = 0; i < h->labels.size(); ++i) {
      if (h->labels[i] == Label::Unit) continue;
      order.push_back(h->labels[i]);
      if (h->labels[i] == Label::Head) heads = static_cast<std::uint64_t>(h->shape[i]);
      if (h->labels[i] == Label::Dim) head_columns = static_cast<std::uint64_t>(h->shape[i]);
    }
    const Dims lead(t.begin(), t.end() - 1);
    if (order == std::vector<Label>{Label::Seq, Label::Head, Label::Dim} &&
        static_cast<std::uint64_t>(t.back()) == heads * head_columns && product(lead) == sequence_) {
      // The attention step's input width is taken from the query projection.
      const Step& q = step(h->q);
      Step s = make_step(StepKind::Attention, {h->q, h->k, h->v}, heads * head_columns);
      s.heads = heads;
      s.scale = h->scale;
      s.width_in = q.width_in;
      return std::vector<Value>{rows_of(add_step(std::move(s)), t)};
    }
    return std::unexpected(
        "the Reshape of the context, transposed to [sequence, heads, head columns], back to "
        "sequence x hidden rows");
  }
  return std::unexpected(expected_after(a));
}

RuleResult Interpreter::transpose(const Value& a, const onnx::NodeProto& node) {
  const auto a_shape = shape_of(a);
  if (!a_shape) return std::unexpected(expected_after(a));
  const std::size_t rank = a_shape->size();
  std::vector<std::int64_t> perm = attribute_ints(node, "perm").value_or(std::vector<std::int64_t>{});
  // An absent perm reverses the axes, as Transpose defines it.
  if (perm.empty()) {
    for (std::size_t i = rank; i-- > 0;) perm.push_back(static_cast<std::int64_t>(i));
  }
  std::vector<std::int64_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  // The sorted perm must be exactly 0 to rank - 1; a repeated or out-of-range axis fails.
  if (sorted.size() != rank) return std::unexpected("a Transpose whose perm permutes the input's axes");
  for (std::size_t i = 0; i < rank; ++i) {
    if (sorted[i] != static_cast<std::int64_t>(i)) return std::unexpected("a Transpose whose perm is a permutation");
  }
  Dims shape(rank);
  // Output axis i takes input axis perm[i].
  for (std::size_t i = 0; i < rank; ++i) shape[i] = (*a_shape)[static_cast<std::size_t>(perm[i])];
  if (const auto* rows = std::get_if<Rows>(&a)) {
    // Only unit axes may move: the rows stay the same floats in the same order.
    bool keeps_order = perm.back() == static_cast<std::int64_t>(rank) - 1;
    std::int64_t last = -1;
    for (std::size_t i = 0; i + 1 < rank && keeps_order; ++i) {
      if (shape[i] == 1) continue;
      keeps_order = perm[i] > last;
      last = perm[i];
    }
    if (!keeps_order) {
      return std::unexpected("a Transpose of rows that moves only axes of size 1 (the batch axis of batch 1)");
    }
    return std::vector<Value>{rows_of(rows->step, std::move(shape))};
  }
  // For heads, the labels move with their axes; whether the new order fits is checked by the later
  // MatMul or Reshape.
  if (const auto* h = std::get_if<Heads>(&a)) {
    Heads moved = *h;
    moved.shape = shape;
    for (std::size_t i = 0; i < rank; ++i) moved.labels[i] = h->labels[static_cast<std::size_t>(perm[i])];
    return std::vector<Value>{std::move(moved)};
  }
  return std::unexpected(expected_after(a));
}

RuleResult Interpreter::slice(const onnx::NodeProto& node, const std::vector<const Value*>& in) {
  (void)node;
  const std::string expected =
      "a Slice of the packed q/k/v projection's rows along the last axis with constant bounds and step 1";
  if (in.size() < 3 || in[0] == nullptr) return std::unexpected(expected);
  const auto* rows = std::get_if<Rows>(in[0]);
  // Only the columns of a projection can be sliced, which is how a packed q/k/v weight is split
  // into three Linear steps.
  if (rows == nullptr || step(rows->step).kind != StepKind::Linear) return std::unexpected(expected);
  const auto constant = [&](std::size_t i) -> const Tensor* {
    if (i >= in.size() || in[i] == nullptr) return nullptr;
    const auto* c = std::get_if<Const>(in[i]);
    // Each bound must be an integer constant with a single value, so a slice has exactly one axis.
    return c != nullptr && !c->tensor->is_float() && c->tensor->ints.size() == 1 ? c->tensor.get() : nullptr;
  };
  const Tensor* starts = constant(1);
  const Tensor* ends = constant(2);
  if (starts == nullptr || ends == nullptr) return std::unexpected(expected);
  const auto rank = static_cast<std::int64_t>(rows->shape.size());
  std::int64_t axis = 0;
  // Without an axes input the axis is 0, which passes the last-axis check below only for rank-1
  // rows.
  if (in.size() > 3 && in[3] != nullptr) {
    const Tensor* axes = constant(3);
    if (axes == nullptr) return std::unexpected(expected);
    axis = axes->ints[0] < 0 ? axes->ints[0] + rank : axes->ints[0];
  }
  if (in.size() > 4 && in[4] != nullptr) {
    const Tensor* steps = constant(4);
    if (steps == nullptr || steps->ints[0] != 1) return std::unexpected(expected);
  }
  if (axis != rank - 1) return std::unexpected(expected);
  const Step& s = step(rows->step);
  const auto width = static_cast<std::int64_t>(s.width);
  // A negative bound counts from the end, and bounds are clamped to the width. For example, with
  // width 2304, starts 768 and ends 1536 keep columns 768 to 1535, and an end of INT64_MAX clamps
  // to 2304.
  const auto bound = [&](std::int64_t v) { return std::clamp<std::int64_t>(v < 0 ? v + width : v, 0, width); };
  const std::int64_t begin = bound(starts->ints[0]);
  const std::int64_t end = bound(ends->ints[0]);
  if (end <= begin) return std::unexpected(expected + " that keeps at least one column");
  const auto b = static_cast<std::uint64_t>(begin);
  const auto count = static_cast<std::uint64_t>(end - begin);
  Step part = s;
  part.width = count;
  std::vector<float> columns(s.width_in * count);
  // Copies the kept columns into a new [width_in, count] weight: row r, column c comes from r *
  // width + begin + c of the packed weight.
  for (std::uint64_t r = 0; r < s.width_in; ++r) {
    for (std::uint64_t c = 0; c < count; ++c) columns[r * count + c] = (*s.weight)[r * s.width + b + c];
  }
  part.weight = std::make_shared<const std::vector<float>>(std::move(columns));
  // The bias is cut to the same column range as the weight.
  if (!s.bias.empty()) part.bias.assign(s.bias.begin() + begin, s.bias.begin() + end);
  Dims shape = rows->shape;
  shape.back() = end - begin;
  return std::vector<Value>{rows_of(add_step(std::move(part)), std::move(shape))};
}

RuleResult Interpreter::layer_normalization(const onnx::NodeProto& node, const std::vector<const Value*>& in) {
  const std::string expected =
      "LayerNormalization of rows over the last axis with a constant float gain (and bias) of the rows' width";
  if (in.size() < 2 || in[0] == nullptr || in[1] == nullptr) return std::unexpected(expected);
  const auto* rows = std::get_if<Rows>(in[0]);
  if (rows == nullptr) return std::unexpected(expected);
  const std::uint64_t width = step(rows->step).width;
  const std::vector<float>* gain = row_vector(*in[1], width);
  const std::vector<float>* bias = in.size() > 2 && in[2] != nullptr ? row_vector(*in[2], width) : nullptr;
  // Requires a gain of the rows' width, a bias of that width when one is given, the last axis, and
  // a float stash_type.
  if (gain == nullptr || (in.size() > 2 && in[2] != nullptr && bias == nullptr) ||
      !last_axis(attribute_int(node, "axis").value_or(-1), rows->shape.size()) ||
      attribute_int(node, "stash_type").value_or(1) != 1) {
    return std::unexpected(expected);
  }
  Step s = make_step(StepKind::Norm, {rows->step}, width);
  s.epsilon = attribute_float(node, "epsilon").value_or(1e-5f);
  s.gain = *gain;
  if (bias != nullptr) s.bias = *bias;
  // The optional Mean and InvStdDev outputs become Unknown, so any node that reads them is counted
  // as following an unknown value.
  return std::vector<Value>{rows_of(add_step(std::move(s)), rows->shape), Unknown{}, Unknown{}};
}

RuleResult Interpreter::rule(const onnx::NodeProto& node, const std::vector<const Value*>& in) {
  const std::string& op = node.op_type();
  const auto arg = [&](std::size_t i) -> const Value* { return i < in.size() ? in[i] : nullptr; };
  // True only when there are exactly two inputs and both are present; the Gemm, Slice and
  // LayerNormalization rules check their own inputs instead.
  const auto two = [&]() { return in.size() == 2 && in[0] != nullptr && in[1] != nullptr; };
  if (op == "MatMul" && two()) return matmul(*in[0], *in[1], node);
  if (op == "Gemm") return gemm(node, in);
  if (op == "Add" && two()) return add(*in[0], *in[1], node);
  if (op == "Mul" && two()) return mul(*in[0], *in[1], node);
  if (op == "Div" && two()) return div(*in[0], *in[1], node);
  if (op == "LayerNormalization") return layer_normalization(node, in);
  if (op == "Reshape" && two()) return reshape(*in[0], *in[1], node);
  if (op == "Slice") return slice(node, in);
  const Value* a = arg(0);
  if (a == nullptr) return std::unexpected("an op with its first input");
  if (op == "Transpose") return transpose(*a, node);
  // Identity, a Cast to float, and a Dropout with no training_mode, or with a constant whose ints
  // are exactly {0}, pass Rows or Heads through unchanged.
  if (op == "Identity" || (op == "Cast" && attribute_int(node, "to") == onnx::TensorProto::FLOAT) ||
      (op == "Dropout" &&
       (arg(2) == nullptr || (std::holds_alternative<Const>(*arg(2)) &&
                              std::get<Const>(*arg(2)).tensor->ints == std::vector<std::int64_t>{0})))) {
    if (std::holds_alternative<Rows>(*a) || std::holds_alternative<Heads>(*a)) return std::vector<Value>{*a};
    return std::unexpected(expected_after(*a));
  }
  if (op == "Sub" && two()) {
    const auto* rows = std::get_if<Rows>(in[0]);
    const auto* mean = std::get_if<NormPart>(in[1]);
    // The rows minus the mean of those same rows gives the centred stage.
    if (rows != nullptr && mean != nullptr && mean->stage == NormPart::Mean && mean->x == rows->step) {
      return std::vector<Value>{NormPart{NormPart::Centered, rows->step, rows->shape, 0.0f}};
    }
    return std::unexpected("the layer norm's Sub of the rows' mean from the rows");
  }
  if (op == "Pow" && two()) {
    const auto* centred = std::get_if<NormPart>(in[0]);
    // Requires an exponent of exactly 2.0f.
    if (centred != nullptr && centred->stage == NormPart::Centered && scalar(*in[1]) == 2.0f) {
      return std::vector<Value>{NormPart{NormPart::Squared, centred->x, centred->shape, 0.0f}};
    }
    return std::unexpected("the layer norm's Pow 2 of the centred rows");
  }
  if (op == "ReduceMean") {
    const auto shape = shape_of(*a);
    const auto axes = attribute_ints(node, "axes");
    // The axes are read from the attribute, where opsets up to 17 keep them. A single last axis,
    // keepdims 1 and one input are required.
    const bool over_last = shape && axes && axes->size() == 1 && last_axis((*axes)[0], shape->size()) &&
                           attribute_int(node, "keepdims").value_or(1) == 1 && in.size() == 1;
    if (over_last) {
      // A mean of the rows starts the chain, and a mean of the squared deviations gives the
      // variance; both keep a last axis of 1.
      if (const auto* rows = std::get_if<Rows>(a)) {
        Dims mean_shape = rows->shape;
        mean_shape.back() = 1;
        return std::vector<Value>{NormPart{NormPart::Mean, rows->step, mean_shape, 0.0f}};
      }
      if (const auto* squared = std::get_if<NormPart>(a); squared != nullptr && squared->stage == NormPart::Squared) {
        Dims mean_shape = squared->shape;
        mean_shape.back() = 1;
        return std::vector<Value>{NormPart{NormPart::Variance, squared->x, mean_shape, 0.0f}};
      }
    }
    return std::unexpected(
        "the layer norm's ReduceMean over the last axis (axes [-1], keepdims 1) of the rows or of "
        "their squared deviations");
  }
  if (op == "Sqrt") {
    if (const auto* n = std::get_if<NormPart>(a); n != nullptr && n->stage == NormPart::VarianceEpsilon) {
      return std::vector<Value>{NormPart{NormPart::Deviation, n->x, n->shape, n->epsilon}};
    }
    return std::unexpected("the layer norm's Sqrt of the variance plus epsilon");
  }
  if (op == "Erf") {
    if (const auto* g = std::get_if<GeluPart>(a); g != nullptr && g->stage == GeluPart::Scaled) {
      return std::vector<Value>{GeluPart{GeluPart::Erf, g->x, g->shape}};
    }
    return std::unexpected("the GeLU's Erf of the rows divided by sqrt 2");
  }
  if (op == "Relu") {
    if (const auto* rows = std::get_if<Rows>(a)) {
      Step s = make_step(StepKind::Act, {rows->step}, step(rows->step).width);
      s.activation = vorn_compiler::Activation::Relu;
      return std::vector<Value>{rows_of(add_step(std::move(s)), rows->shape)};
    }
    return std::unexpected("the feed-forward Relu of a projection's rows");
  }
  if (op == "Softmax") {
    const auto* h = std::get_if<Heads>(a);
    const std::int64_t axis = attribute_int(node, "axis").value_or(-1);
    // The softmax must run over the last axis, and that axis must be labelled Key.
    if (h != nullptr && h->role == Heads::Scores && last_axis(axis, h->labels.size()) &&
        h->labels.back() == Label::Key) {
      Heads p = *h;
      p.role = Heads::Probabilities;
      return std::vector<Value>{std::move(p)};
    }
    return std::unexpected("the attention's Softmax of the scores over the last axis, the keys");
  }
  if (op == "Unsqueeze" || op == "Squeeze") {
    if (const auto* rows = std::get_if<Rows>(a)) {
      const auto* axes = arg(1) != nullptr ? std::get_if<Const>(arg(1)) : nullptr;
      std::optional<Tensor> axes_tensor;
      if (axes != nullptr) axes_tensor = *axes->tensor;
      Tensor shape_only;
      shape_only.dims = rows->shape;
      shape_only.floats.assign(product(rows->shape), 0.0f);
      const std::optional<Tensor> folded_in[] = {shape_only, axes_tensor};
      auto folded = fold_node(node, folded_in, opset_);
      if (folded && folded->front().dims.size() >= 1 &&
          static_cast<std::uint64_t>(folded->front().dims.back()) == step(rows->step).width) {
        return std::vector<Value>{rows_of(rows->step, folded->front().dims)};
      }
    }
    return std::unexpected(fmt::format("an {} of rows that keeps the last axis", op));
  }
  return std::unexpected(expected_after(*a));
}

std::expected<StepGraph, ImportError> Interpreter::run(const std::string& input_name, const Dims& input_shape) {
  const auto malformed = [&](std::string reason) {
    return std::unexpected(ImportError{ImportErrorKind::Malformed, file_, std::move(reason), {}});
  };
  std::unordered_map<std::string, Entry> values;
  // Folding may create at most twice the initializers' elements (the
  // transposed weights of an export without constant folding), and at least
  // 2^26, so that a small model cannot grow without bound.
  std::uint64_t fold_budget = std::uint64_t{1} << 26;
  std::uint64_t initializer_elements = 0;
  std::uint64_t folded_elements = 0;
  for (onnx::TensorProto& init : *graph_.mutable_initializer()) {
    auto tensor = read_tensor(init);
    if (!tensor) return malformed(fmt::format("initializer {:?}: {}", init.name(), tensor.error()));
    initializer_elements += tensor->size();
    if (values.contains(init.name())) return malformed(fmt::format("initializer {:?} is defined twice", init.name()));
    // The data is cleared only after it has been copied into the shared Tensor, which the Const
    // values and the weight pointers then own.
    values[init.name()] = Entry{Const{std::make_shared<const Tensor>(std::move(*tensor))}, -1, false};
    // The model's copy of the data is not needed again.
    init.clear_raw_data();
    init.clear_float_data();
  }
  fold_budget = std::max(fold_budget, 2 * initializer_elements);
  // The input step's width is the hidden width, the last axis of the input shape.
  Step input = make_step(StepKind::Input, {}, static_cast<std::uint64_t>(input_shape.back()));
  input.node = fmt::format("the input {:?}", input_name);
  steps_.push_back(std::move(input));
  if (values.contains(input_name)) return malformed(fmt::format("the input {:?} is also an initializer", input_name));
  values[input_name] = Entry{Rows{0, input_shape}, -1, false};

  // Only nodes that the outputs depend on are read.
  std::unordered_set<std::string> needed;
  for (const onnx::ValueInfoProto& out : graph_.output()) needed.insert(out.name());
  std::vector<bool> live(static_cast<std::size_t>(graph_.node_size()), false);
  // Walks backwards, relying on the nodes being in topological order: a node is live when any of
  // its outputs is needed, and its inputs then become needed. Nodes that feed no output are never
  // read, so their ops are never reported.
  for (int i = graph_.node_size(); i-- > 0;) {
    const onnx::NodeProto& node = graph_.node(i);
    for (const std::string& out : node.output()) {
      if (needed.contains(out)) live[static_cast<std::size_t>(i)] = true;
    }
    if (!live[static_cast<std::size_t>(i)]) continue;
    for (const std::string& in : node.input()) needed.insert(in);
  }

  std::vector<UnsupportedNode> unsupported;
  std::uint64_t dependent = 0;
  for (int i = 0; i < graph_.node_size(); ++i) {
    if (!live[static_cast<std::size_t>(i)]) continue;
    const onnx::NodeProto& node = graph_.node(i);
    current_ = node_label(node);
    std::vector<const Value*> in;
    bool all_constant = true;
    bool after_unknown = false;
    bool after_stand_in = false;
    for (const std::string& name : node.input()) {
      // An empty name is an omitted optional input, passed to the rules as null.
      if (name.empty()) {
        in.push_back(nullptr);
        continue;
      }
      const auto found = values.find(name);
      if (found == values.end()) {
        return malformed(
            fmt::format("node {} reads {:?}, which no initializer, input or earlier node defines", current_, name));
      }
      in.push_back(&found->second.value);
      all_constant = all_constant && std::holds_alternative<Const>(found->second.value);
      after_unknown = after_unknown || std::holds_alternative<Unknown>(found->second.value);
      after_stand_in = after_stand_in || found->second.stand_in;
    }
    const bool default_domain = node.domain().empty() || node.domain() == "ai.onnx";

    RuleResult outputs = std::unexpected(std::string());
    // A node after an unknown value is not read; its outputs all become Unknown, and it is counted
    // but not listed.
    if (after_unknown) {
      ++dependent;
      outputs = std::vector<Value>{};
    } else if (!default_domain) {
      outputs = std::unexpected(fmt::format("an op of the default ONNX domain, not {:?}", node.domain()));
    } else if (all_constant && foldable(node.op_type())) {
      std::vector<std::optional<Tensor>> constants;
      for (const Value* v : in) {
        constants.push_back(v == nullptr ? std::nullopt : std::optional<Tensor>(*std::get<Const>(*v).tensor));
      }
      auto folded = fold_node(node, constants, opset_);
      if (folded) {
        std::vector<Value> out;
        for (Tensor& t : *folded) {
          folded_elements += t.size();
          out.emplace_back(Const{std::make_shared<const Tensor>(std::move(t))});
        }
        if (folded_elements > fold_budget) {
          return std::unexpected(
              ImportError{ImportErrorKind::Unsupported,
                          file_,
                          fmt::format("folding the constants up to node {} makes {} elements, more than {} (twice the "
                                      "initializers' elements, at least 2^26)",
                                      current_, folded_elements, fold_budget),
                          {}});
        }
        outputs = std::move(out);
      } else {
        outputs = std::unexpected(fmt::format("a constant subgraph the folder evaluates, but {}", folded.error()));
      }
    } else if (node.op_type() == "Shape" && in.size() == 1 && in[0] != nullptr && shape_of(*in[0])) {
      Tensor shape_only;
      shape_only.dims = *shape_of(*in[0]);
      const std::optional<Tensor> shape_in[] = {shape_only};
      auto folded = fold_node(node, shape_in, opset_);
      if (folded) {
        outputs = std::vector<Value>{Const{std::make_shared<const Tensor>(std::move(folded->front()))}};
      } else {
        outputs = std::unexpected(folded.error());
      }
    } else {
      outputs = rule(node, in);
    }

    bool stand_in = false;
    if (!outputs && after_stand_in) {
      // It fails on what an unknown node left: counted, not listed again.
      ++dependent;
      outputs = std::vector<Value>{};
    } else if (!outputs) {
      unsupported.push_back(unsupported_node(node, in, outputs.error(), values));
      // Reading goes on past it when it has one activation input.
      const Value* activation = nullptr;
      int activations = 0;
      for (const Value* v : in) {
        if (v != nullptr && !std::holds_alternative<Const>(*v)) {
          activation = v;
          ++activations;
        }
      }
      std::optional<Value> next = activations == 1 ? stand_in_for(*activation) : std::nullopt;
      if (next) {
        outputs = std::vector<Value>{std::move(*next)};
        stand_in = true;
      } else {
        outputs = std::vector<Value>{};
      }
    }
    for (int k = 0; k < node.output_size(); ++k) {
      const std::string& name = node.output(k);
      if (name.empty()) continue;
      // Outputs beyond what the rule returned become Unknown.
      Value v = static_cast<std::size_t>(k) < outputs->size() ? (*outputs)[static_cast<std::size_t>(k)] : Unknown{};
      // Each name may be defined only once; a graph that defines a name twice is malformed.
      if (values.contains(name))
        return malformed(fmt::format("{:?} is defined twice, again by node {}", name, current_));
      values[name] = Entry{std::move(v), i, stand_in};
    }
  }

  if (!unsupported.empty()) {
    std::string reason =
        fmt::format("{} node{} not understood", unsupported.size(), unsupported.size() == 1 ? "" : "s");
    // For example: "2 nodes not understood (5 more that follow them were not read)".
    if (dependent > 0) reason += fmt::format(" ({} more that follow them were not read)", dependent);
    return std::unexpected(ImportError{ImportErrorKind::Unsupported, file_, std::move(reason), std::move(unsupported)});
  }

  if (graph_.output_size() != 1) {
    return std::unexpected(
        ImportError{ImportErrorKind::Unsupported,
                    file_,
                    fmt::format("the graph has {} outputs; an encoder stack has one", graph_.output_size()),
                    {}});
  }
  const std::string& output_name = graph_.output(0).name();
  const auto found = values.find(output_name);
  if (found == values.end()) return malformed(fmt::format("the output {:?} is never defined", output_name));
  const auto* rows = std::get_if<Rows>(&found->second.value);
  // The output must be rows on a step whose width equals the input's, as an encoder stack's output
  // is.
  if (rows == nullptr || step(rows->step).width != steps_[0].width) {
    return std::unexpected(
        ImportError{ImportErrorKind::Unsupported,
                    file_,
                    fmt::format("the output {:?} is not sequence x hidden rows of the stack", output_name),
                    {}});
  }
  return StepGraph{std::move(steps_), rows->step, sequence_};
}

}  // namespace

// Takes the graph by mutable reference because run clears the initializers' data once it has been
// read.
std::expected<StepGraph, ImportError> interpret_graph(onnx::GraphProto& graph, const std::string& input_name,
                                                      const std::vector<std::int64_t>& input_shape,
                                                      std::uint64_t sequence, std::int64_t opset,
                                                      const std::string& file) {
  Interpreter interpreter(graph, sequence, opset, file);
  return interpreter.run(input_name, input_shape);
}

}  // namespace vorn_onnx::detail
