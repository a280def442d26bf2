/*
 * Derives the 32-bit argument words a kernel launch takes from its spec and the shape of the
 * tensor it works on. It gives nothing when the shape's rank differs from the spec, when a value
 * needs more than 32 bits, or when the arguments are carried and not derived.
 */
#include "vorn_ir/kernels.hpp"

#include "vorn_support/checked.hpp"

namespace vorn_compiler {

std::optional<std::vector<std::uint32_t>> kernel_arguments(const KernelSpec& spec,
                                                           std::span<const std::uint64_t> shape) {
  if (shape.size() != spec.shape_rank) return std::nullopt;
  switch (spec.arguments) {
    case KernelArguments::None: return std::vector<std::uint32_t>{};
    case KernelArguments::WorkerSplit: {
      const auto rows = vorn_support::checked_cast<std::uint32_t>(shape.front());
      if (!rows) return std::nullopt;
      // Example: 20 rows give {20, 3, 2}, the row count followed by its quotient and remainder by
      // 6.
      return std::vector<std::uint32_t>{*rows, *rows / 6, *rows % 6};
    }
    case KernelArguments::HalfPairs: {
      std::optional<std::uint64_t> count = 1;
      for (const std::uint64_t extent : shape) {
        // Once one product overflows, count stays empty for the rest of the loop.
        count = count.and_then([&](std::uint64_t c) { return vorn_support::checked_mul(c, extent); });
      }
      if (!count) return std::nullopt;
      // Halves the element count, rounding up: 7 elements give 4.
      const auto pairs = vorn_support::checked_cast<std::uint32_t>(*count / 2 + *count % 2);
      if (!pairs) return std::nullopt;
      return std::vector<std::uint32_t>{*pairs};
    }
    case KernelArguments::Carried: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vorn_compiler
