// The constant folder against the ONNX backend node tests of Debian's
// libonnx-testdata: every test of an op the folder evaluates, with inputs of
// the types it takes, must give the test's outputs. With VORN_FOLD_DEBUG set
// it prints each test's outcome (vorn-onnx/tools/node_test_table.py reads it).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tensor.hpp"

namespace vorn_onnx::detail {
namespace {

namespace fs = std::filesystem;

template <typename Message>
bool read_message(const fs::path& path, Message& message) {
  std::ifstream stream(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  return stream.good() || stream.eof() ? message.ParseFromString(bytes) : false;
}

bool same(const Tensor& got, const Tensor& want, std::string& why) {
  if (got.type != want.type || got.dims != want.dims) {
    why = fmt::format("{} {} instead of {} {}", type_name(got.type), dims_text(got.dims), type_name(want.type),
                      dims_text(want.dims));
    return false;
  }
  if (got.ints != want.ints) {
    why = "integer values differ";
    return false;
  }
  for (std::size_t i = 0; i < want.floats.size(); ++i) {
    const float g = got.floats[i];
    const float w = want.floats[i];
    // The tests' outputs come from numpy, partly in double: within a few
    // units in the last place.
    if (!(g == w || (std::isnan(g) && std::isnan(w)) || std::fabs(g - w) <= 1e-6f * std::max(1.0f, std::fabs(w)))) {
      why = fmt::format("value {} is {}, expected {}", i, g, w);
      return false;
    }
  }
  return true;
}

TEST(ConstantFolder, BackendNodeTests) {
  const fs::path root = VORN_ONNX_NODE_TESTS;
  if (!fs::is_directory(root)) GTEST_SKIP() << root << " is missing (Debian's libonnx-testdata)";
  std::vector<fs::path> tests;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) tests.push_back(entry.path());
  std::sort(tests.begin(), tests.end());

  std::map<std::string, int> passed, not_taken;
  int failed = 0;
  for (const fs::path& test : tests) {
    onnx::ModelProto model;
    if (!read_message(test / "model.onnx", model) || model.graph().node_size() != 1) continue;
    const onnx::NodeProto& node = model.graph().node(0);
    if (!foldable(node.op_type()) || !node.domain().empty()) continue;
    std::int64_t opset = 0;
    for (const auto& o : model.opset_import()) {
      if (o.domain().empty()) opset = o.version();
    }
    for (const fs::directory_entry& set : fs::directory_iterator(test)) {
      if (!set.is_directory()) continue;
      // Inputs by the node's input positions; outputs by the graph's.
      std::vector<std::optional<Tensor>> inputs;
      bool readable = true;
      for (int i = 0; i < model.graph().input_size() && readable; ++i) {
        onnx::TensorProto proto;
        readable = read_message(set.path() / fmt::format("input_{}.pb", i), proto);
        auto tensor = readable ? read_tensor(proto) : std::expected<Tensor, std::string>(std::unexpected("unread"));
        readable = readable && tensor.has_value();
        if (readable) inputs.emplace_back(std::move(*tensor));
      }
      std::vector<Tensor> outputs;
      for (int i = 0; i < model.graph().output_size() && readable; ++i) {
        onnx::TensorProto proto;
        readable = read_message(set.path() / fmt::format("output_{}.pb", i), proto);
        auto tensor = readable ? read_tensor(proto) : std::expected<Tensor, std::string>(std::unexpected("unread"));
        readable = readable && tensor.has_value();
        if (readable) outputs.push_back(std::move(*tensor));
      }
      const std::string name = test.filename().string();
      if (!readable) {
        ++not_taken[node.op_type()];  // a type the folder does not hold
        if (std::getenv("VORN_FOLD_DEBUG")) fmt::print("unread {}\n", name);
        continue;
      }
      // The node names its inputs; an empty name is an absent optional one.
      std::vector<std::optional<Tensor>> by_position;
      int next = 0;
      for (const std::string& input : node.input()) {
        by_position.push_back(input.empty() ? std::nullopt : inputs[static_cast<std::size_t>(next++)]);
      }
      const auto folded = fold_node(node, by_position, opset);
      if (!folded) {
        ++not_taken[node.op_type()];
        RecordProperty(name, folded.error());
        if (std::getenv("VORN_FOLD_DEBUG")) fmt::print("refused {}: {}\n", name, folded.error());
        continue;
      }
      std::string why;
      if (folded->size() != outputs.size() || !same(folded->front(), outputs.front(), why)) {
        ADD_FAILURE() << name << ": " << why;
        ++failed;
        continue;
      }
      ++passed[node.op_type()];
      if (std::getenv("VORN_FOLD_DEBUG")) fmt::print("folded {}\n", name);
    }
  }
  std::string summary;
  for (const auto& [op, count] : passed) summary += fmt::format(" {} {}", op, count);
  std::string refused;
  for (const auto& [op, count] : not_taken) refused += fmt::format(" {} {}", op, count);
  fmt::print("folded and matched:{}\nnot taken (types or forms the folder refuses):{}\n", summary, refused);
  EXPECT_EQ(failed, 0);
  // Debian's libonnx 1.12 data holds 89 tests of these ops in the types the
  // folder takes; a folder that refused them wholesale would pass none.
  int total = 0;
  for (const auto& [op, count] : passed) total += count;
  EXPECT_GE(total, 85);
}

}  // namespace
}  // namespace vorn_onnx::detail
