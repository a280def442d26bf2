#include "lib/self_check.hpp"

#include <array>

// Each group of checks declares its entries in its own header.
#include "attention/attention_checks.hpp"

#define VORN_CHECK_ENTRY(full_name, function) \
  ::vorn_support::checks::CheckDescriptor { full_name, function##_location(), {}, &function }

namespace vorn_compiler {

std::span<const vorn_support::checks::CheckDescriptor> self_check_table() {
  static const std::array<vorn_support::checks::CheckDescriptor, 3> table{{
      VORN_CHECK_ENTRY("attention::tests::attention_plan_shards_queries_and_bounds_exchange_blocks",
                       attention::tests::attention_plan_shards_queries_and_bounds_exchange_blocks),
      VORN_CHECK_ENTRY("attention::tests::automatic_query_blocking_never_oversubscribes_tiles",
                       attention::tests::automatic_query_blocking_never_oversubscribes_tiles),
      VORN_CHECK_ENTRY("attention::tests::long_sequence_stripes_key_value_storage",
                       attention::tests::long_sequence_stripes_key_value_storage),
  }};
  return table;
}

int main(int argc, const char* const* argv) {
  return vorn_support::checks::run_main(self_check_table(), argc, argv);
}

}  // namespace vorn_compiler
