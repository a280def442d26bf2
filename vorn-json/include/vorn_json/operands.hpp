// The operand files of emulated runs (`vornc run ... --operands FILE`): the
// input matrices of a workload as lists of rows of numbers. Their shapes are
// checked against the plan by whoever runs it, not here.
#pragma once

#include <type_traits>
#include <vector>

#include "vorn_support/describe.hpp"

namespace vorn_json {

// A matrix as a list of rows, each a list of numbers.
using MatrixRows = std::vector<std::vector<float>>;

// {"left": rows x inner, "right": inner x columns}
struct GemmOperands {
  MatrixRows left;
  MatrixRows right;
  bool operator==(const GemmOperands&) const = default;
};

// {"input": batch x width, "weights": one width x width matrix per layer}
struct MlpOperands {
  MatrixRows input;
  std::vector<MatrixRows> weights;
  bool operator==(const MlpOperands&) const = default;
};

// {"q", "k", "v"}: each a list of batches of sequence x hidden matrices.
struct AttentionOperands {
  std::vector<MatrixRows> q;
  std::vector<MatrixRows> k;
  std::vector<MatrixRows> v;
  bool operator==(const AttentionOperands&) const = default;
};

constexpr auto describe(std::type_identity<GemmOperands>) {
  using namespace vorn_support::describing;
  return record("GemmOperands", member("left", &GemmOperands::left), member("right", &GemmOperands::right));
}

constexpr auto describe(std::type_identity<MlpOperands>) {
  using namespace vorn_support::describing;
  return record("MlpOperands", member("input", &MlpOperands::input), member("weights", &MlpOperands::weights));
}

constexpr auto describe(std::type_identity<AttentionOperands>) {
  using namespace vorn_support::describing;
  return record("AttentionOperands", member("q", &AttentionOperands::q), member("k", &AttentionOperands::k),
                member("v", &AttentionOperands::v));
}

}  // namespace vorn_json
