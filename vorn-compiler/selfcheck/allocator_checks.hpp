// Checks of the tile memory allocators.
#pragma once

#include "self_check.hpp"

namespace vorn_compiler::tests {

VORN_DECLARE_SELF_CHECK(constrained_allocator_obeys_bounds_and_reuses_dead_storage);
VORN_DECLARE_SELF_CHECK(constrained_allocator_reports_exhaustion);
VORN_DECLARE_SELF_CHECK(segmented_allocator_never_spans_holes_and_reuses_lifetimes);

}  // namespace vorn_compiler::tests
