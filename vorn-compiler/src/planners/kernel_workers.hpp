// The worker count of every kernel command the planners emit (GEMM, MLP and
// attention kernels all run on the tile's six workers).
#pragma once

#include <cstdint>

namespace vorn_compiler {

inline constexpr std::uint8_t KERNEL_WORKERS = 6;

}  // namespace vorn_compiler
