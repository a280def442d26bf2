// Self-checks of the flash-attention planner.
#pragma once

#include "self_check.hpp"

namespace vorn_compiler::attention::tests {

// Defined in attention_checks.cpp, each check tests one property of the plans that
// plan_flash_attention returns.
VORN_DECLARE_SELF_CHECK(attention_plan_shards_queries_and_bounds_exchange_blocks);
VORN_DECLARE_SELF_CHECK(automatic_query_blocking_never_oversubscribes_tiles);
VORN_DECLARE_SELF_CHECK(long_sequence_stripes_key_value_storage);

}  // namespace vorn_compiler::attention::tests
