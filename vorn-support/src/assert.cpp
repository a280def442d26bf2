/*
 * Throws InvariantViolation with "file:line", the condition's text and, only when a message is
 * given, ": " and that message.
 */
#include "vorn_support/assert.hpp"

#include <fmt/format.h>

namespace vorn_support {

void invariant_failed(std::string_view condition, std::string_view message, std::source_location where) {
  throw InvariantViolation(fmt::format("{}:{}: invariant `{}` violated{}{}", where.file_name(), where.line(), condition,
                                       message.empty() ? "" : ": ", message));
}

}  // namespace vorn_support
