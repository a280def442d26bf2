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

// One layer of a transformer stack: the matrices as lists of rows (wq, wk,
// wv, wo hidden x hidden, w1 hidden x feed_forward, w2 feed_forward x
// hidden), the bias rows and the norms' gains and biases as lists of numbers,
// empty where the configuration leaves them out.
struct TransformerLayerOperands {
  MatrixRows wq, wk, wv, wo, w1, w2;
  std::vector<float> bq, bk, bv, bo, b1, b2;
  std::vector<float> norm1_gain, norm1_bias, norm2_gain, norm2_bias;
  bool operator==(const TransformerLayerOperands&) const = default;
};

// {"input": sequence x hidden, "weights": [one layer object per layer]}
struct TransformerOperands {
  MatrixRows input;
  std::vector<TransformerLayerOperands> weights;
  bool operator==(const TransformerOperands&) const = default;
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

constexpr auto describe(std::type_identity<TransformerLayerOperands>) {
  using namespace vorn_support::describing;
  using L = TransformerLayerOperands;
  return record("TransformerLayerOperands", member("wq", &L::wq), member("wk", &L::wk), member("wv", &L::wv),
                member("wo", &L::wo), member("w1", &L::w1), member("w2", &L::w2), member("bq", &L::bq),
                member("bk", &L::bk), member("bv", &L::bv), member("bo", &L::bo), member("b1", &L::b1),
                member("b2", &L::b2), member("norm1_gain", &L::norm1_gain), member("norm1_bias", &L::norm1_bias),
                member("norm2_gain", &L::norm2_gain), member("norm2_bias", &L::norm2_bias));
}

constexpr auto describe(std::type_identity<TransformerOperands>) {
  using namespace vorn_support::describing;
  return record("TransformerOperands", member("input", &TransformerOperands::input),
                member("weights", &TransformerOperands::weights));
}

}  // namespace vorn_json
