#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "vorn_compiler/reference/reference.hpp"
#include "vorn_emulator/half.hpp"
#include "vorn_emulator/kernels.hpp"
#include "vorn_emulator/mathematics.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::LoweredComputeCommand;

constexpr std::uint32_t first_input = 0xa0000;
constexpr std::uint32_t second_input = 0xb0000;
constexpr std::uint32_t output = 0x80000;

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
      for (std::size_t k = 0; k < 4; ++k) sum = sum + left[i * 4 + k] * right[k * 2 + j];
      expected[i * 2 + j] = sum;
    }
  }
  const auto half_of = [](const std::vector<float>& m, std::size_t rows, std::size_t columns, std::size_t first_column,
                          std::size_t count) {
    std::vector<float> part;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < count; ++c) part.push_back(m[r * columns + first_column + c]);
    }
    return part;
  };
  put(first_input, half_of(left, 3, 4, 0, 2));
  put(second_input, std::vector<float>(right.begin(), right.begin() + 4));
  ASSERT_TRUE(run_kernel(memory, command("gemm_f32_init_small_rows", {3, 2, 2})));
  put(first_input, half_of(left, 3, 4, 2, 2));
  put(second_input, std::vector<float>(right.begin() + 4, right.end()));
  ASSERT_TRUE(run_kernel(memory, command("gemm_f32_accumulate_large_rows", {3, 2, 2})));
  const std::vector<float> actual = get(output, 6);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
}

TEST_F(KernelTest, F16ProductsRoundOnlyWhenStored) {
  // 1 x 2 by 2 x 1: 1 + 2^-11 is not a binary16 value; the stored result of
  // init is rounded (to 1), accumulate then adds in float from that.
  put_half(first_input, {1.0f, 0x1.0p-11f});
  put_half(second_input, {1.0f, 1.0f});
  ASSERT_TRUE(run_kernel(memory, command("gemm_f16_init_small_rows", {1, 2, 1})));
  EXPECT_EQ(get_half(output, 1)[0], 1.0f);
  put_half(first_input, {0x1.0p-11f, 0x1.0p-11f});
  ASSERT_TRUE(run_kernel(memory, command("gemm_f16_accumulate_small_rows", {1, 2, 1})));
  EXPECT_EQ(get_half(output, 1)[0], 1.0f + 0x1.0p-10f);
}

TEST_F(KernelTest, CopyAndGeluTransformWholeBlocks) {
  const std::vector<float> values = pattern(12, 0.5f);
  put(first_input, values);
  ASSERT_TRUE(run_kernel(memory, command("copy_u64", {6}, {6, 1, 0})));
  EXPECT_EQ(get(output, 12), values);
  ASSERT_TRUE(run_kernel(memory, command("gelu_c16_to_a8", {3, 4}, {3, 0, 3})));
  const std::vector<float> activated = get(output, 12);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(activated[i], vorn_compiler::gelu(values[i]));
  put_half(first_input, values);
  ASSERT_TRUE(run_kernel(memory, command("gelu_f16_c16_to_a16", {3, 4}, {3, 0, 3})));
  const std::vector<float> half_activated = get_half(output, 12);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(half_activated[i], round_to_half(vorn_compiler::gelu(round_to_half(values[i]))));
  }
}

// The kernels compute GeLU with their own function; it must give the
// reference's values bit for bit, over every float magnitude and sign and
// the values plans meet most (small activations).
TEST(KernelMathematics, GeluIsTheReferencesBitForBit) {
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0x1.0p-149f, 3.0e38f, -3.0e38f};
  for (std::uint32_t bits = 0; bits < 0xff800000u; bits += 0x00012345u) values.push_back(std::bit_cast<float>(bits));
  for (int i = -4000; i <= 4000; ++i) values.push_back(static_cast<float>(i) / 1000.0f);
  for (const float x : values) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(gelu(x)), std::bit_cast<std::uint32_t>(vorn_compiler::gelu(x))) << x;
  }
}

TEST_F(KernelTest, FaultsAreReportedNotRun) {
  put(first_input, pattern(64, 1.0f));
  put(second_input, pattern(64, 1.0f));
  struct Case {
    const char* name;
    LoweredComputeCommand command;
    const char* message;
  };
  LoweredComputeCommand unwritten = command("gemm_f32_init_small_rows", {4, 4, 4});
  unwritten.input_addresses[1] = second_input + 0x100;
  LoweredComputeCommand outside = command("copy_u64", {4}, {4, 0, 4});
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
    EXPECT_NE(result.error().find(c.message), std::string::npos) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace vorn_emulator
