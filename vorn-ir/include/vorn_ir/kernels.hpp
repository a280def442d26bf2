// The kernels the planners name, in one table: every kernel's operation name
// with what selects it (its variant) and what a command of it carries (how
// many inputs, the rank of its shape, how its arguments follow from the
// shape). The planners take their commands' names and arguments from here,
// and the emulator dispatches on the entry it finds for a command's name, so
// no name is put together or taken apart anywhere else.
//
// The compile driver's kernels ("matmul", "layer_norm", ...) are named after
// the graph's operations (operation_name) and are not in this table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorn_support/assert.hpp"

namespace vorn_compiler {

enum class KernelFamily : std::uint8_t {
  MatrixProduct,     // [rows, inner, columns]: output (=|+=) input 0 x input 1
  Copy,              // [units]: units x 8 bytes from input 0
  Gelu,              // [rows, columns]: GeLU of every element of input 0
  Softmax,           // [query rows, key rows]: attention block softmax
  ProbabilityValue,  // [query rows, key columns, padded head dimension]: attention P x V
  Merge,             // [query rows, head dimension]: attention online-softmax merge
  Finalize,          // [query rows, head dimension]: attention FP32 accumulator to FP16
  // The transformer's F32 kernels on 64-column blocks (docs/kernels.md).
  LayerNorm,         // [rows, blocks, 64]: layer norm of every row of input 0
  AffineLayerNorm,   // [rows, blocks, 64]: the same, then times gain (input 1) plus bias (input 2)
  ResidualAdd,       // [elements]: input 0 + input 1
  BiasAdd,           // [rows, columns]: input 0 + the bias row of input 1
  GeluErf,           // [rows, columns]: exact GeLU of every element of input 0
  Relu,              // [rows, columns]: ReLU of every element of input 0
  AttentionScores,   // [query rows, key rows, head size, heads, sequence]: scaled scores of a key shard
  RowSoftmax,        // [rows, sequence]: softmax of whole score rows, in place
  AttentionContext,  // [query rows, key rows, head size, heads, sequence]: probabilities x a value shard
};

enum class KernelElement : std::uint8_t { F32, F16 };

// Which of a planner's two block heights a kernel is specialised for: the
// taller or the shorter ("large" and "small" in the names; the GEMM's shards
// are one row apart, attention's last blocks are the short ones). Both
// compute the same.
enum class BlockHeight : std::uint8_t { Small, Large };

// A merge's place among the key blocks of its task.
enum class MergeRole : std::uint8_t { Single, Initial, Middle, Final };

// How a command's arguments follow from its shape.
enum class KernelArguments : std::uint8_t {
  None,         // no arguments
  WorkerSplit,  // [n, n / 6, n mod 6] with n = shape[0]: rows over the tile's six workers
  HalfPairs,    // [ceil(product of the shape / 2)]: pairs of FP16 values written
  Carried,      // one value of the command's own that no shape gives (a layer norm's epsilon
                // bits, the first key row of an attention shard); kernel_arguments has none
};

// What selects one kernel. Fields that a family does not use stay at their
// defaults.
struct KernelVariant {
  KernelFamily family = KernelFamily::MatrixProduct;
  KernelElement element = KernelElement::F32;
  bool accumulate = false;                // matrix products: add to the output instead of starting at 0
  BlockHeight rows = BlockHeight::Small;  // matrix products and attention kernels: the (query) rows
  BlockHeight keys = BlockHeight::Small;  // softmax: the key block's rows
  MergeRole role = MergeRole::Single;     // merges
  bool operator==(const KernelVariant&) const = default;
};

struct KernelSpec {
  std::string_view name;  // the commands' specialization.operation
  KernelVariant variant;
  std::uint8_t inputs = 0;      // inputs every command lists (some kernels read only the first)
  std::uint8_t shape_rank = 0;  // extents of the specialization's shape, none of them 0
  KernelArguments arguments = KernelArguments::None;
  bool operator==(const KernelSpec&) const = default;
};

namespace kernel_table_detail {

using enum KernelFamily;
using enum KernelElement;
using enum BlockHeight;
using enum MergeRole;

constexpr KernelSpec product(std::string_view name, KernelElement element, bool accumulate, BlockHeight rows) {
  return {name, {.family = MatrixProduct, .element = element, .accumulate = accumulate, .rows = rows}, 2, 3};
}
constexpr KernelSpec softmax(std::string_view name, BlockHeight rows, BlockHeight keys) {
  return {name, {.family = Softmax, .element = F16, .rows = rows, .keys = keys}, 2, 2};
}
constexpr KernelSpec merge(std::string_view name, BlockHeight rows, MergeRole role) {
  return {name, {.family = Merge, .element = F16, .rows = rows, .role = role}, 2, 2};
}

}  // namespace kernel_table_detail

// Every kernel the planners emit.
inline constexpr auto KERNELS = [] {
  using namespace kernel_table_detail;
  return std::to_array<KernelSpec>({
      product("gemm_f32_init_small_rows", F32, false, Small),
      product("gemm_f32_init_large_rows", F32, false, Large),
      product("gemm_f32_accumulate_small_rows", F32, true, Small),
      product("gemm_f32_accumulate_large_rows", F32, true, Large),
      product("gemm_f16_init_small_rows", F16, false, Small),
      product("gemm_f16_init_large_rows", F16, false, Large),
      product("gemm_f16_accumulate_small_rows", F16, true, Small),
      product("gemm_f16_accumulate_large_rows", F16, true, Large),
      {"copy_u64", {.family = Copy}, 2, 1, KernelArguments::WorkerSplit},
      {"gelu_c16_to_a8", {.family = Gelu, .element = F32}, 2, 2, KernelArguments::WorkerSplit},
      {"gelu_f16_c16_to_a16", {.family = Gelu, .element = F16}, 2, 2, KernelArguments::WorkerSplit},
      softmax("attention_softmax_small_query_small_key_f16", Small, Small),
      softmax("attention_softmax_small_query_large_key_f16", Small, Large),
      softmax("attention_softmax_large_query_small_key_f16", Large, Small),
      softmax("attention_softmax_large_query_large_key_f16", Large, Large),
      {"attention_pv_init_small_rows", {.family = ProbabilityValue, .element = F16, .rows = Small}, 2, 3},
      {"attention_pv_init_large_rows", {.family = ProbabilityValue, .element = F16, .rows = Large}, 2, 3},
      merge("attention_merge_small_query_single_block_f16", Small, Single),
      merge("attention_merge_small_query_initial_block_f16", Small, Initial),
      merge("attention_merge_small_query_middle_block_f16", Small, Middle),
      merge("attention_merge_small_query_final_block_f16", Small, Final),
      merge("attention_merge_large_query_single_block_f16", Large, Single),
      merge("attention_merge_large_query_initial_block_f16", Large, Initial),
      merge("attention_merge_large_query_middle_block_f16", Large, Middle),
      merge("attention_merge_large_query_final_block_f16", Large, Final),
      {"attention_f32_to_f16", {.family = Finalize}, 2, 2, KernelArguments::HalfPairs},
      {"layer_norm_f32", {.family = LayerNorm}, 1, 3, KernelArguments::Carried},
      {"layer_norm_affine_f32", {.family = AffineLayerNorm}, 3, 3, KernelArguments::Carried},
      {"residual_add_f32", {.family = ResidualAdd}, 2, 1},
      {"bias_add_f32", {.family = BiasAdd}, 2, 2},
      {"gelu_erf_f32", {.family = GeluErf}, 2, 2, KernelArguments::WorkerSplit},
      {"relu_f32", {.family = Relu}, 2, 2, KernelArguments::WorkerSplit},
      {"attention_scores_f32", {.family = AttentionScores}, 2, 5, KernelArguments::Carried},
      {"attention_softmax_f32", {.family = RowSoftmax}, 1, 2},
      {"attention_context_init_f32", {.family = AttentionContext}, 2, 5, KernelArguments::Carried},
      {"attention_context_accumulate_f32",
       {.family = AttentionContext, .accumulate = true},
       2,
       5,
       KernelArguments::Carried},
  });
}();

// The metadata entry of the attention softmax and merge commands that gives
// the row stride (in elements) of the scores and probabilities they read and
// write. Without it the stride is the key block's rows ("key_rows") rounded
// up to 16; a planner adds the entry where its layout differs from that (a
// short last key block stored in the full block's columns).
inline constexpr std::string_view SCORE_ROW_STRIDE = "score_row_stride";

// The entry of `variant`. Planners ask only for variants the table holds;
// any other is an invariant violation.
[[nodiscard]] constexpr const KernelSpec& kernel(const KernelVariant& variant) {
  for (const KernelSpec& spec : KERNELS) {
    if (spec.variant == variant) return spec;
  }
  VORN_ASSERT(false, "every kernel variant a planner asks for is in the kernel table");
  return KERNELS.front();
}

// The entry named `operation`, or nullptr.
[[nodiscard]] constexpr const KernelSpec* find_kernel(std::string_view operation) noexcept {
  for (const KernelSpec& spec : KERNELS) {
    if (spec.name == operation) return &spec;
  }
  return nullptr;
}

// The arguments a command of `spec` with `shape` carries, or nothing when the
// shape does not have the kernel's rank, an argument does not fit 32 bits, or
// the kernel's argument is one the command carries of its own (Carried).
[[nodiscard]] std::optional<std::vector<std::uint32_t>> kernel_arguments(const KernelSpec& spec,
                                                                         std::span<const std::uint64_t> shape);

}  // namespace vorn_compiler
