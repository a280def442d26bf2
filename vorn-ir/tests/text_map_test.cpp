/*
 * Tests TextMap against its ordering and replacement rules: keys are sorted byte-wise whatever
 * order they were given in, and a duplicate key keeps its first entry at construction.
 * insert_or_assign is tried in front, between, behind and over existing keys. Further cases cover
 * the empty map, lengths that need several length bytes and the quoted debug form. A seeded random
 * run compares every result with std::map.
 */
#include "vorn_ir/text_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_printing.hpp"

namespace {

using vorn_compiler::TextMap;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies each entry into owned strings, so the comparison does not depend on the map's buffer.
Entries entries_of(const TextMap& map) {
  Entries out;
  for (const auto& [key, value] : map) out.emplace_back(key, value);
  return out;
}

TEST(TextMap, KeysAreOrderedByteWiseWhateverTheInsertionOrder) {
  // "\xc3\xa9" (an encoded e-acute) sorts after every ASCII key; "" first.
  const TextMap built{{"wave", "1"},     {"\xc3\xa9t\xc3\xa9", "summer"},
                      {"", "empty key"}, {"Label", ""},
                      {"label", "x"},    {"wave", "ignored: the first entry of a key is kept"}};
  const Entries expected{
      {"", "empty key"}, {"Label", ""}, {"label", "x"}, {"wave", "1"}, {"\xc3\xa9t\xc3\xa9", "summer"}};
  EXPECT_EQ(entries_of(built), expected);
  EXPECT_EQ(built.size(), 5u);

  TextMap inserted;
  // Inserting in reverse order puts each new key in front of all the others.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) inserted.insert_or_assign(it->first, it->second);
  EXPECT_EQ(inserted, built);
  // Equality compares values as well as keys, so replacing one value is enough to make the maps
  // differ.
  inserted.insert_or_assign("wave", "2");
  EXPECT_NE(inserted, built);
}

TEST(TextMap, LookupAndReplacement) {
  TextMap map{{"b", "2"}, {"d", "4"}};
  EXPECT_TRUE(map.contains("b"));
  EXPECT_FALSE(map.contains("c"));
  EXPECT_EQ(map.find("c"), map.end());
  EXPECT_EQ((*map.find("d")).second, "4");
  EXPECT_EQ(map.at("b"), "2");
  EXPECT_THROW((void)map.at("a"), std::out_of_range);

  map.insert_or_assign("c", "3");                           // between
  map.insert_or_assign("a", "1");                           // in front
  map.insert_or_assign("e", "5");                           // behind
  map.insert_or_assign("b", "a much longer second value");  // grows in place
  map.insert_or_assign("d", "");                            // shrinks
  EXPECT_EQ(entries_of(map),
            (Entries{{"a", "1"}, {"b", "a much longer second value"}, {"c", "3"}, {"d", ""}, {"e", "5"}}));
}

TEST(TextMap, EmptyMap) {
  const TextMap map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_FALSE(map.contains(""));
  EXPECT_EQ(map, TextMap{});
  EXPECT_EQ(fmt::format("{}", map), "{}");
}

// Lengths of 128 and more take several length bytes.
TEST(TextMap, LongTextsKeepTheirBytes) {
  // 200 takes two length bytes and 70000 takes three; 127, the largest single-byte length, is next
  // to them.
  const std::string key(200, 'k');
  const std::string value(70000, 'v');
  TextMap map{{key, value}, {"a", std::string(127, 'a')}};
  EXPECT_EQ(map.at(key), value);
  EXPECT_EQ(map.at("a").size(), 127u);
  map.insert_or_assign("z", "last");
  EXPECT_EQ(entries_of(map), (Entries{{"a", std::string(127, 'a')}, {key, value}, {"z", "last"}}));
  TextMap other = map;
  // 69999 bytes still take three length bytes, so the entry keeps its size class but the map
  // changes.
  other.insert_or_assign(key, value.substr(1));
  EXPECT_NE(other, map);
}

TEST(TextMap, DebugFormQuotesAndEscapes) {
  EXPECT_EQ(fmt::format("{}", TextMap{{"label", "say \"hi\""}, {"a", ""}}), R"({"a": "", "label": "say \"hi\""})");
}

// Random inserts and replacements against std::map, which orders its text
// keys the same way.
TEST(TextMap, AgreesWithAnOrderedMap) {
  // A fixed seed makes every run draw the same operations.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    TextMap map;
    std::map<std::string, std::string> plain;
    const int operations = static_cast<int>(random() % 24);
    for (int i = 0; i < operations; ++i) {
      // Keys are 0 to 3 copies of 'a', 'b' or 'c', only ten distinct keys, so replacements happen
      // often. Value lengths up to 139 cross the 128-byte step to two length bytes.
      const std::string key(random() % 4, static_cast<char>('a' + random() % 3));
      const std::string value(random() % 140, static_cast<char>('0' + random() % 10));
      map.insert_or_assign(key, value);
      plain.insert_or_assign(key, value);
    }
    ASSERT_EQ(entries_of(map), Entries(plain.begin(), plain.end()));
    ASSERT_EQ(map.size(), plain.size());
    std::vector<TextMap::value_type> views(plain.begin(), plain.end());
    // Shuffled views send the constructor down its sorting path; std::map's keys are unique, so no
    // entry is dropped.
    std::shuffle(views.begin(), views.end(), random);
    ASSERT_EQ(TextMap(views), map);
  }
}

}  // namespace
