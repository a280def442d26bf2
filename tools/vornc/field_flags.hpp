// The library names a configuration field in its messages as the record
// spells it ("block_dimension must be 64 for f32 ..."); vornc shows the flag
// that sets it ("--block must be 64 for f32 ...").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "command.hpp"
#include "vorn_ir/error.hpp"

namespace vornc {

// `message` with every field of the planners' and compiler's configurations
// that it names spelt as its flag. A field with an underscore is replaced
// wherever it stands as a word; a one-word field ("rows", "width") only where
// the message begins, which is where a message names the field it is about.
[[nodiscard]] std::string with_flags(std::string_view message);

// The result, or a LibraryFailure: an error about a configuration field
// (CompileError::Graph with a field) carries its message with flags, any
// other error its debug form.
template <typename T>
[[nodiscard]] T require_fields(std::expected<T, vorn_compiler::CompileError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(*result);
    }
  }
  const auto* graph = std::get_if<vorn_compiler::CompileError::Graph>(&result.error().value);
  if (graph != nullptr && !graph->field.empty()) throw LibraryFailure{with_flags(graph->message)};
  throw LibraryFailure{fmt::format("{}", result.error())};
}

}  // namespace vornc
