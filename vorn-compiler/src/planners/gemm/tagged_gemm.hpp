// A blocked GEMM planned as one layer of a larger plan (the MLP): every
// command it emits carries its layer from the moment it is built, and the
// plan comes with where the phases of each wave are, so that the larger plan
// edits the schedule by what its phases are, not by counting positions.
// (Tagging the commands of a finished plan instead rewrites each command's
// metadata map, and on a full-board plan the hundreds of thousands of map
// buffers given back that way stay behind as holes in the heap.)
#pragma once

#include <string>
#include <vector>

#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_ir/error.hpp"

namespace vorn_compiler {

struct GemmCommandTag {
  std::string layer;         // value of the "layer" entry every command gains
  std::string label_prefix;  // written before every command's label
};

// A plan with the phases of its waves, in wave order.
struct LayerGemmPlan {
  BlockedGemmPlan plan;
  std::vector<GemmWavePhases> waves;
};

// The plan of plan_blocked_gemm(config) with its waves' phases; with a `tag`,
// each command's metadata holds "layer" = tag->layer and its label is
// prefixed with tag->label_prefix. Errors unchanged.
[[nodiscard]] Result<LayerGemmPlan> plan_layer_gemm(const BlockedGemmConfig& config, const GemmCommandTag* tag);

}  // namespace vorn_compiler
