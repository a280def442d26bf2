// Running a planned computation on the emulated board: place the operands at
// the resident addresses the plan gives their blocks, lower the schedule into
// per-tile programs, run them, and gather the result from the output blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn_compiler/lowering/tile_programs.hpp"
#include "vorn_compiler/planners/attention.hpp"
#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/mlp.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_emulator/error.hpp"
#include "vorn_emulator/machine.hpp"
#include "vorn_emulator/matrix.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_emulator {

// What a run gives back: the result and what the machine did for it.
struct RunResult {
  Matrix output;
  MachineCounts counts;
};

// The plan's schedule lowered into per-tile programs for `topology`.
[[nodiscard]] Result<std::vector<vorn_compiler::LoweredTileProgram>> lower_programs(
    const vorn_compiler::Schedule& schedule, const vorn_exchange::Topology& topology);

// left (rows x inner) times right (inner x columns) with a blocked GEMM plan,
// on the tarsk board. F16 plans store the operands rounded to binary16.
[[nodiscard]] Result<RunResult> run_gemm(const vorn_compiler::BlockedGemmPlan& plan, const Matrix& left,
                                         const Matrix& right);
// The same with programs already lowered (possibly altered) for `topology`.
[[nodiscard]] Result<RunResult> run_gemm(const vorn_compiler::BlockedGemmPlan& plan,
                                         std::span<const vorn_compiler::LoweredTileProgram> programs,
                                         const vorn_exchange::Topology& topology, const Matrix& left,
                                         const Matrix& right);

// The MLP: input (batch x width) through every layer's weights (width x
// width, in layer order), GeLU after each layer.
[[nodiscard]] Result<RunResult> run_mlp(const vorn_compiler::mlp::BlockedMlpPlan& plan, const Matrix& input,
                                        std::span<const Matrix> weights);
[[nodiscard]] Result<RunResult> run_mlp(const vorn_compiler::mlp::BlockedMlpPlan& plan,
                                        std::span<const vorn_compiler::LoweredTileProgram> programs,
                                        const vorn_exchange::Topology& topology, const Matrix& input,
                                        std::span<const Matrix> weights);

// Attention: q, k and v hold batch x sequence rows (row b * sequence + s) of
// hidden columns, head h taking the columns h * head_dimension onward; the
// result has the same shape: softmax(q k^T / sqrt(head_dimension)) v per
// (batch, head). Values are stored in FP16.
[[nodiscard]] Result<RunResult> run_attention(const vorn_compiler::attention::FlashAttentionPlan& plan, const Matrix& q,
                                              const Matrix& k, const Matrix& v);
[[nodiscard]] Result<RunResult> run_attention(const vorn_compiler::attention::FlashAttentionPlan& plan,
                                              std::span<const vorn_compiler::LoweredTileProgram> programs,
                                              const vorn_exchange::Topology& topology, const Matrix& q, const Matrix& k,
                                              const Matrix& v);

// A stack of encoder layers: input (sequence x hidden) through every layer
// with its weights (one entry per layer of the stack, each shaped as the
// plan's configuration says). With streamed weights the programs run once
// per layer, each layer's weights loaded into the plan's placements before
// its run while the activations stay in place.
[[nodiscard]] Result<RunResult> run_transformer(const vorn_compiler::transformer::TransformerPlan& plan,
                                                const Matrix& input,
                                                std::span<const vorn_compiler::TransformerLayerWeights> weights);
[[nodiscard]] Result<RunResult> run_transformer(const vorn_compiler::transformer::TransformerPlan& plan,
                                                std::span<const vorn_compiler::LoweredTileProgram> programs,
                                                const vorn_exchange::Topology& topology, const Matrix& input,
                                                std::span<const vorn_compiler::TransformerLayerWeights> weights);

// The operand shapes a plan takes, so that callers can build operands.
struct GemmShape {
  std::uint32_t rows = 0;
  std::uint32_t inner = 0;
  std::uint32_t columns = 0;
  bool f16 = false;
};
[[nodiscard]] Result<GemmShape> gemm_shape(const vorn_compiler::BlockedGemmPlan& plan);

struct MlpShape {
  std::uint32_t batch = 0;
  std::uint32_t width = 0;
  std::uint32_t layers = 0;
  bool f16 = false;
};
[[nodiscard]] Result<MlpShape> mlp_shape(const vorn_compiler::mlp::BlockedMlpPlan& plan);

struct AttentionShape {
  std::uint32_t batch = 0;
  std::uint32_t sequence = 0;
  std::uint32_t hidden = 0;
  std::uint32_t heads = 0;
};
[[nodiscard]] AttentionShape attention_shape(const vorn_compiler::attention::FlashAttentionPlan& plan);

}  // namespace vorn_emulator
