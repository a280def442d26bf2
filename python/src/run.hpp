// vorn.run_gemm, run_mlp, run_attention and run_transformer: a plan's
// per-tile programs run on the emulated board, with numpy arrays as operands
// and result; and the transformer stack's weights as Python values.
#pragma once

#include "casters.hpp"  // first: before any caster of a record or an integer is used

#include <pybind11/pybind11.h>

#include <span>

#include "vorn_compiler/model/transformer.hpp"

namespace vorn_python {

// A transformer stack's weights as Python: a list with one dict per layer,
// from the parameter's name ('wq', 'wk', 'wv', 'wo', 'w1', 'w2', 'bq', 'bk',
// 'bv', 'bo', 'b1', 'b2', 'norm1_gain', 'norm1_bias', 'norm2_gain',
// 'norm2_bias') to a new float32 numpy array: matrices 2-D (wq: hidden x
// hidden, w1: hidden x feed_forward, w2: feed_forward x hidden), the rest
// 1-D. A parameter that is empty (left out by the configuration) has no key.
// Needs the GIL.
[[nodiscard]] pybind11::list weights_list(std::span<const vorn_compiler::TransformerLayerWeights> weights,
                                          const vorn_compiler::TransformerConfig& config);

// The inverse: `weights` (a sequence of one mapping per layer, as
// weights_list gives) checked against `config`'s shapes. There must be one
// mapping per layer, each with the six matrices and exactly the vectors the
// configuration asks for (projection_bias, norm_affine); arrays hold float32
// or float16 (widened exactly). `name` is how messages name the argument
// ("weights[1]['w1']: shape (256, 512) does not fit ..."). TypeError for a
// value of the wrong kind, ValueError for a missing, unknown or misshapen
// parameter or a wrong layer count. Needs the GIL.
[[nodiscard]] vorn_compiler::TransformerWeights weights_from(const pybind11::handle& weights,
                                                             const vorn_compiler::TransformerConfig& config,
                                                             const char* name = "weights");

void bind_run(pybind11::module_& m);

}  // namespace vorn_python
