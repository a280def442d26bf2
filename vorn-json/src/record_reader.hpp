// The record reader of the strict reader: reads described records
// (vorn_support/describe.hpp) straight from the lexer's tokens, with no
// document tree, checking every field's presence, kind and width.
//
// Its verdicts, in the order they win: malformed text first, then the first
// key repeated in an object (anywhere in the document, even inside a value
// that is skipped), then the first error of the record reader, where "first"
// means: within an object, an unknown field (in text order) before a missing
// field (in field order) before an error inside a field (in field order);
// within a list, the lowest index.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "nlohmann_text.hpp"
#include "lexer.hpp"
#include "path.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_support/describe.hpp"
#include "vorn_support/indirect.hpp"

namespace vorn_json::detail {

// A value to read into. A record holding a variant whose first alternative
// has default member initializers is not default-constructible in every
// compiler; it starts as that first alternative.
template <typename T>
T blank() {
  if constexpr (std::is_default_constructible_v<T>) {
    return T{};
  } else {
    static_assert(vorn_support::DescribedAlternatives<T>, "no blank value of this type");
    using Variant = typename std::remove_cvref_t<decltype(vorn_support::description_of<T>)>::variant_type;
    return T{std::variant_alternative_t<0, Variant>{}};
  }
}

// A record error; empty when the value was read.
using Failure = std::optional<std::string>;

inline Failure fail(const Path& path, std::string_view message) { return path.render() + ": " + std::string(message); }

inline std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Unsigned: return "an unsigned integer";
    case Kind::Negative: return "a negative integer";
    case Kind::Fraction: return "a fractional number";
    case Kind::Text: return "a text";
    case Kind::List: return "a list";
    case Kind::Object: return "an object";
  }
  return "an unknown value";
}

// The keys of one object, to find the first repeated key. Objects are
// small; a large one is searched through a hash set, never in square time.
class KeySet {
 public:
  // Whether `key` was already seen; records it otherwise.
  bool repeats(std::string_view key) {
    if (!many_.empty()) return !many_.emplace(key).second;
    if (std::find(few_.begin(), few_.end(), key) != few_.end()) return true;
    few_.emplace_back(key);
    if (few_.size() > 16) {
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    return false;
  }

 private:
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// --- Reading ---------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view text) : lexer_(text) {}

  Lexer& lexer() { return lexer_; }
  [[nodiscard]] const std::optional<std::string>& repeated_key() const { return repeated_; }
  bool top_level_schedule_field = false;

  void note_repeat(std::string_view key) {
    if (!repeated_) repeated_ = std::string(key);
  }

  // Consumes any value, checking it is well-formed and has no repeated key.
  void skip() {
    std::string scratch;
    // Open containers: for each, whether it is an object, with its keys.
    struct Open {
      bool object;
      KeySet keys;
    };
    std::vector<Open> open;
    bool expect_value = true;
    while (true) {
      if (expect_value) {
        switch (lexer_.peek()) {
          case Kind::Object:
            lexer_.expect('{');
            if (lexer_.accept('}')) break;
            open.push_back(Open{true, {}});
            read_skipped_key(open.back().keys, scratch);
            continue;
          case Kind::List:
            lexer_.expect('[');
            if (lexer_.accept(']')) break;
            open.push_back(Open{false, {}});
            continue;
          default: scalar(); break;
        }
      }
      // A value ended: continue its container.
      if (open.empty()) return;
      Open& top = open.back();
      if (lexer_.accept(',')) {
        if (top.object) read_skipped_key(top.keys, scratch);
        expect_value = true;
        continue;
      }
      lexer_.expect(top.object ? '}' : ']');
      open.pop_back();
      expect_value = false;
    }
  }

  template <typename T>
  Failure read(T& out, const Path& path);

 private:
  void read_skipped_key(KeySet& keys, std::string& scratch) {
    const std::string_view key = lexer_.text(scratch);
    if (keys.repeats(key)) note_repeat(key);
    lexer_.expect(':');
  }

  void scalar() {
    switch (lexer_.peek()) {
      case Kind::Null: lexer_.literal("null"); return;
      case Kind::Boolean: lexer_.boolean(); return;
      case Kind::Text: {
        std::string scratch;
        (void)lexer_.text(scratch);
        return;
      }
      case Kind::Object:
      case Kind::List: skip(); return;
      default: (void)lexer_.number(); return;
    }
  }

  // "expected X, found Y" for a value of the wrong kind, consuming it.
  Failure wrong_kind(const Path& path, std::string_view expected) {
    const Kind kind = lexer_.peek();
    skip();
    return fail(path, fmt::format("expected {}, found {}", expected, kind_name(kind)));
  }

  template <typename T>
  Failure read_unsigned(T& out, const Path& path) {
    const char c = lexer_.next();
    if (c != '-' && !(c >= '0' && c <= '9')) return wrong_kind(path, "an unsigned integer");
    const Number n = lexer_.number();
    if (n.kind == Kind::Negative) {
      return fail(path, fmt::format("expected an unsigned integer, found {}", n.negative_value));
    }
    if (n.kind == Kind::Fraction) {
      // Integers beyond 64 bits are fractions too, as the parser reads them.
      return fail(path, fmt::format("expected an unsigned integer, found {}", number_text(n.fraction)));
    }
    if (n.unsigned_value > std::numeric_limits<T>::max()) {
      return fail(path, fmt::format("{} does not fit {} bits", n.unsigned_value, std::numeric_limits<T>::digits));
    }
    out = static_cast<T>(n.unsigned_value);
    return std::nullopt;
  }

  // Any JSON number, as the nearest float; one beyond the float range is
  // refused rather than read as an infinity.
  Failure read_float(float& out, const Path& path) {
    const char c = lexer_.next();
    if (c != '-' && !(c >= '0' && c <= '9')) return wrong_kind(path, "a number");
    const Number n = lexer_.number();
    if (n.kind == Kind::Unsigned) {
      out = static_cast<float>(n.unsigned_value);
    } else if (n.kind == Kind::Negative) {
      out = static_cast<float>(n.negative_value);
    } else {
      // From here up, a double rounds to infinity as a float.
      constexpr double overflow = 0x1.ffffffp+127;
      if (std::fabs(n.fraction) >= overflow) {
        return fail(path, fmt::format("{} does not fit a 32-bit float", number_text(n.fraction)));
      }
      out = static_cast<float>(n.fraction);
    }
    return std::nullopt;
  }

  // null, or the value.
  template <typename T>
  Failure read_optional(std::optional<T>& out, const Path& path) {
    if (lexer_.next() == 'n') {
      lexer_.literal("null");
      out.reset();
      return std::nullopt;
    }
    T value = blank<T>();
    Failure failure = read(value, path);
    out = std::move(value);
    return failure;
  }

  Failure read_text(std::string& out, const Path& path) {
    if (lexer_.next() != '"') return wrong_kind(path, "a text");
    std::string scratch;
    out = lexer_.text(scratch);
    return std::nullopt;
  }

  // Reads a list, handing each element's path to `element` until one
  // fails; the elements after a failure are only checked.
  // `what` names a list in a refusal ("a list").
  template <typename Element>
  Failure each_element(const Path& path, std::string_view what, Element&& element);
  template <typename T>
  Failure read_list(std::vector<T>& out, const Path& path);
  template <typename T, std::size_t N>
  Failure read_fixed_list(std::array<T, N>& out, const Path& path);
  template <typename K, typename V>
  Failure read_pairs(std::map<K, V>& out, const Path& path);
  template <typename Map>
  Failure read_metadata(Map& out, const Path& path);
  template <typename T>
  Failure read_enum(T& out, const Path& path);
  template <typename T>
  Failure read_fields(T& out, const Path& path, std::size_t first_key_position, bool type_seen);
  template <typename T>
  Failure read_alternatives(T& out, const Path& path);

  Lexer lexer_;
  std::optional<std::string> repeated_;
};

template <typename T>
Failure Reader::read(T& out, const Path& path) {
  if constexpr (std::is_unsigned_v<T>) {
    return read_unsigned(out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(out, path);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_float(out, path);
  } else if constexpr (vorn_support::is_indirect<T>) {
    return read(*out, path);
  } else if constexpr (is_std_optional<T>) {
    return read_optional(out, path);
  } else if constexpr (TextToTextMap<T>) {
    return read_metadata(out, path);
  } else if constexpr (is_std_vector<T>) {
    return read_list(out, path);
  } else if constexpr (is_std_array<T>) {
    return read_fixed_list(out, path);
  } else if constexpr (is_std_map<T>) {
    return read_pairs(out, path);
  } else if constexpr (vorn_support::DescribedEnum<T>) {
    return read_enum(out, path);
  } else if constexpr (vorn_support::DescribedAlternatives<T>) {
    return read_alternatives(out, path);
  } else if constexpr (vorn_support::DescribedRecord<T>) {
    constexpr auto d = vorn_support::description_of<T>;
    if constexpr (d.form == vorn_support::RecordForm::Identifier) {
      return read(out.*(std::get<0>(d.fields).member), path);
    } else {
      if (lexer_.next() != '{') return wrong_kind(path, "an object");
      return read_fields(out, path, lexer_.position(), false);
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <typename Element>
Failure Reader::each_element(const Path& path, std::string_view what, Element&& element) {
  if (lexer_.next() != '[') return wrong_kind(path, what);
  lexer_.expect('[');
  if (lexer_.accept(']')) return std::nullopt;
  Failure failure;
  std::size_t index = 0;
  do {
    if (failure) {
      skip();
    } else {
      failure = element(path.at(index));
    }
    ++index;
  } while (lexer_.accept(','));
  lexer_.expect(']');
  return failure;
}

template <typename T>
Failure Reader::read_list(std::vector<T>& out, const Path& path) {
  out.clear();
  return each_element(path, std::is_same_v<T, float> ? "a list of numbers" : "a list", [&](const Path& at) {
    T element = blank<T>();
    Failure failure = read(element, at);
    out.push_back(std::move(element));
    return failure;
  });
}

// A list of exactly N elements (an exchange row of N words); a list of
// another length is refused before any of its elements.
template <typename T, std::size_t N>
Failure Reader::read_fixed_list(std::array<T, N>& out, const Path& path) {
  out = {};
  std::size_t count = 0;
  Failure failure = each_element(path, "a list", [&](const Path& at) -> Failure {
    const std::size_t index = count++;
    if (index >= N) {
      skip();
      return std::nullopt;
    }
    return read(out[index], at);
  });
  if (count != N) return fail(path, fmt::format("expected {} words, found {}", N, count));
  return failure;
}

// A map keyed by an integer: [[key, value], ...] with strictly ascending keys.
template <typename K, typename V>
Failure Reader::read_pairs(std::map<K, V>& out, const Path& path) {
  out.clear();
  return each_element(path, "a list", [&](const Path& entry) -> Failure {
    if (lexer_.next() != '[') {
      skip();
      return fail(entry, "expected a [key, value] pair");
    }
    // The shape is checked before either member.
    lexer_.expect('[');
    std::size_t members = 0;
    Failure inner;
    K key = blank<K>();
    V value = blank<V>();
    if (!lexer_.accept(']')) {
      do {
        if (members == 0) {
          inner = read(key, entry.at(0));
        } else if (members == 1 && !inner) {
          inner = read(value, entry.at(1));
        } else {
          skip();
        }
        ++members;
      } while (lexer_.accept(','));
      lexer_.expect(']');
    }
    if (members != 2) return fail(entry, "expected a [key, value] pair");
    if (inner) return inner;
    if (!out.empty() && key <= out.rbegin()->first) {
      return fail(entry.at(0), fmt::format("key {} repeats or is out of ascending order", key));
    }
    out.emplace_hint(out.end(), key, value);
    return std::nullopt;
  });
}

template <typename Map>
Failure Reader::read_metadata(Map& out, const Path& path) {
  if (lexer_.next() != '{') return wrong_kind(path, "an object");
  lexer_.expect('{');
  if (lexer_.accept('}')) {
    out = Map{};
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  KeySet keys;
  Failure failure;
  std::string scratch;
  do {
    std::string key(lexer_.text(scratch));
    lexer_.expect(':');
    if (keys.repeats(key)) note_repeat(key);
    if (failure) {
      skip();
      continue;
    }
    std::string value;
    failure = read_text(value, path.field(key));
    entries.emplace_back(std::move(key), std::move(value));
  } while (lexer_.accept(','));
  lexer_.expect('}');
  if (failure) return failure;
  std::vector<typename Map::value_type> views;
  views.reserve(entries.size());
  for (const auto& [key, value] : entries) views.emplace_back(key, value);
  out = Map(std::span<const typename Map::value_type>(views));
  return std::nullopt;
}

template <typename T>
Failure Reader::read_enum(T& out, const Path& path) {
  constexpr auto d = vorn_support::description_of<T>;
  std::string name;
  if (Failure failure = read_text(name, path)) return failure;
  if (const auto value = d.from_name(name)) {
    out = *value;
    return std::nullopt;
  }
  std::string expected;
  for (const auto& [value, n] : d.names) expected += fmt::format("{}\"{}\"", expected.empty() ? "" : ", ", n);
  return fail(path, fmt::format("unknown variant \"{}\" (expected one of {})", name, expected));
}

// Reads the object at `start` into the fields of `out`. With `type_seen`, the
// object is a variant whose "type" key was already checked and is skipped.
template <typename T>
Failure Reader::read_fields(T& out, const Path& path, std::size_t start, bool type_seen) {
  constexpr auto d = vorn_support::description_of<T>;
  constexpr std::size_t size = d.size;
  lexer_.rewind(start);
  lexer_.expect('{');
  std::array<bool, size + 1> seen{};
  // The best error so far, ranked as the order of refusals (top of this file) says.
  enum Stage { Unknown = 1, Missing = 2, Inside = 3 };
  std::optional<std::pair<int, std::size_t>> rank;
  Failure best;
  const auto offer = [&](int stage, std::size_t index, Failure failure) {
    const std::pair<int, std::size_t> r{stage, index};
    if (!rank || r < *rank) {
      rank = r;
      best = std::move(failure);
    }
  };
  KeySet unknown_keys;
  std::string scratch;
  std::size_t key_number = 0;
  bool type_key_seen = false;
  if (!lexer_.accept('}')) {
    do {
      const std::string_view key = lexer_.text(scratch);
      lexer_.expect(':');
      const std::size_t this_key = key_number++;
      if (type_seen && key == "type") {
        if (type_key_seen) note_repeat(key);
        type_key_seen = true;
        skip();
        continue;
      }
      std::size_t index = size;
      std::size_t i = 0;
      d.each([&](const auto& f) {
        if (index == size && f.name == key) index = i;
        ++i;
      });
      if (index == size) {
        if (unknown_keys.repeats(key)) note_repeat(key);
        if (path.parent == nullptr && key == "schedule") top_level_schedule_field = true;
        offer(Unknown, this_key, fail(path, fmt::format("unknown field \"{}\"", key)));
        skip();
        continue;
      }
      if (seen[index]) note_repeat(key);
      seen[index] = true;
      if (rank && *rank < std::pair<int, std::size_t>{Inside, index}) {
        skip();
        continue;
      }
      std::size_t j = 0;
      Failure failure;
      d.each([&](const auto& f) {
        if (j++ == index) failure = read(out.*(f.member), path.field(f.name));
      });
      if (failure) offer(Inside, index, std::move(failure));
    } while (lexer_.accept(','));
    lexer_.expect('}');
  }
  std::size_t i = 0;
  d.each([&](const auto& f) {
    if (!seen[i]) offer(Missing, i, fail(path, fmt::format("missing field \"{}\"", f.name)));
    ++i;
  });
  return best;
}

template <typename T>
Failure Reader::read_alternatives(T& out, const Path& path) {
  using Variant = typename std::remove_cvref_t<decltype(vorn_support::description_of<T>)>::variant_type;
  if (lexer_.next() != '{') return wrong_kind(path, "an object");
  Variant& slot = out.*(vorn_support::description_of<T>.member);
  const std::size_t start = lexer_.position();
  // Where the value of "type" starts; the writer puts it first.
  std::optional<std::size_t> type_at;
  std::string scratch;
  lexer_.expect('{');
  if (lexer_.next() == '"' && lexer_.text(scratch) == "type") {
    lexer_.expect(':');
    type_at = lexer_.position();
  } else {
    lexer_.rewind(start);
    lexer_.expect('{');
    if (!lexer_.accept('}')) {
      do {
        const bool is_type = lexer_.text(scratch) == "type";
        lexer_.expect(':');
        if (is_type && !type_at) type_at = lexer_.position();
        skip();
      } while (lexer_.accept(','));
      lexer_.expect('}');
    }
  }
  // Every refusal below consumes the whole object first.
  const auto refuse = [&](Failure failure) -> Failure {
    lexer_.rewind(start);
    skip();
    return failure;
  };
  if (!type_at) return refuse(fail(path, "missing field \"type\""));
  lexer_.rewind(*type_at);
  std::string name;
  if (Failure failure = read_text(name, path.field("type"))) return refuse(std::move(failure));
  std::string expected;
  Failure failure;
  bool found = false;
  // One generic lambda per alternative, called from a plain fold: clang 19
  // crashes on a lambda invoked inside the fold of another generic lambda.
  const auto consider = [&]<typename A>(std::type_identity<A>) -> void {
    const std::string_view alternative = vorn_support::description_of<A>.name;
    expected += fmt::format("{}\"{}\"", expected.empty() ? "" : ", ", alternative);
    if (found || name != alternative) return;
    found = true;
    A value{};
    failure = read_fields(value, path, start, true);
    slot = std::move(value);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) -> void {
    (consider(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!found) {
    return refuse(fail(path.field("type"), fmt::format("unknown variant \"{}\" (expected one of {})", name, expected)));
  }
  return failure;
}

}  // namespace vorn_json::detail
