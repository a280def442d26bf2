#include "lib/self_check.hpp"

#include <array>

// Each group of checks declares its entries in its own header.
#include "lib/reference_checks.hpp"

#define VORN_CHECK_ENTRY(full_name, function) \
  ::vorn_support::checks::CheckDescriptor { full_name, function##_location(), {}, &function }

namespace vorn_compiler {

std::span<const vorn_support::checks::CheckDescriptor> self_check_table() {
  static const std::array<vorn_support::checks::CheckDescriptor, 1> table{{
      VORN_CHECK_ENTRY("tests::encoder_reference_is_finite_and_repeatable", tests::encoder_reference_is_finite_and_repeatable),
  }};
  return table;
}

int main(int argc, const char* const* argv) {
  return vorn_support::checks::run_main(self_check_table(), argc, argv);
}

}  // namespace vorn_compiler
