/*
 * Builds a tensor graph one operation at a time and checks it. Each operation's output tensor is
 * appended alongside the operation, and each id is the element's index in its list. Every builder
 * first checks that its inputs exist and that their shapes fit. It then works out the output shape
 * and hands off to op, which appends the output tensor and the Op that points back at it. validate
 * re-checks the index, shape and producer rules over the whole graph. The fmt formatters at the
 * end print each type for logs and errors.
 */
#include "vorn_compiler/model/graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/reserve.hpp"

namespace vorn_compiler {

// Returns the product of the extents. Once a multiplication overflows, the product holds the
// uint64 maximum. For example, {2, 3, 4} gives 24, and an empty shape gives 1.
std::uint64_t Tensor::elements() const noexcept {
  std::uint64_t product = 1;
  for (const std::uint64_t extent : shape) {
    const auto next = vorn_support::checked_mul(product, extent);
    product = next ? *next : std::numeric_limits<std::uint64_t>::max();
  }
  return product;
}

std::string_view operation_name(const OpKind& kind) noexcept {
  // The last branch catches every alternative not matched above and names it gelu.
  return std::visit(
      [](const auto& k) -> std::string_view {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OpKind::MatMul>) return "matmul";
        else if constexpr (std::is_same_v<K, OpKind::Add>) return "add";
        else if constexpr (std::is_same_v<K, OpKind::Mul>) return "mul";
        else if constexpr (std::is_same_v<K, OpKind::Reshape>) return "reshape";
        else if constexpr (std::is_same_v<K, OpKind::Transpose>) return "transpose";
        else if constexpr (std::is_same_v<K, OpKind::LayerNorm>) return "layer_norm";
        else if constexpr (std::is_same_v<K, OpKind::Softmax>) return "softmax";
        else return "gelu";
      },
      kind.value);
}

namespace {

[[nodiscard]] std::unexpected<CompileError> unknown_input(std::string_view name) {
  return graph_error(fmt::format("{}: unknown input", name));
}

}  // namespace

TensorId Graph::tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The id is the tensor's future index, which validate relies on when it checks that
  // tensors[i].id is i. Every tensor is F32.
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

Result<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                           std::vector<std::uint64_t> shape) {
  // Any input id past the end of the list is rejected before the graph is touched, so a failed
  // call adds nothing.
  for (const TensorId input_id : inputs) {
    if (input_id.value >= tensors.size()) return unknown_input(name);
  }
  // The op's id is taken before either append, so the output tensor can name its producer before
  // the Op exists.
  const OpId id{ops.size()};
  // Reserve first so that no append below can fail half way.
  vorn_support::reserve_one_more(tensors);
  vorn_support::reserve_one_more(ops);
  // name is copied here and moved into the Op on the next line, so the tensor and the op share a
  // name.
  const TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  // The two shapes must match exactly, with no broadcasting.
  if (left.value >= tensors.size() || right.value >= tensors.size()) return unknown_input(name);
  if (tensors[left.value].shape != tensors[right.value].shape) {
    return graph_error(fmt::format("{}: binary shapes differ", name));
  }
  // The shape is copied before name is moved into op.
  std::vector<std::uint64_t> shape = tensors[left.value].shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::Add{}, left, right);
}

Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size()) return unknown_input(name);
  const auto& a = tensors[left.value].shape;
  const auto& b = tensors[right.value].shape;
  // Both operands must have rank 2 and share the inner extent. For example, [s, h] x [h, f] gives
  // [s, f].
  if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) {
    return graph_error(
        fmt::format("{}: incompatible matmul [{}] x [{}]", name, fmt::join(a, ", "), fmt::join(b, ", ")));
  }
  return op(std::move(name), OpKind::MatMul{}, {left, right}, {a[0], b[1]});
}

Result<TensorId> Graph::transpose(std::string name, TensorId input, std::vector<std::uint64_t> permutation) {
  if (input.value >= tensors.size()) return unknown_input(name);
  const auto& in = tensors[input.value].shape;
  const std::size_t rank = in.size();
  // The permutation is valid only if it has one entry per axis, each entry is below the rank, and
  // no entry repeats. `seen` catches a repeated entry such as {0, 0}.
  bool valid = permutation.size() == rank;
  std::vector<bool> seen(rank, false);
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    const std::uint64_t axis = permutation[i];
    if (axis >= rank || seen[axis]) {
      valid = false;
    } else {
      seen[axis] = true;
    }
  }
  if (!valid) return graph_error(fmt::format("{}: invalid transpose permutation", name));
  std::vector<std::uint64_t> shape;
  shape.reserve(rank);
  // Output axis i takes the extent of input axis permutation[i]. For example, {1, 0} turns [4, 8]
  // into [8, 4].
  for (const std::uint64_t axis : permutation) shape.push_back(in[axis]);
  return op(std::move(name), OpKind::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  if (input.value >= tensors.size()) return unknown_input(name);
  std::vector<std::uint64_t> shape = tensors[input.value].shape;
  return op(std::move(name), OpKind::LayerNorm{epsilon}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string name, TensorId input, std::uint64_t axis) {
  if (input.value >= tensors.size()) return unknown_input(name);
  // Softmax keeps the input shape, but the axis must name one of the input's dimensions.
  if (axis >= tensors[input.value].shape.size()) {
    return graph_error(fmt::format("{}: softmax axis out of range", name));
  }
  std::vector<std::uint64_t> shape = tensors[input.value].shape;
  return op(std::move(name), OpKind::Softmax{axis}, {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  if (input.value >= tensors.size()) return unknown_input(name);
  std::vector<std::uint64_t> shape = tensors[input.value].shape;
  return op(std::move(name), OpKind::Gelu{}, {input}, std::move(shape));
}

void Graph::mark_output(TensorId id) {
  // Marking a tensor replaces whatever kind it had, including Input or Weight. Marking the same id
  // again appends it to outputs again.
  VORN_ASSERT(id.value < tensors.size(), "mark_output names no tensor of the graph");
  tensors[id.value].kind = TensorKind::Output;
  outputs.push_back(id);
}

Result<void> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    // A tensor is valid only if its id equals its index and its shape has at least one extent,
    // none of them zero.
    bool valid = t.id.value == i && !t.shape.empty();
    for (const std::uint64_t extent : t.shape) valid = valid && extent != 0;
    if (!valid) return graph_error(fmt::format("invalid tensor {}", t.name));
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    bool valid = o.id.value == i && o.output.value < tensors.size();
    for (const TensorId input : o.inputs) valid = valid && input.value < tensors.size();
    // Because `&&` stops at the first false, a bad output id never reaches this index. This check
    // requires the output tensor's producer to be this very op.
    valid = valid && tensors[o.output.value].producer == std::optional<OpId>(o.id);
    if (!valid) return graph_error(fmt::format("invalid op {}", o.name));
  }
  // A graph that passes the checks above but has no marked output is still an error.
  if (outputs.empty()) return graph_error("graph has no outputs");
  return {};
}

}  // namespace vorn_compiler

using fmt::format_context;
using fmt::format_to;

format_context::iterator fmt::formatter<vorn_compiler::DType>::format(const vorn_compiler::DType&,
                                                                      format_context& ctx) const {
  // Every DType prints as F32, whatever its value.
  return format_to(ctx.out(), "F32");
}

format_context::iterator fmt::formatter<vorn_compiler::TensorKind>::format(const vorn_compiler::TensorKind& k,
                                                                           format_context& ctx) const {
  using vorn_compiler::TensorKind;
  // Any value other than the first three prints as Output.
  const char* name = k == TensorKind::Input          ? "Input"
                     : k == TensorKind::Weight       ? "Weight"
                     : k == TensorKind::Intermediate ? "Intermediate"
                                                     : "Output";
  return format_to(ctx.out(), "{}", name);
}

format_context::iterator fmt::formatter<vorn_compiler::Tensor>::format(const vorn_compiler::Tensor& t,
                                                                       format_context& ctx) const {
  // The {:?} spec prints the name quoted, so empty or blank names stay visible.
  return format_to(ctx.out(), "Tensor {{ id: {}, name: {:?}, dtype: {}, shape: {}, kind: {}, producer: {} }}", t.id,
                   t.name, t.dtype, t.shape, t.kind, vorn_support::DebugOptional<vorn_compiler::OpId>{t.producer});
}

format_context::iterator fmt::formatter<vorn_compiler::OpKind>::format(const vorn_compiler::OpKind& kind,
                                                                       format_context& ctx) const {
  using K = vorn_compiler::OpKind;
  return std::visit(
      [&](const auto& k) {
        using V = std::decay_t<decltype(k)>;
        // Each variant prints its own fields. Add, Mul, MatMul and Gelu have no fields here and
        // print their name alone.
        if constexpr (std::is_same_v<V, K::MatMul>) return format_to(ctx.out(), "MatMul");
        else if constexpr (std::is_same_v<V, K::Add>) return format_to(ctx.out(), "Add");
        else if constexpr (std::is_same_v<V, K::Mul>) return format_to(ctx.out(), "Mul");
        else if constexpr (std::is_same_v<V, K::Reshape>)
          return format_to(ctx.out(), "Reshape {{ shape: {} }}", k.shape);
        else if constexpr (std::is_same_v<V, K::Transpose>)
          return format_to(ctx.out(), "Transpose {{ permutation: {} }}", k.permutation);
        else if constexpr (std::is_same_v<V, K::LayerNorm>)
          return format_to(ctx.out(), "LayerNorm {{ epsilon: {} }}", k.epsilon);
        else if constexpr (std::is_same_v<V, K::Softmax>) return format_to(ctx.out(), "Softmax {{ axis: {} }}", k.axis);
        else return format_to(ctx.out(), "Gelu");
      },
      kind.value);
}

format_context::iterator fmt::formatter<vorn_compiler::Op>::format(const vorn_compiler::Op& o,
                                                                   format_context& ctx) const {
  return format_to(ctx.out(), "Op {{ id: {}, name: {:?}, kind: {}, inputs: {}, output: {} }}", o.id, o.name, o.kind,
                   o.inputs, o.output);
}

format_context::iterator fmt::formatter<vorn_compiler::Graph>::format(const vorn_compiler::Graph& g,
                                                                      format_context& ctx) const {
  return format_to(ctx.out(), "Graph {{ tensors: {}, ops: {}, outputs: {} }}", g.tensors, g.ops, g.outputs);
}
