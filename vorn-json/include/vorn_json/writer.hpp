// JsonWriter: writes described records (vorn_support/describe.hpp) as compact
// JSON straight into an Output, with no document tree in between.
//
// The JSON form of a record: an object whose keys are its field names in
// field order; an identifier record (TensorId, OpId) is its bare integer; a
// plain enumeration is its variant name; an alternatives record carries its
// variant's name under "type" first, then the variant's fields; a map keyed
// by an integer is an array of [key, value] pairs in ascending key order; a
// text-to-text map (TextMap) is an object; a fixed array (an exchange row) is
// an array; an empty optional is null. Integers are exact; a float is the
// double nearest its shortest decimal, written as nlohmann::json writes
// doubles (its shortest decimal for all but a few values, which get 17
// digits; every one reads back as the same float). There are no spaces,
// and texts escape only quotes, backslashes and control characters, so the
// bytes are those of the common compact form ("1.0", "1e-05", "\n",
// "\u0001").
//
// script_text() writes a text that may also sit inside an HTML <script>
// element: '<' and every control character are written as \u00XX.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vorn_support/describe.hpp"
#include "vorn_support/indirect.hpp"
#include "vorn_support/output.hpp"

namespace vorn_json {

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
template <typename T>
inline constexpr bool is_std_optional = false;
template <typename T>
inline constexpr bool is_std_optional<std::optional<T>> = true;

// A packed map from text to text (vorn_compiler::TextMap): iterated as pairs
// of views in key order, built from such pairs.
template <typename T>
concept TextToTextMap = std::same_as<typename T::value_type, std::pair<std::string_view, std::string_view>> &&
                        std::constructible_from<T, std::span<const typename T::value_type>>;

class JsonWriter {
 public:
  explicit JsonWriter(vorn_support::Output& out) : out_(out), buffer_(std::make_unique<char[]>(capacity)) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  // What is still buffered is dropped: call flush() when done.
  ~JsonWriter() = default;

  // Hands what is buffered to the Output. Once the Output has failed, lists
  // stop early: the rest would be dropped anyway.
  void flush() {
    out_.write(std::string_view(buffer_.get(), used_));
    used_ = 0;
    stopped_ = out_.failed();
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
  // Formatted text, as fmt::format would give it.
  template <typename... Args>
  void format(fmt::format_string<Args...> format, Args&&... args) {
    scratch_.clear();
    fmt::format_to(std::back_inserter(scratch_), format, std::forward<Args>(args)...);
    raw(std::string_view(scratch_.data(), scratch_.size()));
  }

  void number(std::uint64_t value) {
    constexpr std::size_t longest = std::numeric_limits<std::uint64_t>::digits10 + 1;
    if (capacity - used_ < longest) flush();
    char* const start = buffer_.get() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(start, start + longest, value).ptr - start);
  }
  // A float that reads back as `value` ("1.0", "0.1", "1e-05", "-0.0");
  // "null" when it is not finite.
  void float_number(float value);

  // A text: quotes, backslashes and control characters escaped, everything
  // else (UTF-8 included) as it is.
  void text(std::string_view value);
  // A text that may also sit inside an HTML <script> element.
  void script_text(std::string_view value);

  // Any value with a JSON form (see the top of this file).
  template <typename T>
  void value(const T& v);

  // A list whose elements are written by `element(v)`. A list of records
  // stops early once the Output has failed; a list of numbers is not worth
  // the check.
  template <typename List, typename Element>
  void list(const List& values, Element&& element) {
    using Value = std::remove_cvref_t<decltype(*std::begin(values))>;
    raw('[');
    bool first = true;
    for (const auto& v : values) {
      if constexpr (!std::is_arithmetic_v<Value>) {
        if (stopped_) return;
      }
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

  vorn_support::Output& out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool stopped_ = false;
  fmt::memory_buffer scratch_;
};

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
  } else if constexpr (std::is_same_v<T, float>) {
    float_number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    text(v);
  } else if constexpr (vorn_support::is_indirect<T>) {
    value(*v);
  } else if constexpr (is_std_optional<T>) {
    if (v) {
      value(*v);
    } else {
      raw("null");
    }
  } else if constexpr (TextToTextMap<T>) {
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

// Writes one value into `out` (not flushed); the output's status.
template <typename T>
std::expected<void, vorn_support::OutputError> write_value(vorn_support::Output& out, const T& value) {
  JsonWriter writer(out);
  writer.value(value);
  writer.flush();
  return out.status();
}

}  // namespace vorn_json
