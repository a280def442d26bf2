// Test driver for the torch export tests: imports a model, runs the
// transformer reference on an input and compares it with the expected
// output (raw little-endian float32 files, row-major).
//   vorn_onnx_compare MODEL [--sequence S] [--input FILE --expected FILE]
// Prints the imported configuration, then "max_abs_error A max_magnitude M
// ratio R"; exits 2 with the import error on standard error when the model
// is refused, 1 when the reference fails.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vorn_compiler/reference.hpp"
#include "vorn_onnx/import.hpp"

namespace {

std::optional<std::vector<float>> read_floats(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (bytes.size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> values(bytes.size() / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorn_onnx_compare MODEL [--sequence S] [--input FILE --expected FILE]\n", stderr);
    return 2;
  }
  const std::string model = argv[1];
  std::optional<std::uint16_t> sequence;
  std::string input_path, expected_path;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sequence") sequence = static_cast<std::uint16_t>(std::stoul(argv[i + 1]));
    if (flag == "--input") input_path = argv[i + 1];
    if (flag == "--expected") expected_path = argv[i + 1];
  }
  const auto imported = vorn_onnx::import_onnx_file(model, sequence);
  if (!imported) {
    fmt::print(stderr, "{}\n", imported.error().message());
    return 2;
  }
  const vorn_compiler::TransformerConfig& c = imported->config;
  fmt::print(
      "layers {} sequence {} hidden {} heads {} feed_forward {} activation {} norm_first {} projection_bias {} "
      "norm_affine {} norm_epsilon {} batch_first {} opset {}\n",
      c.layers, c.sequence, c.hidden, c.heads, c.feed_forward, c.activation, c.norm_first, c.projection_bias,
      c.norm_affine, c.norm_epsilon, imported->interface.batch_first, imported->interface.opset);
  if (input_path.empty()) return 0;
  const auto input = read_floats(input_path);
  const auto expected = read_floats(expected_path);
  if (!input || !expected) {
    fmt::print(stderr, "cannot read {} or {}\n", input_path, expected_path);
    return 1;
  }
  const auto output = vorn_compiler::transformer_reference(c, *input, imported->weights);
  if (!output) {
    fmt::print(stderr, "reference: {}\n", output.error());
    return 1;
  }
  if (output->size() != expected->size()) {
    fmt::print(stderr, "the reference gives {} values, torch {}\n", output->size(), expected->size());
    return 1;
  }
  double max_error = 0.0, max_magnitude = 0.0;
  for (std::size_t i = 0; i < output->size(); ++i) {
    max_error = std::max(max_error, std::fabs(static_cast<double>((*output)[i]) - (*expected)[i]));
    max_magnitude = std::max(max_magnitude, std::fabs(static_cast<double>((*expected)[i])));
  }
  fmt::print("max_abs_error {:.6g} max_magnitude {:.6g} ratio {:.6g}\n", max_error, max_magnitude,
             max_magnitude > 0.0 ? max_error / max_magnitude : max_error);
  return 0;
}
