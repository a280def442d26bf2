// Self-check of the encoder reference.
#pragma once

#include "self_check.hpp"

namespace vorn_compiler::tests {

VORN_DECLARE_SELF_CHECK(encoder_reference_is_finite_and_repeatable);

}  // namespace vorn_compiler::tests
