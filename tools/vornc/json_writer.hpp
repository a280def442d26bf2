// JsonWriter: writes described records (vorn_support/describe.hpp) as compact
// JSON straight into an Output, with no document tree in between. The bytes
// are those of nlohmann::json's dump() of the same value: keys in field
// order, no spaces, texts escaped as dump() escapes them.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "output.hpp"
#include "vorn_compiler/text_map.hpp"
#include "vorn_support/describe.hpp"

namespace vornc {

class JsonWriter {
 public:
  explicit JsonWriter(Output& out) : out_(out), buffer_(std::make_unique<char[]>(capacity)) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  // What is still buffered is dropped: call flush() when done. (A destructor
  // that wrote could throw while an OutputError unwinds the stack.)
  ~JsonWriter() = default;

  // Hands what is buffered to the Output.
  void flush() {
    out_.write(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }

  void raw(std::string_view text) {
    if (text.size() > capacity - used_) {
      flush();
      if (text.size() > capacity) {
        out_.write(text);
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void raw(char c) {
    if (used_ == capacity) flush();
    buffer_[used_++] = c;
  }

  void number(std::uint64_t value) {
    constexpr std::size_t longest = std::numeric_limits<std::uint64_t>::digits10 + 1;
    if (capacity - used_ < longest) flush();
    char* const start = buffer_.get() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(start, start + longest, value).ptr - start);
  }

  // A double as dump() writes it: "null" when not finite, else nlohmann's
  // shortest form ("0.1", "1e-05", "1.0").
  [[nodiscard]] static std::string fraction_text(double value);
  // A float as json_of_float() and then dump() write it: its shortest
  // decimal, read back as a double.
  void float_number(float value);

  // A text as dump() writes it: quotes, backslashes and control characters
  // escaped, everything else (UTF-8 included) as it is.
  void text(std::string_view value);

  // Any value with a JSON form; see json_records.hpp for the mapping.
  template <typename T>
  void value(const T& v);

  // A list whose elements are written by `element(i)`.
  template <typename List, typename Element>
  void list(const List& values, Element&& element) {
    raw('[');
    bool first = true;
    for (const auto& v : values) {
      if (!first) raw(',');
      first = false;
      element(v);
    }
    raw(']');
  }

 private:
  // Bytes gathered before they are handed to the Output in one piece.
  static constexpr std::size_t capacity = std::size_t{1} << 16;

  template <typename T>
  void fields(const T& record);

  // A text with nothing to escape.
  void plain_text(std::string_view value);

  Output& out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

template <typename T>
inline constexpr bool is_std_vector = false;
template <typename T, typename A>
inline constexpr bool is_std_vector<std::vector<T, A>> = true;
template <typename T>
inline constexpr bool is_std_array = false;
template <typename T, std::size_t N>
inline constexpr bool is_std_array<std::array<T, N>> = true;
template <typename T>
inline constexpr bool is_std_map = false;
template <typename K, typename V, typename C, typename A>
inline constexpr bool is_std_map<std::map<K, V, C, A>> = true;

// Writes the fields of a record (not its braces), each as "name":value.
template <typename T>
void JsonWriter::fields(const T& record) {
  constexpr auto d = vorn_support::description_of<T>;
  bool first = true;
  d.each([&](const auto& f) {
    raw(first ? "\"" : ",\"");
    first = false;
    raw(f.name);
    raw("\":");
    value(record.*(f.member));
  });
}

template <typename T>
void JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    raw(v ? "true" : "false");
  } else if constexpr (std::is_unsigned_v<T>) {
    number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    text(v);
  } else if constexpr (std::is_same_v<T, vorn_compiler::TextMap>) {
    raw('{');
    bool first = true;
    for (const auto& [key, entry] : v) {
      if (!first) raw(',');
      first = false;
      text(key);
      raw(':');
      text(entry);
    }
    raw('}');
  } else if constexpr (is_std_vector<T> || is_std_array<T>) {
    list(v, [&](const auto& element) { value(element); });
  } else if constexpr (is_std_map<T>) {
    // Maps keyed by an integer: [[key, value], ...] in key order.
    list(v, [&](const auto& entry) {
      raw('[');
      value(entry.first);
      raw(',');
      value(entry.second);
      raw(']');
    });
  } else if constexpr (vorn_support::DescribedEnum<T>) {
    raw('"');
    raw(vorn_support::description_of<T>.name_of(v));
    raw('"');
  } else if constexpr (vorn_support::DescribedAlternatives<T>) {
    // The variant's name under "type" first, then its fields.
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          raw("{\"type\":\"");
          raw(vorn_support::description_of<A>.name);
          raw('"');
          if constexpr (vorn_support::description_of<A>.size > 0) raw(',');
          fields(alternative);
          raw('}');
        },
        v.*(vorn_support::description_of<T>.member));
  } else if constexpr (vorn_support::DescribedRecord<T>) {
    constexpr auto d = vorn_support::description_of<T>;
    if constexpr (d.form == vorn_support::RecordForm::Identifier) {
      value(v.*(std::get<0>(d.fields).member));
    } else {
      raw('{');
      fields(v);
      raw('}');
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace vornc
