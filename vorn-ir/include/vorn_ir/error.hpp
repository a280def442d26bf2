// CompileError: the compiler library's single error type.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "vorn_exchange/error.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_compiler {

struct CompileError {
  // A malformed graph, bad options or an invalid exchange.
  struct Graph {
    std::string message;
    // The configuration field the message is about, spelt as its record
    // spells it, when it is about one; the message then names the field the
    // same way ("block_dimension must be 64 for f32 ..."), so that a front
    // end can show its own name for it.
    std::string field;
    bool operator==(const Graph&) const = default;
  };
  // An allocation or address lookup failed.
  struct Memory {
    std::string message;
    bool operator==(const Memory&) const = default;
  };
  // An error of the exchange library, wrapped unchanged.
  struct Exchange {
    vorn_exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };

  using Value = std::variant<Graph, Memory, Exchange>;
  Value value;

  CompileError(Value v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  // Any exchange error converts by wrapping, so exchange calls chain into
  // compiler operations.
  CompileError(vorn_exchange::ExchangeError error) : value(Exchange{error}) {}  // NOLINT

  bool operator==(const CompileError&) const = default;

  static CompileError graph(std::string message) { return CompileError(Value(Graph{std::move(message), {}})); }
  static CompileError memory(std::string message) { return CompileError(Value(Memory{std::move(message)})); }
};

template <typename T>
using Result = std::expected<T, CompileError>;

// Shorthands for returning an error from a function that returns Result<T>.
[[nodiscard]] inline std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
[[nodiscard]] inline std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}
// A configuration field breaks a rule: `message` names `field` as spelt here.
[[nodiscard]] inline std::unexpected<CompileError> field_error(std::string field, std::string message) {
  return std::unexpected(CompileError(CompileError::Value(CompileError::Graph{std::move(message), std::move(field)})));
}

}  // namespace vorn_compiler

template <>
struct fmt::formatter<vorn_compiler::CompileError> : vorn_support::DebugFormatter {
  auto format(const vorn_compiler::CompileError& error, fmt::format_context& ctx) const {
    using E = vorn_compiler::CompileError;
    if (const auto* g = std::get_if<E::Graph>(&error.value))
      return fmt::format_to(ctx.out(), "Graph({:?})", g->message);
    if (const auto* m = std::get_if<E::Memory>(&error.value))
      return fmt::format_to(ctx.out(), "Memory({:?})", m->message);
    return fmt::format_to(ctx.out(), "Exchange({})", std::get<E::Exchange>(error.value).error);
  }
};
