// TextMap: an ordered map from text to text kept in one packed buffer.
//
// Kernel commands carry a handful of text entries each (labels, block
// coordinates) and a full-board plan holds hundreds of thousands of commands.
// A node-based map costs one allocation per entry and per long string; a
// TextMap costs one allocation per map. Keys are unique and ordered byte-wise
// ascending, and the encoding is canonical, so iteration order and equality
// depend only on the entries, never on the order they were inserted in.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vorn_support/debug.hpp"

namespace vorn_compiler {

class TextMap {
 public:
  // Entries are read as views into the map's buffer; they stay valid until
  // the map is changed or destroyed.
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TextMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    [[nodiscard]] value_type operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int);
    bool operator==(const const_iterator& other) const noexcept { return position_ == other.position_; }

   private:
    friend class TextMap;
    explicit const_iterator(const char* position) : position_(position) {}
    const char* position_ = nullptr;
  };
  using iterator = const_iterator;

  TextMap() = default;
  // Builds the map from entries in any order; when a key repeats, its first
  // entry is kept (as std::map's list constructor does).
  TextMap(std::initializer_list<value_type> entries);
  explicit TextMap(std::span<const value_type> entries);

  [[nodiscard]] bool empty() const noexcept { return buffer_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(buffer_.data()); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(buffer_.data() + buffer_.size()); }

  // The entry with `key`, or end().
  [[nodiscard]] const_iterator find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  // The value of `key`; throws std::out_of_range when there is none.
  [[nodiscard]] std::string_view at(std::string_view key) const;

  // Sets `key` to `value`, adding the entry or replacing its value.
  void insert_or_assign(std::string_view key, std::string_view value);

  bool operator==(const TextMap&) const = default;

 private:
  // Entries in key order, each as [key length][key][value length][value],
  // lengths as base-128 varints (one byte below 128).
  std::string buffer_;
};

static_assert(std::forward_iterator<TextMap::const_iterator>);

}  // namespace vorn_compiler

// Debug form: `{"key": "value", ...}`, texts quoted and escaped.
template <>
struct fmt::formatter<vorn_compiler::TextMap> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_compiler::TextMap& map, fmt::format_context& ctx) const;
};
