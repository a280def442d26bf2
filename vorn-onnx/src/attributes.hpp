// Reading node attributes by name, checked for their type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vorn_onnx::detail {

// The attribute `name` of `node` when it is present with that type.
[[nodiscard]] const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name,
                                                    onnx::AttributeProto::AttributeType type);
[[nodiscard]] std::optional<std::int64_t> attribute_int(const onnx::NodeProto& node, std::string_view name);
[[nodiscard]] std::optional<float> attribute_float(const onnx::NodeProto& node, std::string_view name);
[[nodiscard]] std::optional<std::vector<std::int64_t>> attribute_ints(const onnx::NodeProto& node,
                                                                      std::string_view name);
[[nodiscard]] const onnx::TensorProto* attribute_tensor(const onnx::NodeProto& node, std::string_view name);

// "axis=-1, epsilon=1e-05, perm=[1, 0, 2]": every attribute of the node, in
// its order, tensors and graphs by their shape only.
[[nodiscard]] std::string attributes_text(const onnx::NodeProto& node);

}  // namespace vorn_onnx::detail
