// The tensor graph: the compiler's input. Tensors and operations are appended
// through builders that derive each result's shape from its operands and
// reject ill-shaped operations; identifiers are dense indices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_compiler {

// Element type of a tensor.
enum class DType : std::uint8_t { F32 = 0 };

// Byte size of one element (`DType::size()`): 4 for F32.
[[nodiscard]] constexpr std::uint64_t dtype_size(DType dtype) noexcept {
  switch (dtype) {
    case DType::F32: return 4;
  }
  return 4;
}

enum class TensorKind : std::uint8_t { Input = 0, Weight = 1, Intermediate = 2, Output = 3 };

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::uint64_t> shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  bool operator==(const Tensor&) const = default;

  // The product of the extents (1 for an empty shape). A product beyond the
  // 64-bit range saturates at the maximum, which every byte computation then
  // rejects as too large.
  [[nodiscard]] std::uint64_t elements() const noexcept;
};

// The operation an Op performs, with its parameters.
struct OpKind {
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Reshape {
    std::vector<std::uint64_t> shape;
    bool operator==(const Reshape&) const = default;
  };
  struct Transpose {
    std::vector<std::uint64_t> permutation;
    bool operator==(const Transpose&) const = default;
  };
  struct LayerNorm {
    float epsilon = 0.0F;
    bool operator==(const LayerNorm&) const = default;
  };
  struct Softmax {
    std::uint64_t axis = 0;
    bool operator==(const Softmax&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };

  using Value = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;
  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V>
  OpKind(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  bool operator==(const OpKind&) const = default;
};

// The kernel operation name of an operation kind ("matmul", "layer_norm", ...).
[[nodiscard]] std::string_view operation_name(const OpKind& kind) noexcept;

struct Op {
  OpId id;
  std::string name;
  OpKind kind{OpKind::MatMul{}};
  std::vector<TensorId> inputs;
  TensorId output;
  bool operator==(const Op&) const = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  bool operator==(const Graph&) const = default;

  // Appends a tensor with the given fields (dtype F32, id = tensor count); no checks.
  TensorId tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind, std::optional<OpId> producer);
  TensorId input(std::string name, std::vector<std::uint64_t> shape);
  TensorId weight(std::string name, std::vector<std::uint64_t> shape);

  // Appends an operation and its output tensor of the given shape. Every
  // builder below leaves the graph unchanged when it fails.
  [[nodiscard]] Result<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                                    std::vector<std::uint64_t> shape);
  // Element-wise operation over two operands of equal shape.
  [[nodiscard]] Result<TensorId> binary(std::string name, OpKind kind, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> add(std::string name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> transpose(std::string name, TensorId input, std::vector<std::uint64_t> permutation);
  [[nodiscard]] Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  [[nodiscard]] Result<TensorId> softmax(std::string name, TensorId input, std::uint64_t axis);
  [[nodiscard]] Result<TensorId> gelu(std::string name, TensorId input);

  // Marks a tensor as an output. `tensor` must name a tensor of this graph
  // (a caller error otherwise, stopped by an assertion).
  void mark_output(TensorId tensor);

  // Checks the structural invariants compilation relies on.
  [[nodiscard]] Result<void> validate() const;
};

}  // namespace vorn_compiler

VORN_DEBUG_FORMATTER(vorn_compiler::DType);
VORN_DEBUG_FORMATTER(vorn_compiler::TensorKind);
VORN_DEBUG_FORMATTER(vorn_compiler::Tensor);
VORN_DEBUG_FORMATTER(vorn_compiler::OpKind);
VORN_DEBUG_FORMATTER(vorn_compiler::Op);
VORN_DEBUG_FORMATTER(vorn_compiler::Graph);
