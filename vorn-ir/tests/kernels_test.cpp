/*
 * Checks the kernel table KERNELS through its three lookups. Each entry must be reachable by its
 * name and by its variant, with no other entry claiming either. Named variants must map to the
 * expected kernel names. kernel_arguments must turn shapes into the expected argument lists, or
 * into no result when the rank is wrong or a derived value overflows.
 */
#include "vorn_ir/kernels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compiler {
namespace {

TEST(KernelTable, EveryNameAndVariantSelectsExactlyOneEntry) {
  std::set<std::string_view> names;
  for (const KernelSpec& spec : KERNELS) {
    SCOPED_TRACE(std::string(spec.name));
    // std::set::insert reports false when the name is already present.
    EXPECT_TRUE(names.insert(spec.name).second) << "name listed twice";
    EXPECT_EQ(find_kernel(spec.name), &spec);
    // kernel(variant) returning this same address shows that no other entry carries an equal
    // variant.
    EXPECT_EQ(&kernel(spec.variant), &spec) << "another entry has the same variant";
    EXPECT_GT(spec.inputs, 0);
    EXPECT_GT(spec.shape_rank, 0);
  }
  // These names are close to real ones, such as an unlisted element type or one trailing
  // character, or empty, and none is in the table.
  for (const std::string_view unknown : {"", "gemm_f64_init_small_rows", "gemm_f32_init_small_rowsx", "matmul",
                                         "copy_u6", "attention_merge_large_query_final_block"}) {
    EXPECT_EQ(find_kernel(unknown), nullptr) << unknown;
  }
}

TEST(KernelTable, VariantsNameTheKernelsThePlannersEmit) {
  using enum KernelFamily;
  using enum KernelElement;
  using enum BlockHeight;
  // Fields left out of a designated initializer keep their defaults, so the Copy and Finalize
  // cases depend on those defaults.
  const struct {
    KernelVariant variant;
    std::string_view name;
  } cases[] = {
      {{.family = MatrixProduct, .element = F32, .accumulate = false, .rows = Small}, "gemm_f32_init_small_rows"},
      {{.family = MatrixProduct, .element = F16, .accumulate = true, .rows = Large}, "gemm_f16_accumulate_large_rows"},
      {{.family = Copy}, "copy_u64"},
      {{.family = Gelu, .element = F32}, "gelu_c16_to_a8"},
      {{.family = Gelu, .element = F16}, "gelu_f16_c16_to_a16"},
      {{.family = Softmax, .element = F16, .rows = Large, .keys = Small},
       "attention_softmax_large_query_small_key_f16"},
      {{.family = ProbabilityValue, .element = F16, .rows = Small}, "attention_pv_init_small_rows"},
      {{.family = Merge, .element = F16, .rows = Small, .role = MergeRole::Middle},
       "attention_merge_small_query_middle_block_f16"},
      {{.family = Finalize}, "attention_f32_to_f16"},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel(c.variant).name, c.name);
}

TEST(KernelTable, ArgumentsFollowFromTheShape) {
  const KernelSpec& copy = *find_kernel("copy_u64");
  const KernelSpec& gelu = *find_kernel("gelu_c16_to_a8");
  const KernelSpec& finalize = *find_kernel("attention_f32_to_f16");
  const KernelSpec& product = *find_kernel("gemm_f32_init_small_rows");
  using Arguments = std::optional<std::vector<std::uint32_t>>;
  const struct {
    const char* name;
    const KernelSpec& spec;
    std::vector<std::uint64_t> shape;
    Arguments expected;
  } cases[] = {
      {"copy", copy, {200}, Arguments(std::vector<std::uint32_t>{200, 33, 2})},
      {"gelu of 13 rows", gelu, {13, 64}, Arguments(std::vector<std::uint32_t>{13, 2, 1})},
      {"finalize, even count", finalize, {12, 64}, Arguments(std::vector<std::uint32_t>{384})},
      {"finalize, odd count", finalize, {3, 5}, Arguments(std::vector<std::uint32_t>{8})},
      {"product takes none", product, {12, 64, 64}, Arguments(std::vector<std::uint32_t>{})},
      {"rank too small", product, {12, 64}, std::nullopt},
      {"rank too large", copy, {1, 2}, std::nullopt},
      {"rows beyond 32 bits", gelu, {std::uint64_t{1} << 32, 1}, std::nullopt},
      {"pairs beyond 32 bits", finalize, {std::uint64_t{1} << 32, 4}, std::nullopt},
      {"element count beyond 64 bits", finalize, {std::uint64_t{1} << 40, std::uint64_t{1} << 40}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_arguments(c.spec, c.shape), c.expected) << c.name;
}

}  // namespace
}  // namespace vorn_compiler
