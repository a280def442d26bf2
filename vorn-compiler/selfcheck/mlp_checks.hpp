// Self-check of the blocked MLP planner.
#pragma once

#include "self_check.hpp"

namespace vorn_compiler::mlp::tests {

VORN_DECLARE_SELF_CHECK(composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries);

}  // namespace vorn_compiler::mlp::tests
