/*
 * Checks how row blocks are tuned for matrix products. `gemm_row_block_candidates` takes rows, an
 * inner block, columns, a column block and a fifth count, and returns the feasible row blocks in
 * ascending order. `choose_gemm_row_block` picks one of those blocks, or returns nothing. The
 * `_for` variants also take a `GemmDataType`, and the tests expect the untyped calls to match F32.
 * Tabled square problems fix the exact lists and choices, and further cases cover shard-count
 * deduplication, infeasible inputs and the wider F16 bound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorn_compiler/planners/gemm_tuning.hpp"

namespace vorn_compiler {
namespace {

using Rows = std::vector<std::uint16_t>;

// Expected list size, first and last candidate, and chosen row block for one square n-by-n
// problem.
struct SquareCase {
  std::uint16_t n;
  std::size_t candidate_count;
  std::uint16_t first;
  std::uint16_t last;
  std::uint16_t chosen;
};

TEST(GemmTuning, SquareProblemsListAndChooseTheTabledRowBlocks) {
  const SquareCase cases[] = {
      {64, 5, 13, 64, 13},     {128, 10, 13, 128, 13},  {1920, 62, 12, 128, 40},
      {2048, 63, 13, 128, 45}, {2304, 67, 12, 128, 19}, {4096, 84, 13, 128, 90},
  };
  for (const SquareCase& c : cases) {
    SCOPED_TRACE(c.n);
    // Every square case passes inner block 32, column block 64 and 1472, so only n varies. The
    // choice need not sit at either end of the list: n = 1920 lists 12 through 128 and picks 40.
    const Rows candidates = gemm_row_block_candidates(c.n, 32, c.n, 64, 1472);
    // ASSERT so that `front()` and `back()` never run on a list of the wrong size, which includes
    // an empty one.
    ASSERT_EQ(candidates.size(), c.candidate_count);
    EXPECT_EQ(candidates.front(), c.first);
    EXPECT_EQ(candidates.back(), c.last);
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
    EXPECT_EQ(choose_gemm_row_block(c.n, 32, c.n, 64, 1472), std::optional<std::uint16_t>(c.chosen));
  }
  EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, 1472), (Rows{13, 16, 22, 32, 64}));
  EXPECT_EQ(gemm_row_block_candidates(128, 32, 128, 64, 1472), (Rows{13, 15, 16, 19, 22, 26, 32, 43, 64, 128}));
}

TEST(GemmTuning, FewerRowsPerTileBeatOneWideWave) {
  // 2304: row block 19 scores (57, 3, 24) in three waves and beats the
  // single-wave row block 128 with (128, 1, 824).
  const Rows candidates = gemm_row_block_candidates(2304, 32, 2304, 64, 1472);
  // Proves 128 is a candidate, so choosing 19 is a preference over it and not a fallback.
  ASSERT_NE(std::find(candidates.begin(), candidates.end(), std::uint16_t{128}), candidates.end());
  EXPECT_EQ(choose_gemm_row_block(2304, 32, 2304, 64, 1472), std::optional<std::uint16_t>(19));
}

TEST(GemmTuning, OnlyTheSmallestRowBlockOfEachShardCountIsListed) {
  // 13, 14 and 15 all give five shards of 64 rows.
  const Rows candidates = gemm_row_block_candidates(64, 32, 64, 64, 1472);
  // A count of exactly one also shows that 13 is not listed twice.
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), std::uint16_t{13}), 1);
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), std::uint16_t{14}), 0);
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), std::uint16_t{15}), 0);
}

// A reason and the five arguments that must yield neither candidates nor a choice.
struct EmptyCase {
  const char* name;
  std::uint16_t rows, inner_block_dimension, columns, block_dimension, tile_count;
};

TEST(GemmTuning, InfeasibleProblemsHaveNoCandidateAndNoChoice) {
  const EmptyCase cases[] = {
      {"columns not a multiple of the block", 65, 32, 65, 64, 1472},
      {"no rows", 0, 32, 64, 64, 1472},
      {"no inner block", 64, 0, 64, 64, 1472},
      {"no columns", 64, 32, 0, 64, 1472},
      {"no column block", 64, 32, 64, 0, 1472},
      {"no tiles", 64, 32, 64, 64, 0},
      {"fewer than 12 rows", 11, 32, 64, 64, 1472},
      {"inner block too deep for one transfer", 4096, 1024, 4096, 64, 1472},
  };
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every infeasible case is checked with both element types, so halving the element size never
    // makes one feasible.
    for (const GemmDataType type : {GemmDataType{GemmDataType::F32}, GemmDataType{GemmDataType::F16}}) {
      EXPECT_TRUE(gemm_row_block_candidates_for(c.rows, c.inner_block_dimension, c.columns, c.block_dimension,
                                                c.tile_count, type)
                      .empty());
      EXPECT_EQ(
          choose_gemm_row_block_for(c.rows, c.inner_block_dimension, c.columns, c.block_dimension, c.tile_count, type),
          std::nullopt);
    }
  }
}

TEST(GemmTuning, HalfWidthElementsDoubleTheRowBound) {
  // F16 bounds for inner 32 and block 64: 259 and 256 rows; F32: 129 and 128.
  EXPECT_EQ(gemm_row_block_candidates_for(4096, 32, 4096, 64, 1472, GemmDataType::F16).back(), 256);
  EXPECT_EQ(gemm_row_block_candidates_for(4096, 32, 4096, 64, 1472, GemmDataType::F32).back(), 128);
  // For F32 the typed and untyped forms agree on both the list and the choice.
  EXPECT_EQ(gemm_row_block_candidates_for(4096, 32, 4096, 64, 1472, GemmDataType::F32),
            gemm_row_block_candidates(4096, 32, 4096, 64, 1472));
  EXPECT_EQ(choose_gemm_row_block_for(2304, 32, 2304, 64, 1472, GemmDataType::F32),
            choose_gemm_row_block(2304, 32, 2304, 64, 1472));
}

TEST(GemmTuning, DataTypeNamesItsKernelsAndElementSize) {
  EXPECT_EQ(GemmDataType{GemmDataType::F16}.element_bytes(), 2U);
  EXPECT_EQ(GemmDataType{GemmDataType::F32}.element_bytes(), 4U);
  // The element selects the gemm_f16_* or gemm_f32_* kernels.
  const auto first_round_kernel = [](GemmDataType type) {
    // Looks up the first kernel of the `MatrixProduct` family for the element that the data type
    // reports.
    return kernel({.family = KernelFamily::MatrixProduct, .element = type.kernel_element()}).name;
  };
  EXPECT_EQ(first_round_kernel(GemmDataType::F16), "gemm_f16_init_small_rows");
  EXPECT_EQ(first_round_kernel(GemmDataType::F32), "gemm_f32_init_small_rows");
}

}  // namespace
}  // namespace vorn_compiler
