/*
 * Tests run_kernel against a TileMemory. The fixture writes F32 or binary16 operands at fixed
 * addresses and marks them written, and the command() helper builds a command from an operation
 * name, a shape and arguments. Results are compared bit for bit with values computed in the test
 * or by the compiler's reference functions. The cases cover accumulation order across init and
 * accumulate, binary16 rounding on store, copy and GeLU, refusal of writes outside the writable
 * ranges, the softmax and merge score row stride, and the reporting of faulty commands.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vorn_compiler/reference/reference.hpp"
#include "vorn_emulator/half.hpp"
#include "vorn_emulator/kernels.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_ir/kernels.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::LoweredComputeCommand;

constexpr std::uint32_t first_input = 0xa0000;
constexpr std::uint32_t second_input = 0xb0000;
constexpr std::uint32_t output = 0x80000;

// Every command reads first_input then second_input and writes to output unless a test changes
// those fields afterwards.
LoweredComputeCommand command(std::string operation, std::vector<std::uint64_t> shape,
                              std::vector<std::uint32_t> arguments = {}) {
  LoweredComputeCommand c;
  c.output_address = output;
  c.input_addresses = {first_input, second_input};
  c.arguments = std::move(arguments);
  c.specialization.operation = std::move(operation);
  c.specialization.shape = std::move(shape);
  return c;
}

class KernelTest : public ::testing::Test {
 protected:
  // The written flags must be set because kernels refuse to read bytes never marked written, as
  // the "unwritten input" case below shows.
  void put(std::uint32_t address, const std::vector<float>& values) {
    std::memcpy(memory.bytes(address), values.data(), values.size() * 4);
    memory.mark_written(address, static_cast<std::uint32_t>(values.size() * 4));
  }
  void put_half(std::uint32_t address, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint16_t bits = float_to_half(values[i]);
      std::memcpy(memory.bytes(address + static_cast<std::uint32_t>(2 * i)), &bits, 2);
    }
    memory.mark_written(address, static_cast<std::uint32_t>(values.size() * 2));
  }
  std::vector<float> get(std::uint32_t address, std::size_t count) {
    std::vector<float> values(count);
    std::memcpy(values.data(), memory.bytes(address), count * 4);
    return values;
  }
  std::vector<float> get_half(std::uint32_t address, std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t bits = 0;
      std::memcpy(&bits, memory.bytes(address + static_cast<std::uint32_t>(2 * i)), 2);
      values[i] = half_to_float(bits);
    }
    return values;
  }

  TileMemory memory;
};

// Small values whose products and sums round in float.
std::vector<float> pattern(std::size_t count, float step) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = (static_cast<float>(i % 13) - 6.1f) * step;
  return values;
}

TEST_F(KernelTest, F32ProductsContinueOneRunningSumPerElementAcrossInitAndAccumulate) {
  // [3 x 4] x [4 x 2] as two inner halves: init with k = 0, 1, accumulate
  // with k = 2, 3, must equal one float sum over k = 0..3 in order.
  const std::vector<float> left = pattern(12, 0.37f);
  const std::vector<float> right = pattern(8, 1.13f);
  std::vector<float> expected(6);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      float sum = 0;
      // The expected sums are built one product at a time in float, in k order, which is the order
      // the kernels must reproduce.
      for (std::size_t k = 0; k < 4; ++k) sum = sum + left[i * 4 + k] * right[k * 2 + j];
      expected[i * 2 + j] = sum;
    }
  }
  // Copies `count` columns starting at first_column from every row, giving the 3 x 2 left half for
  // each of the two steps.
  const auto half_of = [](const std::vector<float>& m, std::size_t rows, std::size_t columns, std::size_t first_column,
                          std::size_t count) {
    std::vector<float> part;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < count; ++c) part.push_back(m[r * columns + first_column + c]);
    }
    return part;
  };
  put(first_input, half_of(left, 3, 4, 0, 2));
  // The right operand is row-major 4 x 2, so its first four values are inner rows 0 and 1.
  put(second_input, std::vector<float>(right.begin(), right.begin() + 4));
  ASSERT_TRUE(run_kernel(memory, command("gemm_f32_init_small_rows", {3, 2, 2})));
  put(first_input, half_of(left, 3, 4, 2, 2));
  put(second_input, std::vector<float>(right.begin() + 4, right.end()));
  ASSERT_TRUE(run_kernel(memory, command("gemm_f32_accumulate_large_rows", {3, 2, 2})));
  const std::vector<float> actual = get(output, 6);
  // The values are compared as bits so that a sign difference on zero would also fail.
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
}

TEST_F(KernelTest, F16ProductsRoundOnlyWhenStored) {
  // 1 x 2 by 2 x 1: 1 + 2^-11 is not a binary16 value; the stored result of
  // init is rounded (to 1), accumulate then adds in float from that.
  put_half(first_input, {1.0f, 0x1.0p-11f});
  put_half(second_input, {1.0f, 1.0f});
  // 1 + 2^-11 lies exactly halfway between 1 and 1 + 2^-10, so the stored value rounds to even,
  // giving 1.
  ASSERT_TRUE(run_kernel(memory, command("gemm_f16_init_small_rows", {1, 2, 1})));
  EXPECT_EQ(get_half(output, 1)[0], 1.0f);
  put_half(first_input, {0x1.0p-11f, 0x1.0p-11f});
  ASSERT_TRUE(run_kernel(memory, command("gemm_f16_accumulate_small_rows", {1, 2, 1})));
  // The accumulate adds 2^-11 + 2^-11 = 2^-10 to the stored 1, which is exact in binary16.
  EXPECT_EQ(get_half(output, 1)[0], 1.0f + 0x1.0p-10f);
}

TEST_F(KernelTest, CopyAndGeluTransformWholeBlocks) {
  const std::vector<float> values = pattern(12, 0.5f);
  put(first_input, values);
  // A shape of 6 copies 48 bytes, which is all 12 floats.
  ASSERT_TRUE(run_kernel(memory, command("copy_u64", {6}, {6, 1, 0})));
  EXPECT_EQ(get(output, 12), values);
  ASSERT_TRUE(run_kernel(memory, command("gelu_c16_to_a8", {3, 4}, {3, 0, 3})));
  const std::vector<float> activated = get(output, 12);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(activated[i], vorn_compiler::gelu(values[i]));
  put_half(first_input, values);
  ASSERT_TRUE(run_kernel(memory, command("gelu_f16_c16_to_a16", {3, 4}, {3, 0, 3})));
  const std::vector<float> half_activated = get_half(output, 12);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The binary16 variant rounds the input to half, applies GeLU in float, and rounds again when
    // storing.
    EXPECT_EQ(half_activated[i], round_to_half(vorn_compiler::gelu(round_to_half(values[i]))));
  }
}

// The kernels compute GeLU with their own function; it must give the
// reference's values bit for bit, over every float magnitude and sign and
// the values plans meet most (small activations).
TEST(KernelMathematics, GeluIsTheReferencesBitForBit) {
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0x1.0p-149f, 3.0e38f, -3.0e38f};
  // Stepping the bit pattern by 0x12345 walks across positive and negative floats of every
  // exponent.
  for (std::uint32_t bits = 0; bits < 0xff800000u; bits += 0x00012345u) values.push_back(std::bit_cast<float>(bits));
  for (int i = -4000; i <= 4000; ++i) values.push_back(static_cast<float>(i) / 1000.0f);
  for (const float x : values) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(gelu(x)), std::bit_cast<std::uint32_t>(vorn_compiler::gelu(x))) << x;
  }
}

// A kernel may write only inside the ranges it is given (the machine gives
// the live allocations of the command's output tensor); a write outside is
// refused before anything is written, naming the first address outside.
TEST_F(KernelTest, WritesMustLieInsideTheWritableRanges) {
  put(first_input, pattern(12, 0.5f));
  const LoweredComputeCommand copy = command("copy_u64", {6}, {6, 1, 0});  // 48 bytes to 0x80000
  // Builds the exact refusal text, which names the first address no range covers.
  const auto refused = [](std::uint32_t address) {
    return fmt::format(
        "output writes 0x{:x} (in 0x80000..0x80030), which no allocation of tensor 0 live in phase 0 holds", address);
  };
  const struct {
    const char* name;
    std::vector<ByteRange> writable;
    std::string error;  // empty: the copy runs
  } cases[] = {
      {"exactly the output", {{0x80000, 0x80030}}, ""},
      {"two ranges, in any order", {{0x80018, 0x80030}, {0x7fff0, 0x80018}}, ""},
      {"four bytes short", {{0x80000, 0x8002c}}, refused(0x8002c)},
      {"a gap", {{0x7fff0, 0x80010}, {0x80020, 0x80040}}, refused(0x80010)},
      {"nothing", {}, refused(0x80000)},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh memory so that a refused case's "nothing written" check is not
    // confused by an earlier successful copy.
    TileMemory fresh;
    std::memcpy(fresh.bytes(first_input), memory.bytes(first_input), 48);
    fresh.mark_written(first_input, 48);
    const auto result = run_kernel(fresh, copy, c.writable);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(fresh.first_unwritten(output, 48), std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      // first_unwritten returning the first output byte shows the refusal came before any byte was
      // written.
      EXPECT_EQ(fresh.first_unwritten(output, 48), output) << c.name << ": nothing is written";
    }
  }
}

// The block softmax and the merge find the scores, probabilities and row
// states at the command's score row stride, or at the key rows rounded up to
// 16 when the command gives none.
TEST_F(KernelTest, SoftmaxAndMergeUseTheScoreRowStride) {
  // Two query rows, three key rows, head dimension 4 (scale 1/2).
  const std::vector<float> scores = {0.5f, -1.0f, 2.0f, 1.0f, 0.25f, -0.5f};
  const auto with_stride = [](LoweredComputeCommand c, std::optional<std::uint64_t> stride) {
    if (stride) c.metadata.insert_or_assign(vorn_compiler::SCORE_ROW_STRIDE, std::to_string(*stride));
    return c;
  };
  // The first pass gives a stride of 8. The second gives none, and the kernels then use 16, which
  // is 3 key rows rounded up to 16.
  for (const std::optional<std::uint64_t> given : {std::optional<std::uint64_t>(8), std::optional<std::uint64_t>()}) {
    const std::uint64_t stride = given.value_or(16);
    SCOPED_TRACE(stride);
    std::vector<float> laid_out(2 * stride, 0.0f);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 3; ++j) laid_out[i * stride + j] = scores[i * 3 + j];
    }
    put_half(first_input, laid_out);
    LoweredComputeCommand softmax = command("attention_softmax_small_query_small_key_f16", {2, 3});
    softmax.metadata = vorn_compiler::TextMap{{"head_dimension", "4"}, {"key_rows", "3"}};
    ASSERT_TRUE(run_kernel(memory, with_stride(softmax, given)));
    const std::vector<float> probabilities = get_half(output, 2 * stride);
    for (std::size_t i = 0; i < 2; ++i) {
      // 0.5 is the scale for head dimension 4. The expected probabilities are exp(score * scale -
      // row maximum), unnormalized and rounded to binary16.
      float maximum = scores[i * 3] * 0.5f;
      for (std::size_t j = 1; j < 3; ++j) maximum = std::max(maximum, scores[i * 3 + j] * 0.5f);
      for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(probabilities[i * stride + j], round_to_half(std::exp(scores[i * 3 + j] * 0.5f - maximum)));
      }
      for (std::size_t j = 3; j < stride; ++j) EXPECT_EQ(probabilities[i * stride + j], 0.0f);
    }
    // The row states follow the probabilities; the merge of a single block
    // finds them there and divides by the sum.
    const std::vector<float> states = get(output + static_cast<std::uint32_t>(2 * stride * 2), 4);
    // The value rows sit 16 halves apart in both passes, with only their first 4 entries set.
    put_half(first_input, {1.0f, 2.0f, 3.0f, 4.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           5.0f, 6.0f, 7.0f, 8.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    LoweredComputeCommand merge = command("attention_merge_small_query_single_block_f16", {2, 4});
    // The merge's second input is the softmax output, so it finds the probabilities and, after
    // them, the row states.
    merge.input_addresses = {first_input, output};
    merge.output_address = 0x90000;
    merge.metadata = vorn_compiler::TextMap{{"key_rows", "3"}};
    ASSERT_TRUE(run_kernel(memory, with_stride(merge, given)));
    const std::vector<float> merged = get(0x90000, 8);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t d = 0; d < 4; ++d)
        EXPECT_EQ(merged[i * 4 + d], static_cast<float>(i * 4 + d + 1) / states[i * 2 + 1]);
    }
  }
  LoweredComputeCommand narrow = command("attention_softmax_small_query_small_key_f16", {2, 3});
  narrow.metadata = vorn_compiler::TextMap{{"head_dimension", "4"}, {"key_rows", "3"}};
  // A stride of 2 cannot hold a row of 3 key scores, so the command is refused.
  const auto result = run_kernel(memory, with_stride(narrow, 2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "score row stride 2 does not fit a key block of 3 rows in the SRAM");
}

TEST_F(KernelTest, FaultsAreReportedNotRun) {
  put(first_input, pattern(64, 1.0f));
  put(second_input, pattern(64, 1.0f));
  struct Case {
    const char* name;
    LoweredComputeCommand command;
    const char* message;
  };
  // Only 64 floats (0x100 bytes) were written at second_input, so reading from second_input +
  // 0x100 touches only unwritten bytes.
  LoweredComputeCommand unwritten = command("gemm_f32_init_small_rows", {4, 4, 4});
  unwritten.input_addresses[1] = second_input + 0x100;
  LoweredComputeCommand outside = command("copy_u64", {4}, {4, 0, 4});
  // The output starts 8 bytes before the end of the SRAM, so a 32-byte write crosses the end.
  outside.output_address = SRAM_BYTES - 8;
  LoweredComputeCommand one_input = command("gemm_f32_init_small_rows", {2, 2, 2});
  one_input.input_addresses.pop_back();
  const Case cases[] = {
      {"unknown", command("gemm_f64_init_small_rows", {1, 1, 1}), "unknown kernel"},
      {"misspelt", command("gemm_f32_init_small_rowsx", {1, 1, 1}), "unknown kernel"},
      {"unwritten input", unwritten, "input 1 reads 0xb0100"},
      {"outside", outside, "output 0xe7ff8..0xe8018 lies outside the SRAM"},
      {"bad arguments", command("copy_u64", {4}, {4, 1, 0}), "arguments [4, 1, 0] disagree"},
      {"short shape", command("gemm_f32_init_small_rows", {4, 4}), "expects a shape of 3"},
      {"missing input", one_input, "needs input 1 but the command has 1 inputs"},
      {"accumulating nothing", command("gemm_f32_accumulate_small_rows", {2, 2, 2}), "output reads 0x80000"},
  };
  for (const Case& c : cases) {
    const auto result = run_kernel(memory, c.command);
    ASSERT_FALSE(result) << c.name;
    // Only a distinguishing part of each error text is matched, not the whole message.
    EXPECT_NE(result.error().find(c.message), std::string::npos) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace vorn_emulator
