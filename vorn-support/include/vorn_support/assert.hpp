// Internal invariants. A violated invariant that ordinary input cannot reach
// throws InvariantViolation: it ends the current check (or command) with its
// message, never the process, and never reads or writes out of bounds.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn_support {

class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(std::string_view condition, std::string_view message, std::source_location where);

}  // namespace vorn_support

// VORN_ASSERT(condition) or VORN_ASSERT(condition, "message").
#define VORN_ASSERT(condition, ...)                                                 \
  do {                                                                              \
    if (!(condition)) [[unlikely]] {                                                \
      ::vorn_support::invariant_failed(#condition, ::std::string_view{__VA_ARGS__}, \
                                       ::std::source_location::current());          \
    }                                                                               \
  } while (false)
