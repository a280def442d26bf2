// Dense identifiers: TensorId and OpId index a graph's tensor and operation
// lists. Messages print the bare number (`id.value`); the debug forms are
// `TensorId(n)` and `OpId(n)`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "vorn_support/describe.hpp"

namespace vorn_compiler {

struct TensorId {
  std::uint64_t value = 0;
  auto operator<=>(const TensorId&) const = default;
};

struct OpId {
  std::uint64_t value = 0;
  auto operator<=>(const OpId&) const = default;
};

constexpr auto describe(std::type_identity<TensorId>) {
  using namespace vorn_support::describing;
  return identifier("TensorId", &TensorId::value);
}

constexpr auto describe(std::type_identity<OpId>) {
  using namespace vorn_support::describing;
  return identifier("OpId", &OpId::value);
}

}  // namespace vorn_compiler

template <>
struct std::hash<vorn_compiler::TensorId> {
  std::size_t operator()(const vorn_compiler::TensorId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
template <>
struct std::hash<vorn_compiler::OpId> {
  std::size_t operator()(const vorn_compiler::OpId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
