// Constant tensors of the importer and the constant folder that evaluates the
// ops of an export's constant subgraphs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vorn_onnx::detail {

// The element types the folder computes with. Integers of every width are
// held as 64-bit values and booleans as 0 and 1; `type` keeps the ONNX type.
struct Tensor {
  std::int32_t type = onnx::TensorProto::FLOAT;  // an onnx::TensorProto::DataType
  std::vector<std::int64_t> dims;
  std::vector<float> floats;       // FLOAT
  std::vector<std::int64_t> ints;  // INT64, INT32, BOOL

  bool operator==(const Tensor&) const = default;

  [[nodiscard]] bool is_float() const noexcept { return type == onnx::TensorProto::FLOAT; }
  [[nodiscard]] std::uint64_t size() const noexcept { return is_float() ? floats.size() : ints.size(); }
};

// The most elements the folder creates in one tensor (64 MiB of floats: four
// times the largest weight matrix of BERT-large).
inline constexpr std::uint64_t MAX_FOLDED_ELEMENTS = std::uint64_t{1} << 24;

// The number of elements of `dims`, or nullopt when a dimension is negative
// or the product passes `limit` (or overflows).
[[nodiscard]] std::optional<std::uint64_t> element_count(std::span<const std::int64_t> dims, std::uint64_t limit);

// A tensor of an initializer or a Constant: its data from the typed list or
// the raw bytes, checked against its dimensions. Types outside FLOAT, INT64,
// INT32 and BOOL, external data and a size that does not match the
// dimensions are errors (the text says which).
[[nodiscard]] std::expected<Tensor, std::string> read_tensor(const onnx::TensorProto& proto);

// Is `op_type` an op the folder evaluates?
[[nodiscard]] bool foldable(const std::string& op_type);

// Evaluates one node of the default domain whose inputs are all constant
// (an absent optional input is nullopt). The outputs, one per node output, or
// a reason the node cannot be folded (an op, type or attribute the folder
// does not take, or a value the op refuses).
[[nodiscard]] std::expected<std::vector<Tensor>, std::string> fold_node(const onnx::NodeProto& node,
                                                                        std::span<const std::optional<Tensor>> inputs,
                                                                        std::int64_t opset);

// "float [16, 48]" / "int64 [3]".
[[nodiscard]] std::string describe_constant(const Tensor& tensor);
[[nodiscard]] std::string type_name(std::int32_t type);
[[nodiscard]] std::string dims_text(std::span<const std::int64_t> dims);

}  // namespace vorn_onnx::detail
