// The reproducible weight generators behind EncoderWeights::deterministic and
// TransformerLayerWeights::deterministic.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn_compiler::reference_detail {

// A rows x columns matrix with seed s: (m - 50) / sqrt(50 rows) at flat index
// i, m = (17 i + 31 s) mod 101. Throws std::length_error when the size
// overflows, as std::vector does for sizes it cannot hold.
[[nodiscard]] std::vector<float> deterministic_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t seed);

// `count` values with seed s, each centre + (m - 50) / divisor with the same
// m as above: the subtraction, the division and the addition are one float
// operation each, in that order.
[[nodiscard]] std::vector<float> deterministic_vector(std::uint64_t count, std::uint64_t seed, float centre,
                                                      float divisor);

}  // namespace vorn_compiler::reference_detail
