// A blocked GEMM planned as one layer of a larger plan (the MLP): every
// command it emits carries its layer from the moment it is built. Tagging the
// commands of a finished plan instead rewrites each command's metadata map,
// and on a full-board plan the hundreds of thousands of map buffers given
// back that way stay behind as holes in the heap.
#pragma once

#include <string>

#include "vorn_compiler/error.hpp"
#include "vorn_compiler/gemm.hpp"

namespace vorn_compiler {

struct GemmCommandTag {
  std::string layer;         // value of the "layer" entry every command gains
  std::string label_prefix;  // written before every command's label
};

// The plan of plan_blocked_gemm(config), each command's metadata holding
// "layer" = tag.layer and its label prefixed with tag.label_prefix; errors
// unchanged.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config, const GemmCommandTag& tag);

}  // namespace vorn_compiler
