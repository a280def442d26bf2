// The planning commands: encoder, gemm, mlp and attention. Each plans its
// workload from flags and hands the schedule to the shared emit path.
#pragma once

#include <string>
#include <vector>

#include "command_families.hpp"
#include "vorn_compiler/gemm_tuning.hpp"

namespace vornc {

// --type: f32 or f16, and back.
[[nodiscard]] vorn_compiler::GemmDataType parse_type(const std::string& text);
[[nodiscard]] std::string type_text(vorn_compiler::GemmDataType type);

// Defaults of the blocked products' flags, shared with tune.
inline constexpr std::uint16_t DEFAULT_BLOCK = 64;
inline constexpr std::uint16_t DEFAULT_GEMM_INNER_BLOCK = 32;
inline constexpr std::uint16_t DEFAULT_MLP_INNER_BLOCK = 64;
// The resident data window the planners use by default.
inline constexpr std::uint32_t DEFAULT_DATA_BASE = 0xa0000;

}  // namespace vornc
