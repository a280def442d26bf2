/*
 * Plans transformer stacks from small configurations, runs them in the emulator and requires the
 * output to equal a reference implementation bit for bit, with both sides given the same
 * deterministic weights. Helpers build configurations by overriding fields one group at a time and
 * compose freely, as in streamed(options(stack(...))). A fault test plants three changes in a good
 * plan: reordered sums, a dropped transfer and an undersized buffer. The first two must change the
 * output whenever the run still succeeds, and the last must stop it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <optional>

#include "vorn_compiler/reference/reference.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::TransformerConfig;
using vorn_compiler::TransformerLayerWeights;

struct StackCase {
  const char* name;
  TransformerConfig config;
};

// Sets only these six fields; every other field keeps TransformerConfig's default.
TransformerConfig stack(std::uint16_t layers, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                        std::uint16_t feed_forward, std::uint16_t tiles) {
  TransformerConfig config;
  config.layers = layers;
  config.sequence = sequence;
  config.hidden = hidden;
  config.heads = heads;
  config.feed_forward = feed_forward;
  config.tile_count = tiles;
  return config;
}

TransformerConfig rows(TransformerConfig config, std::uint16_t row_block) {
  config.row_block = row_block;
  return config;
}

// A layer as PyTorch's TransformerEncoderLayer has it.
TransformerConfig options(TransformerConfig config, vorn_compiler::Activation activation, bool norm_first) {
  config.activation = activation;
  config.norm_first = norm_first;
  config.projection_bias = true;
  config.norm_affine = true;
  return config;
}

TransformerConfig streamed(TransformerConfig config) {
  config.stream_weights = true;
  return config;
}

// Weights depend on the configuration alone, so the emulator run and the reference each call this
// and get equal weights.
std::vector<TransformerLayerWeights> layer_weights(const TransformerConfig& config) {
  return vorn_compiler::deterministic_weights(config);
}

std::vector<float> reference(const TransformerConfig& config, const Matrix& input) {
  auto expected = vorn_compiler::transformer_reference(config, input.values, layer_weights(config));
  EXPECT_TRUE(expected) << fmt::format("{}", expected.error());
  // On a failed reference the test is marked failed and an empty vector returned, which
  // first_difference then reports as a difference at index 0.
  return expected ? std::move(*expected) : std::vector<float>{};
}

// The index of the first element whose bits differ, or nothing.
std::optional<std::size_t> first_difference(const std::vector<float>& actual, const std::vector<float>& expected) {
  // A length mismatch is reported as index 0 rather than nothing, so it always fails the
  // comparison.
  if (actual.size() != expected.size()) return 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Comparing bits rather than values treats 0.0f and -0.0f as different and a NaN as equal to
    // itself only with identical bits.
    if (std::bit_cast<std::uint32_t>(actual[i]) != std::bit_cast<std::uint32_t>(expected[i])) return i;
  }
  return std::nullopt;
}

class RunTransformer : public ::testing::TestWithParam<StackCase> {};

TEST_P(RunTransformer, EqualsTheReferenceBitForBit) {
  const TransformerConfig& config = GetParam().config;
  auto plan = vorn_compiler::transformer::plan_transformer(config);
  ASSERT_TRUE(plan) << fmt::format("{}", plan.error());
  const Matrix input = seeded_matrix(config.sequence, config.hidden, 3);
  auto result = run_transformer(*plan, input, layer_weights(config));
  ASSERT_TRUE(result) << result.error().message();
  const std::vector<float> expected = reference(config, input);
  if (const auto i = first_difference(result->output.values, expected)) {
    FAIL() << "element " << *i << " differs: " << result->output.values[*i] << " against " << expected[*i];
  }
}

// paired_products splits 30 rows into 2 blocks of 15; the in_waves variants use more row blocks
// than a single pass over their 4 or 6 tiles suggests, such as 45 rows in 3 blocks of 15 on 4
// tiles.
INSTANTIATE_TEST_SUITE_P(
    Stacks, RunTransformer,
    ::testing::Values(
        StackCase{"one_layer", stack(1, 32, 64, 2, 128, 16)},
        StackCase{"two_layers_uneven_rows", stack(2, 40, 128, 4, 256, 64)},
        StackCase{"one_wide_head", stack(1, 24, 128, 1, 128, 32)},
        StackCase{"narrow_heads", stack(1, 20, 64, 8, 64, 8)},
        StackCase{"paired_products", rows(stack(1, 30, 64, 1, 512, 8), 15)},
        StackCase{"paired_products_in_waves", rows(stack(1, 45, 64, 1, 512, 4), 15)},
        StackCase{"attention_in_waves", rows(stack(1, 48, 128, 2, 128, 6), 12)},
        StackCase{"streamed_weights", streamed(stack(3, 30, 128, 2, 128, 16))},
        StackCase{"full_board", stack(1, 128, 256, 4, 1024, 1472)},
        StackCase{"post_norm_relu", options(stack(2, 40, 128, 4, 256, 32), vorn_compiler::Activation::Relu, false)},
        StackCase{"pre_norm_erf_gelu",
                  options(stack(2, 40, 128, 2, 256, 32), vorn_compiler::Activation::GeluErf, true)},
        StackCase{"post_norm_tanh_gelu_streamed",
                  streamed(options(stack(3, 28, 64, 1, 128, 8), vorn_compiler::Activation::GeluTanh, false))}),
    [](const auto& test) { return std::string(test.param.name); });

// Faults planted in a good plan make the run differ from the reference or
// stop: the comparison is bit for bit, so it sees a changed order of sums.
TEST(RunTransformerFaults, APlantedFaultIsSeen) {
  // The unmodified plan must match the reference exactly first, so any later difference comes from
  // the planted change.
  const TransformerConfig config = stack(1, 24, 128, 2, 128, 16);
  const Matrix input = seeded_matrix(config.sequence, config.hidden, 3);
  const std::vector<float> expected = reference(config, input);
  const auto weights = layer_weights(config);
  auto good = vorn_compiler::transformer::plan_transformer(config);
  ASSERT_TRUE(good);
  auto run = run_transformer(*good, input, weights);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(first_difference(run->output.values, expected));

  // Two inner blocks of one product swapped: the same products, summed in
  // another order.
  auto swapped = *good;
  // Collects the inner-block commands of ff2 output block (0, 0) in layer 0; exactly two are
  // required so the swap exchanges one pair.
  std::vector<vorn_compiler::KernelCommand*> rounds;
  for (auto& phase : swapped.schedule.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (auto& command : compute->commands) {
      if (command.metadata.at("label").starts_with("layer 0 ff2 block (0, 0) inner block")) rounds.push_back(&command);
    }
  }
  ASSERT_EQ(rounds.size(), 2u);
  // Swapping inputs keeps each product but changes the order they are accumulated in, which
  // bit-for-bit comparison can see.
  std::swap(rounds[0]->inputs, rounds[1]->inputs);
  auto reordered = run_transformer(swapped, input, weights);
  // A faulted plan may also make the run fail; only a run that succeeds must differ.
  if (reordered) {
    EXPECT_TRUE(first_difference(reordered->output.values, expected));
  }

  // One transfer dropped from an exchange.
  auto dropped = *good;
  for (auto& phase : dropped.schedule.phases) {
    // Drops the fourth transfer of the first exchange with more than three, and only that one,
    // because of the break.
    if (auto* exchange = phase.exchange(); exchange != nullptr && exchange->transfers.size() > 3) {
      exchange->transfers.erase(exchange->transfers.begin() + 3);
      break;
    }
  }
  auto missing = run_transformer(dropped, input, weights);
  if (missing) {
    EXPECT_TRUE(first_difference(missing->output.values, expected));
  }

  // A buffer allocated 4 bytes short of what its kernel writes.
  auto short_buffer = *good;
  // Assumes the first phase is a compute phase; its first command's output buffer is the one
  // shrunk.
  const auto& first_command = short_buffer.schedule.phases.front().compute()->commands.front();
  bool shortened = false;
  for (auto& allocation : short_buffer.schedule.allocations) {
    // Matches on both tensor and tile, since the same tensor can be allocated on several tiles.
    if (allocation.tensor == first_command.output && allocation.tile == first_command.tile) {
      allocation.size -= 4;
      shortened = true;
    }
  }
  ASSERT_TRUE(shortened);
  auto overrun = run_transformer(short_buffer, input, weights);
  // Unlike the other faults, an overrun must stop the run, with an error naming the uncovered
  // allocation.
  ASSERT_FALSE(overrun);
  EXPECT_NE(overrun.error().message().find("which no allocation of tensor"), std::string::npos)
      << overrun.error().message();
}

}  // namespace
}  // namespace vorn_emulator
