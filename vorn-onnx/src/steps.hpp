// The importer's view of a graph once its constants are folded: the steps of
// an encoder stack (projections, norms, activations, attention, additions)
// that the graph's nodes were recognised as, and how they are read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "vorn_compiler/model/transformer.hpp"
#include "vorn_onnx/import.hpp"

namespace vorn_onnx::detail {

using StepId = std::size_t;

enum class StepKind : std::uint8_t {
  Input,      // the graph input: sequence x hidden
  Linear,     // y = x w (+ b)
  Norm,       // layer norm over each row (times gain, plus bias)
  Act,        // the activation of every element
  Add,        // the sum of two steps of the same shape
  Attention,  // multi-head attention of three projections of one step
};

// One step; every step's value is a sequence x `width` matrix.
struct Step {
  StepKind kind = StepKind::Input;
  std::vector<StepId> inputs;  // Linear, Norm, Act: 1; Add: 2; Attention: q, k, v
  std::uint64_t width = 0;
  std::string node;  // "name (Op)" of the node that completed the step
  // Linear: width_in x width weights in y = x w orientation, and the bias.
  std::shared_ptr<const std::vector<float>> weight;
  std::vector<float> bias;
  std::uint64_t width_in = 0;
  // Norm: epsilon, gain and bias (empty when the graph has none).
  float epsilon = 0.0f;
  std::vector<float> gain;
  // Act.
  vorn_compiler::Activation activation = vorn_compiler::Activation::Relu;
  // Attention: heads, and the product of the scales applied to the scores.
  std::uint64_t heads = 0;
  double scale = 1.0;
};

struct StepGraph {
  std::vector<Step> steps;
  StepId output = 0;
  std::uint64_t sequence = 0;
};

// Reads the steps of `graph` after folding (interpret.cpp), releasing the
// initializers' data as it takes it over. The caller has
// fixed the input's shape to `input_shape` (sequence x hidden with any unit
// axes). The error is Unsupported with every node not understood, or
// Malformed.
[[nodiscard]] std::expected<StepGraph, ImportError> interpret_graph(onnx::GraphProto& graph,
                                                                    const std::string& input_name,
                                                                    const std::vector<std::int64_t>& input_shape,
                                                                    std::uint64_t sequence, std::int64_t opset,
                                                                    const std::string& file);

// Matches the steps to a stack of layers (stack.cpp).
struct Stack {
  vorn_compiler::TransformerConfig config;
  vorn_compiler::TransformerWeights weights;
};
[[nodiscard]] std::expected<Stack, ImportError> match_stack(const StepGraph& graph, const std::string& file);

}  // namespace vorn_onnx::detail
