// Suggestions for misspelt names: the candidate nearest to a word that names
// nothing, as compilers and command-line tools offer ("did you mean
// '--columns'?"). Distance is the Levenshtein edit distance (insertions,
// deletions and substitutions of one character each cost 1), as LLVM's
// `StringRef::edit_distance` and Python's `difflib` style suggestions use it.
//
//   nearest_name("--colums", {"--rows", "--columns"}) == "--columns"
//   nearest_name("--zzz", {"--rows"}) == std::nullopt   (too far to be a typo)
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_support {

// The number of single-character edits that turn `a` into `b`.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, when it is near enough to be a typo: at
// most a third of the word's length away (at least 1, at most 3 edits). Ties
// go to the earlier candidate, so the result follows the candidates' order.
[[nodiscard]] std::optional<std::string> nearest_name(std::string_view word, std::span<const std::string> candidates);

}  // namespace vorn_support
