/*
 * Finds node attributes by name and checks their type, then reads them through small getters that
 * give nullopt or null when the attribute is absent or unusable. It also renders all of a node's
 * attributes as one line of text. Every typed getter goes through attribute(), so they all share
 * its matching rule.
 */
#include "attributes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vorn_onnx::detail {

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name,
                                      onnx::AttributeProto::AttributeType type) {
  for (const onnx::AttributeProto& a : node.attribute()) {
    if (a.name() != name) continue;
    // Writers before the type field set only the value; take those by value.
    if (a.type() == type || a.type() == onnx::AttributeProto::UNDEFINED) return &a;
    // The first attribute with the name decides: if its type is wrong, a later duplicate with the
    // right type is not looked at.
    return nullptr;
  }
  return nullptr;
}

std::optional<std::int64_t> attribute_int(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = attribute(node, name, onnx::AttributeProto::INT);
  // An INT attribute whose value field is unset counts as absent, not as zero.
  if (a == nullptr || !a->has_i()) return std::nullopt;
  return a->i();
}

std::optional<float> attribute_float(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = attribute(node, name, onnx::AttributeProto::FLOAT);
  if (a == nullptr || !a->has_f()) return std::nullopt;
  return a->f();
}

std::optional<std::vector<std::int64_t>> attribute_ints(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = attribute(node, name, onnx::AttributeProto::INTS);
  // INTS has no presence flag, so an attribute with an empty list gives an empty vector rather
  // than nullopt.
  if (a == nullptr) return std::nullopt;
  return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

const onnx::TensorProto* attribute_tensor(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = attribute(node, name, onnx::AttributeProto::TENSOR);
  if (a == nullptr || !a->has_t()) return nullptr;
  return &a->t();
}

std::string attributes_text(const onnx::NodeProto& node) {
  std::string text;
  for (const onnx::AttributeProto& a : node.attribute()) {
    if (!text.empty()) text += ", ";
    // The name escaped as a quoted text would be, without the quotes.
    const std::string quoted = fmt::format("{:?}", a.name());
    // Drops the first and last characters, which are the quotes; for example, the name axis
    // formats as "axis" and becomes axis again.
    text += quoted.substr(1, quoted.size() - 2);
    text += '=';
    switch (a.type()) {
      case onnx::AttributeProto::INT: text += fmt::format("{}", a.i()); break;
      case onnx::AttributeProto::FLOAT: text += fmt::format("{}", a.f()); break;
      case onnx::AttributeProto::STRING: text += fmt::format("{:?}", a.s()); break;
      case onnx::AttributeProto::INTS: text += fmt::format("[{}]", fmt::join(a.ints(), ", ")); break;
      case onnx::AttributeProto::FLOATS: text += fmt::format("[{}]", fmt::join(a.floats(), ", ")); break;
      // Only the tensor's dims are shown, so a 64-element tensor prints as "tensor [64]".
      case onnx::AttributeProto::TENSOR: text += fmt::format("tensor [{}]", fmt::join(a.t().dims(), ", ")); break;
      case onnx::AttributeProto::GRAPH: text += "graph"; break;
      // Any other type, such as STRINGS, prints as "..." without its values.
      default: text += "..."; break;
    }
  }
  return text;
}

}  // namespace vorn_onnx::detail
