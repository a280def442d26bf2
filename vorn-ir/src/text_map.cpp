/*
 * TextMap keeps a map from text to text in one packed string: each entry is its key then its
 * value, each a base-128 length followed by its bytes, and keys are strictly ascending in byte
 * order. Iterators hold a pointer into that string and decode one entry on each dereference or
 * step, so size() and find() walk the entries from the front. The constructors encode in one
 * allocation after summing the sizes with overflow checks, sorting first when the input is not
 * already ascending. insert_or_assign builds a whole new string and swaps it in, so views and
 * iterators taken before it point into freed bytes.
 */
#include "vorn_ir/text_map.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "vorn_support/checked.hpp"

namespace vorn_compiler {
namespace {

using vorn_support::checked_add;

// Set on every length byte but the last; the low seven bits carry the payload.
constexpr unsigned char VARINT_MORE = 0x80;
constexpr std::size_t VARINT_PAYLOAD = 0x7f;

// One byte per started group of seven bits: 127 takes 1 byte, 128 takes 2, 200 takes 2, 70000
// takes 3.
[[nodiscard]] std::size_t varint_size(std::size_t value) noexcept {
  std::size_t bytes = 1;
  for (; value > VARINT_PAYLOAD; value >>= 7) ++bytes;
  return bytes;
}

// Writes `value` at `out` and returns the end of what it wrote.
char* write_varint(char* out, std::size_t value) noexcept {
  // Low seven bits first. For 200 this writes 0xC8 (72 with the continuation bit), then 0x01.
  for (; value > VARINT_PAYLOAD; value >>= 7) {
    *out++ = static_cast<char>(static_cast<unsigned char>((value & VARINT_PAYLOAD) | VARINT_MORE));
  }
  *out++ = static_cast<char>(static_cast<unsigned char>(value));
  return out;
}

// Reads bytes until one lacks the continuation bit, shifting each payload seven bits further left.
// The buffers here hold only what write_varint wrote, so such a byte always comes.
[[nodiscard]] std::size_t read_varint(const char*& position) noexcept {
  std::size_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*position++);
    value |= static_cast<std::size_t>(byte & VARINT_PAYLOAD) << shift;
    if ((byte & VARINT_MORE) == 0) return value;
  }
}

// The view points into the buffer being read and stays valid only while that buffer is unchanged.
[[nodiscard]] std::string_view read_text(const char*& position) noexcept {
  const std::size_t length = read_varint(position);
  const std::string_view text(position, length);
  position += length;
  return text;
}

// `next` points just past the value: the start of the following entry, or the end of the buffer
// after the last one.
struct Entry {
  std::string_view key;
  std::string_view value;
  const char* next = nullptr;
};

[[nodiscard]] Entry decode(const char* position) noexcept {
  Entry entry;
  entry.key = read_text(position);
  entry.value = read_text(position);
  entry.next = position;
  return entry;
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_too_large() { throw std::length_error("TextMap too large"); }

// Sums byte counts, refusing what no string could hold (as std::string does).
[[nodiscard]] std::size_t add_bytes(std::size_t total, std::size_t more) {
  // checked_add gives an empty result when the sum overflows std::size_t, which becomes a
  // std::length_error.
  const auto sum = checked_add(total, more);
  if (!sum) [[unlikely]]
    refuse_too_large();
  return *sum;
}

// The length prefix plus the bytes: "abc" takes 1 + 3 = 4 bytes, a 200-byte key 2 + 200 = 202.
[[nodiscard]] std::size_t encoded_size(std::string_view text) {
  return add_bytes(varint_size(text.size()), text.size());
}

[[nodiscard]] std::size_t encoded_size(const TextMap::value_type& entry) {
  return add_bytes(encoded_size(entry.first), encoded_size(entry.second));
}

char* write_text(char* out, std::string_view text) noexcept {
  return std::copy(text.begin(), text.end(), write_varint(out, text.size()));
}

char* write_entry(char* out, const TextMap::value_type& entry) noexcept {
  return write_text(write_text(out, entry.first), entry.second);
}

// Makes `text` the `size` bytes that `write(first)` writes, without filling
// them first; `write` returns the end of what it wrote. The length kept is the
// bytes written, not the size handed to the writer: GCC 12's library hands on
// the grown capacity in its place when the string reallocates.
template <typename Write>
void overwrite(std::string& text, std::size_t size, Write write) {
  // The value the writer returns becomes the string's final length, so `write` must write no more
  // than `size` bytes; every caller passes the exact sum of the encoded sizes.
  text.resize_and_overwrite(
      size, [&write](char* first, std::size_t) noexcept { return static_cast<std::size_t>(write(first) - first); });
}

// Encodes entries whose keys are strictly ascending, in one allocation.
[[nodiscard]] std::string encode(std::span<const TextMap::value_type> entries) {
  // The first pass fixes the exact length, so the second writes into a single allocation.
  std::size_t total = 0;
  for (const auto& entry : entries) total = add_bytes(total, encoded_size(entry));
  std::string buffer;
  overwrite(buffer, total, [entries](char* out) noexcept {
    for (const auto& entry : entries) out = write_entry(out, entry);
    return out;
  });
  return buffer;
}

// Looks for the first neighbouring pair whose left key is not below the right one; equal keys
// count as out of order, and empty or single-entry spans count as ascending.
[[nodiscard]] bool strictly_ascending(std::span<const TextMap::value_type> entries) noexcept {
  return std::adjacent_find(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
           return left.first >= right.first;
         }) == entries.end();
}

}  // namespace

TextMap::value_type TextMap::const_iterator::operator*() const {
  const Entry entry = decode(position_);
  return {entry.key, entry.value};
}

TextMap::const_iterator& TextMap::const_iterator::operator++() {
  position_ = decode(position_).next;
  return *this;
}

TextMap::const_iterator TextMap::const_iterator::operator++(int) {
  const const_iterator before = *this;
  ++*this;
  return before;
}

TextMap::TextMap(std::initializer_list<value_type> entries) : TextMap(std::span(entries.begin(), entries.size())) {}

TextMap::TextMap(std::span<const value_type> entries) {
  // Input already in order and without duplicates is encoded directly, with no copy.
  if (strictly_ascending(entries)) {
    buffer_ = encode(entries);
    return;
  }
  std::vector<value_type> sorted(entries.begin(), entries.end());
  const auto by_key = [](const value_type& left, const value_type& right) { return left.first < right.first; };
  // The sort is stable, so among equal keys the one given first comes first, and unique then keeps
  // it: {"wave","1"} followed later by {"wave","2"} keeps "1".
  std::stable_sort(sorted.begin(), sorted.end(), by_key);
  const auto same_key = [](const value_type& left, const value_type& right) { return left.first == right.first; };
  sorted.erase(std::unique(sorted.begin(), sorted.end(), same_key), sorted.end());
  buffer_ = encode(sorted);
}

// Linear in the number of entries, since each step decodes one entry to find the next.
std::size_t TextMap::size() const noexcept { return static_cast<std::size_t>(std::distance(begin(), end())); }

TextMap::const_iterator TextMap::find(std::string_view key) const noexcept {
  const char* const last = buffer_.data() + buffer_.size();
  for (const char* position = buffer_.data(); position != last;) {
    const Entry entry = decode(position);
    if (entry.key == key) return const_iterator(position);
    // Keys ascend, so once a larger key is seen the key cannot come later.
    if (entry.key > key) break;
    position = entry.next;
  }
  return end();
}

std::string_view TextMap::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end()) throw std::out_of_range("TextMap::at: no such key");
  return (*found).second;
}

void TextMap::insert_or_assign(std::string_view key, std::string_view value) {
  // The first entry whose key is not below `key`: where the entry goes.
  const char* const first = buffer_.data();
  const char* const last = first + buffer_.size();
  const char* position = first;
  const char* rest = last;
  while (position != last) {
    const Entry entry = decode(position);
    if (entry.key >= key) {
      // An equal key is skipped, so the old entry is replaced; otherwise nothing is dropped and
      // the new entry goes in front of this one. If the loop runs off the end, position and rest
      // are both `last` and the entry is appended.
      rest = entry.key == key ? entry.next : position;
      break;
    }
    position = entry.next;
  }
  // Both views point into the old buffer, which must outlive the write; the new string is built
  // separately and swapped in only afterwards. With entries a, c and key b, `before` holds a's
  // bytes and `after` holds c's bytes.
  const std::string_view before(first, static_cast<std::size_t>(position - first));
  const std::string_view after(rest, static_cast<std::size_t>(last - rest));
  std::string updated;
  overwrite(updated, add_bytes(add_bytes(before.size(), encoded_size({key, value})), after.size()),
            [&](char* out) noexcept {
              out = std::copy(before.begin(), before.end(), out);
              out = write_entry(out, {key, value});
              return std::copy(after.begin(), after.end(), out);
            });
  buffer_.swap(updated);
}

}  // namespace vorn_compiler

// Writes {"key": "value", ...} in key order, with each text quoted and escaped by fmt's debug
// form; an empty map gives "{}".
fmt::format_context::iterator fmt::formatter<vorn_compiler::TextMap>::format(const vorn_compiler::TextMap& map,
                                                                             fmt::format_context& ctx) const {
  auto out = ctx.out();
  *out++ = '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out = fmt::format_to(out, ", ");
    out = fmt::format_to(out, "{:?}: {:?}", key, value);
    first = false;
  }
  *out++ = '}';
  return out;
}
