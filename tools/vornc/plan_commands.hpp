// The planning commands: encoder, gemm, mlp and attention. Each plans its
// workload from flags and hands the schedule to the shared emit path.
#pragma once

#include <string>
#include <vector>

#include "command_families.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_package/memory_map.hpp"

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

// Flags that the blocked products (gemm and mlp) share.
struct BlockedFlags {
  explicit BlockedFlags(std::uint16_t default_inner_block) : inner_block(std::to_string(default_inner_block)) {}
  std::string block = std::to_string(DEFAULT_BLOCK);
  std::string inner_block;
  std::string row_block = "auto";
  std::string tiles = std::to_string(vorn_package::VORN21_TILE_COUNT);
  std::string data_base = hex_text(DEFAULT_DATA_BASE);
  std::string data_limit = hex_text(vorn_package::VORN21_SRAM_LIMIT);
  std::string type = "f32";

  void add_to(CLI::App& command);
};

// The planning flags of gemm, mlp and attention (shared with run): what
// each adds to its command, and the configuration they describe.
struct GemmPlanFlags {
  std::string rows;
  std::string inner;
  std::string columns;
  BlockedFlags blocked{DEFAULT_GEMM_INNER_BLOCK};

  void add_to(CLI::App& command);
  [[nodiscard]] vorn_compiler::BlockedGemmConfig read() const;
};

struct MlpPlanFlags {
  std::string batch;
  std::string width;
  std::string layers;
  BlockedFlags blocked{DEFAULT_MLP_INNER_BLOCK};

  void add_to(CLI::App& command);
  [[nodiscard]] vorn_compiler::mlp::BlockedMlpConfig read() const;
};

struct AttentionPlanFlags {
  std::string batch;
  std::string sequence;
  std::string hidden;
  std::string heads;
  std::string query_rows = "0";
  std::string key_rows = "0";
  std::string tiles = std::to_string(vorn_package::VORN21_TILE_COUNT);
  std::string data_base = hex_text(DEFAULT_DATA_BASE);
  std::string data_limit = hex_text(vorn_package::VORN21_SRAM_LIMIT);

  void add_to(CLI::App& command);
  [[nodiscard]] vorn_compiler::attention::FlashAttentionConfig read() const;
};

}  // namespace vornc
