/*
 * Checks edit_distance on empty strings and one-edit typos, and checks which candidate
 * nearest_name picks among command flags and short names, or that it picks none.
 */
#include "vorn_support/spelling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_support {
namespace {

TEST(Spelling, EditDistance) {
  EXPECT_EQ(edit_distance("", ""), 0U);
  EXPECT_EQ(edit_distance("abc", ""), 3U);
  EXPECT_EQ(edit_distance("", "abc"), 3U);
  // Going from kitten to sitting substitutes k and e and inserts g.
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3U);
  EXPECT_EQ(edit_distance("--colums", "--columns"), 1U);
  EXPECT_EQ(edit_distance("gem", "gemm"), 1U);
}

TEST(Spelling, NearestNameIsATypoOrNothing) {
  const std::vector<std::string> flags = {"--rows", "--inner", "--columns", "--row-block"};
  struct Case {
    std::string word;
    std::optional<std::string> expected;
  };
  // Every flag is more than 2 edits from "--zzzzzz", whose limit is 2. The empty word allows 1
  // edit, and every flag here has at least six characters.
  const std::vector<Case> cases = {
      {"--colums", "--columns"},
      {"--row", "--rows"},  // the earlier of two at distance 1
      {"--rowblock", "--row-block"},
      {"--zzzzzz", std::nullopt},  // nothing near
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_name(c.word, flags), c.expected) << c.word;
  // "gem" allows one edit; "gemm" is one insertion away, while "mlp" needs three substitutions.
  EXPECT_EQ(nearest_name("gem", std::vector<std::string>{"encoder", "gemm", "mlp"}), "gemm");
  // With no candidates there is nothing to suggest.
  EXPECT_EQ(nearest_name("x", std::vector<std::string>{}), std::nullopt);
}

}  // namespace
}  // namespace vorn_support
