// The self-check executable's table of named checks.
#pragma once

#include <span>

#include "vorn_support/check_runner.hpp"

// Declares a check defined with VORN_SELF_CHECK and its location function.
#define VORN_DECLARE_SELF_CHECK(name)                   \
  ::vorn_support::checks::SourceSpan name##_location(); \
  void name()

namespace vorn_compiler {

// The static table, in ascending order of full names.
[[nodiscard]] std::span<const vorn_support::checks::CheckDescriptor> self_check_table();

// The library's entry: hands the table to the check runner and returns its
// exit status.
int main(int argc, const char* const* argv);

}  // namespace vorn_compiler
