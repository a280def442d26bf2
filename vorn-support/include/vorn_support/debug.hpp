// Debug forms. Every record of the libraries has a {fmt} formatter that prints
// its debug form: the record's name and its fields in braces
// (`Layout { tensor: TensorId(0), tiles: [0, 1], sharding: Rows, alignment: 4 }`),
// variants as their name with the payload in parentheses (`Count(0)`), texts in
// double quotes, lists in brackets and maps in braces.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>

namespace vorn_support {

// Base for formatters that take no format specification.
struct DebugFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("debug forms take no format spec");
    return it;
  }
};

// Renders a value's debug form into a string.
template <typename T>
[[nodiscard]] std::string debug(const T& value) {
  return fmt::format("{}", value);
}

// Debug form of an optional value: `Some(x)` or `None`.
template <typename T>
struct DebugOptional {
  const std::optional<T>& value;
};

}  // namespace vorn_support

// Declares the debug formatter of `Type`; its format() is defined in the
// library that owns the type.
#define VORN_DEBUG_FORMATTER(Type)                                                           \
  template <>                                                                                \
  struct fmt::formatter<Type> : vorn_support::DebugFormatter {                               \
    fmt::format_context::iterator format(const Type& value, fmt::format_context& ctx) const; \
  }

template <typename T>
struct fmt::formatter<vorn_support::DebugOptional<T>> : vorn_support::DebugFormatter {
  auto format(const vorn_support::DebugOptional<T>& o, fmt::format_context& ctx) const {
    if (!o.value) return fmt::format_to(ctx.out(), "None");
    return fmt::format_to(ctx.out(), "Some({})", *o.value);
  }
};
