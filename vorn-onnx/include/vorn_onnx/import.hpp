// The ONNX importer: reads a transformer encoder stack exported from PyTorch
// (torch.nn.TransformerEncoder or TransformerEncoderLayer, batch 1) and
// returns the stack's configuration and weights for the transformer planner
// and the reference (vorn_compiler/model/transformer.hpp).
//
// The graph is read by structure, never by the names the exporter gave its
// nodes or initializers: every constant subgraph is folded first (the slice
// bounds, reshape targets and transposed weights that the export computes),
// then each remaining node is recognised as part of a projection, a layer
// norm, the attention, the activation or a residual addition, and the parts
// are matched to pre-norm or post-norm layers. docs/onnx.md lists the
// patterns, the ops and the limits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <expected>

#include "vorn_compiler/model/transformer.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_onnx {

// What went wrong, for callers that act on the kind (vornc exits 2 on all).
enum class ImportErrorKind : std::uint8_t {
  Unreadable,    // the file could not be read
  NotOnnx,       // the bytes are not an ONNX model
  Truncated,     // the bytes end inside a record
  Opset,         // the default-domain opset is outside 13 to 17, or missing
  DynamicShape,  // an input dimension that cannot be fixed, or a batch above 1
  Malformed,     // an ONNX model that breaks the format's own rules
  Unsupported,   // a well-formed model that is not an encoder stack this importer reads
};

// A node the importer did not understand, with what it saw and what it
// expected there.
struct UnsupportedNode {
  std::string name;                       // the node's name ("" when it has none)
  std::string op_type;                    // "Sigmoid", or "domain:Op" outside the default domain
  std::string attributes;                 // "axis=-1, epsilon=1e-05", or ""
  std::vector<std::string> input_shapes;  // one per input: "[5, 1, 64]", "constant float [64]", "?"
  std::string expected;                   // the pattern expected where the node stands

  bool operator==(const UnsupportedNode&) const = default;
};

struct ImportError {
  ImportErrorKind kind = ImportErrorKind::NotOnnx;
  std::string file;    // the file name, or the name given with the bytes
  std::string reason;  // one line, without the file name
  // For Unsupported: every node that was not understood, in graph order
  // (empty when the nodes were understood but do not form a stack).
  std::vector<UnsupportedNode> nodes;

  bool operator==(const ImportError&) const = default;

  // "FILE: REASON", then one indented line per node not understood.
  [[nodiscard]] std::string message() const;
};

template <typename T>
using ImportResult = std::expected<T, ImportError>;

// How the model's input and output are laid out. With batch 1 both layouts
// hold the same sequence x hidden floats in the same order, so the planner's
// row-major activations are the model's tensors as they are.
struct ModelInterface {
  std::string input_name;
  std::vector<std::uint64_t> input_shape;  // with the sequence fixed
  std::string output_name;
  std::vector<std::uint64_t> output_shape;
  bool batch_first = false;  // the batch axis comes before the sequence axis
  std::int64_t opset = 0;    // the default-domain opset the model was exported at
  std::string producer;      // producer name and version, e.g. "pytorch 1.13.1"

  bool operator==(const ModelInterface&) const = default;
};

// The options of TransformerConfig (by their option names) that plan an
// imported model; the model gives the rest (its shape and its layers'
// options). vornc import and Python's import_onnx offer these.
inline constexpr std::array<std::string_view, 5> PLANNING_OPTIONS{"tiles", "data-base", "data-limit", "row-block",
                                                                  "stream-weights"};

// Whether `option` (an option name, as PLANNING_OPTIONS lists them) plans an
// imported model.
constexpr bool is_planning_option(std::string_view option) {
  return std::ranges::find(PLANNING_OPTIONS, option) != PLANNING_OPTIONS.end();
}

struct ImportedModel {
  // Shape and options from the model; the planning fields keep their
  // defaults. `layers` and the weights' length agree.
  vorn_compiler::TransformerConfig config;
  vorn_compiler::TransformerWeights weights;
  ModelInterface interface;

  bool operator==(const ImportedModel&) const = default;
};

// Reads the model in `path`. `sequence` fixes a symbolic sequence length; a
// model whose sequence is static must agree with it when it is given.
[[nodiscard]] ImportResult<ImportedModel> import_onnx_file(const std::filesystem::path& path,
                                                           std::optional<std::uint16_t> sequence = std::nullopt);

// The same for a model held in memory; `name` stands for the file in errors.
[[nodiscard]] ImportResult<ImportedModel> import_onnx_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                                                            std::optional<std::uint16_t> sequence = std::nullopt);

// Lowercase name of a kind: "unreadable", "not-onnx", "truncated", ...
[[nodiscard]] std::string_view kind_name(ImportErrorKind kind) noexcept;

constexpr auto describe(std::type_identity<ImportErrorKind>) {
  using namespace vorn_support::describing;
  using K = ImportErrorKind;
  return enumeration(named(K::Unreadable, "Unreadable"), named(K::NotOnnx, "NotOnnx"), named(K::Truncated, "Truncated"),
                     named(K::Opset, "Opset"), named(K::DynamicShape, "DynamicShape"), named(K::Malformed, "Malformed"),
                     named(K::Unsupported, "Unsupported"));
}

constexpr auto describe(std::type_identity<UnsupportedNode>) {
  using namespace vorn_support::describing;
  using N = UnsupportedNode;
  return record<N>("UnsupportedNode", member("name", &N::name), member("op_type", &N::op_type),
                   member("attributes", &N::attributes), member("input_shapes", &N::input_shapes),
                   member("expected", &N::expected));
}

constexpr auto describe(std::type_identity<ImportError>) {
  using namespace vorn_support::describing;
  using E = ImportError;
  return record<E>("ImportError", member("kind", &E::kind), member("file", &E::file), member("reason", &E::reason),
                   member("nodes", &E::nodes));
}

constexpr auto describe(std::type_identity<ModelInterface>) {
  using namespace vorn_support::describing;
  using M = ModelInterface;
  return record<M>("ModelInterface", member("input_name", &M::input_name), member("input_shape", &M::input_shape),
                   member("output_name", &M::output_name), member("output_shape", &M::output_shape),
                   member("batch_first", &M::batch_first), member("opset", &M::opset),
                   member("producer", &M::producer));
}

}  // namespace vorn_onnx
