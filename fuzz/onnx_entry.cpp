// Fuzz entry of the ONNX importer (vorn-onnx) and the reference behind it.
#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "entries.hpp"
#include "vorn_compiler/reference.hpp"
#include "vorn_onnx/import.hpp"

namespace vorn_fuzz {

namespace {

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool same_bits(const vorn_compiler::TransformerWeights& a, const vorn_compiler::TransformerWeights& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t l = 0; l < a.size(); ++l) {
    const auto& x = a[l];
    const auto& y = b[l];
    for (const auto member :
         {&vorn_compiler::TransformerLayerWeights::wq, &vorn_compiler::TransformerLayerWeights::wk,
          &vorn_compiler::TransformerLayerWeights::wv, &vorn_compiler::TransformerLayerWeights::wo,
          &vorn_compiler::TransformerLayerWeights::w1, &vorn_compiler::TransformerLayerWeights::w2,
          &vorn_compiler::TransformerLayerWeights::bq, &vorn_compiler::TransformerLayerWeights::bk,
          &vorn_compiler::TransformerLayerWeights::bv, &vorn_compiler::TransformerLayerWeights::bo,
          &vorn_compiler::TransformerLayerWeights::b1, &vorn_compiler::TransformerLayerWeights::b2,
          &vorn_compiler::TransformerLayerWeights::norm1_gain, &vorn_compiler::TransformerLayerWeights::norm1_bias,
          &vorn_compiler::TransformerLayerWeights::norm2_gain, &vorn_compiler::TransformerLayerWeights::norm2_bias}) {
      if (!same_bits(x.*member, y.*member)) return false;
    }
  }
  return true;
}

}  // namespace

void onnx_reader(std::span<const std::uint8_t> input) {
  constexpr std::string_view target = "onnx_reader";
  // A symbolic sequence is fixed at 3, the length of the seeds.
  const auto imported = vorn_onnx::import_onnx_bytes(input, "fuzz.onnx", 3);
  if (!imported) {
    const vorn_onnx::ImportError& error = imported.error();
    if (error.reason.empty() || error.file != "fuzz.onnx") fuzz_failure(target, "an error without its reason or file");
    if (error.kind != vorn_onnx::ImportErrorKind::Unsupported && !error.nodes.empty()) {
      fuzz_failure(target, "nodes listed in an error that is not about nodes");
    }
    // Every error but the node list is one line.
    if (error.nodes.empty() && error.message().find('\n') != std::string::npos) {
      fuzz_failure(target, fmt::format("a one-line error spans lines: {}", error.message()));
    }
    return;
  }
  // The same bytes import the same stack; compared as bits, since a model's
  // weights may hold NaNs.
  const auto again = vorn_onnx::import_onnx_bytes(input, "fuzz.onnx", 3);
  if (!again || again->interface != imported->interface ||
      fmt::format("{}", again->config) != fmt::format("{}", imported->config) ||
      !same_bits(again->weights, imported->weights)) {
    fuzz_failure(target, "importing the same bytes twice differs");
  }

  const vorn_compiler::TransformerConfig& config = imported->config;
  if (imported->weights.size() != config.layers || config.layers == 0) {
    fuzz_failure(target, fmt::format("{} layers of weights for {} layers", imported->weights.size(), config.layers));
  }
  // The reference checks every weight's shape against the configuration;
  // run it when the stack is small enough to stay quick.
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t work = config.layers * (s * s * h + s * h * (4 * h + 2 * std::uint64_t{config.feed_forward}));
  if (work > (std::uint64_t{1} << 24)) return;
  const std::vector<float> zeros(s * h, 0.0f);
  const auto output = vorn_compiler::transformer_reference(config, zeros, imported->weights);
  if (!output) fuzz_failure(target, fmt::format("an imported stack does not run: {}", output.error()));
}

}  // namespace vorn_fuzz
