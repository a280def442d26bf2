/*
 * Runs the encoder reference twice on a small fixed input with deterministic weights, and checks
 * that the output has the input's size, is identical across runs, is finite everywhere and sums to
 * a fixed value.
 */
#include "reference_checks.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "vorn_compiler/reference/reference.hpp"

namespace vorn_compiler::tests {

VORN_SELF_CHECK(encoder_reference_is_finite_and_repeatable) {
  EncoderConfig config;
  config.sequence = 4;
  config.hidden = 8;
  config.heads = 2;
  config.feed_forward = 16;

  // 4 sequence positions times 8 hidden values gives the 32 inputs, which span -0.5625 at i = 0 to
  // 1.375 at i = 31.
  std::vector<float> input(32);
  for (std::uint32_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  const EncoderWeights weights = EncoderWeights::deterministic(config);

  const std::vector<float> first = vorn_support::checks::require(encoder_reference(config, input, weights));
  const std::vector<float> second = vorn_support::checks::require(encoder_reference(config, input, weights));
  VORN_CHECK_EQ(first.size(), input.size());
  VORN_CHECK_EQ(first, second);

  float checksum = 0.0f;
  for (const float value : first) {
    VORN_CHECK_MSG(std::isfinite(value), "non-finite output {}", value);
    checksum += value;
  }
  VORN_CHECK_MSG(std::fabs(checksum - 107.46423f) <= 0.0001f, "checksum={}", checksum);
}

}  // namespace vorn_compiler::tests
