// Early return on errors for functions that return std::expected.
#pragma once

#include <expected>
#include <utility>

#define VORN_CONCAT_IMPL(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_IMPL(a, b)

// VORN_TRY(auto x, fallible()); binds the value to `x`, or returns the error
// (converted to the caller's error type) from the enclosing function.
#define VORN_TRY(declaration, expression)                                          \
  auto VORN_CONCAT(vorn_try_, __LINE__) = (expression);                            \
  if (!VORN_CONCAT(vorn_try_, __LINE__))                                           \
    return ::std::unexpected(std::move(VORN_CONCAT(vorn_try_, __LINE__)).error()); \
  declaration = std::move(*VORN_CONCAT(vorn_try_, __LINE__))

// VORN_TRY_VOID(fallible()); returns the error, discards a value.
#define VORN_TRY_VOID(expression)                                                         \
  do {                                                                                    \
    auto vorn_try_result_ = (expression);                                                 \
    if (!vorn_try_result_) return ::std::unexpected(std::move(vorn_try_result_).error()); \
  } while (false)
