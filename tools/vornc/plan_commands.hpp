// The planning commands: encoder, gemm, mlp and attention. Each plans its
// workload from flags and hands the schedule to the shared emit path.
#pragma once

#include <string>
#include <vector>

#include "command_families.hpp"
#include "option_flags.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_workloads/workloads.hpp"

namespace vornc {

// --type: f32 or f16, and back.
[[nodiscard]] vorn_compiler::GemmDataType parse_type(const std::string& text);
[[nodiscard]] std::string type_text(vorn_compiler::GemmDataType type);

// The block width tune offers by default: the blocked products' default.
inline constexpr std::uint16_t DEFAULT_BLOCK =
    vorn_workloads::default_config<vorn_compiler::BlockedGemmConfig>().block_dimension;

// The planning flags of gemm, mlp and attention (shared with run): the
// options their configurations declare (vorn_compiler/planners/
// blocked_options.hpp, attention_options.hpp), and the configuration they
// give, with the row block tuned when it is auto.
struct GemmPlanFlags {
  OptionFlags<vorn_compiler::BlockedGemmConfig> options;

  void add_to(CLI::App& command) { options.add_to(command); }
  [[nodiscard]] vorn_compiler::BlockedGemmConfig read() const;
};

struct MlpPlanFlags {
  OptionFlags<vorn_compiler::mlp::BlockedMlpConfig> options;

  void add_to(CLI::App& command) { options.add_to(command); }
  [[nodiscard]] vorn_compiler::mlp::BlockedMlpConfig read() const;
};

struct AttentionPlanFlags {
  OptionFlags<vorn_compiler::attention::FlashAttentionConfig> options;

  void add_to(CLI::App& command) { options.add_to(command); }
  [[nodiscard]] vorn_compiler::attention::FlashAttentionConfig read() const { return options.read(); }
};

}  // namespace vornc
