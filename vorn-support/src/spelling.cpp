/*
 * Suggests a close spelling for a mistyped word. edit_distance counts the insertions, deletions
 * and substitutions that turn one string into the other, and nearest_name picks the closest
 * candidate within a limit that grows with the word's length.
 */
#include "vorn_support/spelling.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace vorn_support {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the dynamic-programming table at a time.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // row[j] still holds the distance for a[0..i-2] against b[0..j-1], and diagonal holds the
      // one before it. So the three choices are a deletion, an insertion or a substitution, and a
      // substitution costs nothing when the characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> nearest_name(std::string_view word, std::span<const std::string> candidates) {
  // The limit is a third of the word's length, kept between 1 and 3. For example, "--colums" (8
  // characters) allows 2 edits, and "gem" or the empty word allows 1.
  const std::size_t limit = std::clamp<std::size_t>(word.size() / 3, 1, 3);
  std::optional<std::string> best;
  // Starting one past the limit means only candidates within it are taken. The strict < below
  // keeps the earliest of several at the same distance.
  std::size_t best_distance = limit + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

}  // namespace vorn_support
