// Checks of the compile driver.
#pragma once

#include "self_check.hpp"

namespace vorn_compiler::tests {

VORN_DECLARE_SELF_CHECK(live_allocations_do_not_overlap);

}  // namespace vorn_compiler::tests
