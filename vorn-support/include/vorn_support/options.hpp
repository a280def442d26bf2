// Option descriptions: the settings of a configuration record that the front
// ends offer (vornc's flags, the Python keyword arguments), each named once
// next to the record, with its help text and the words that stand for
// values. The default of every option is the member's value in a
// value-initialised record, so `Config{}` is the documented default.
//
//   constexpr auto describe_options(std::type_identity<TransformerConfig>) {
//     using namespace vorn_support::option_building;
//     using C = TransformerConfig;
//     return options<C>(option("layers", &C::layers, "encoder layers"),
//                       option("data-base", &C::data_base, "first byte of ...").hexadecimal(),
//                       option("activation", &C::activation, "...").words(word(Activation::Relu, "relu"), ...));
//   }
//
// A name is lower-case words joined by '-': the flag is --name, the keyword
// argument the same words joined by '_'. Options are unsigned integers,
// bools, floats, or values spelled only as words (an enumeration).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vorn_support {

// One value that a word stands for ("auto" for a row block of 0, "f16").
template <typename Value>
struct OptionWord {
  Value value;
  std::string_view word;
};

template <typename Config, typename Value, std::size_t Words = 0>
struct Option {
  using config_type = Config;
  using value_type = Value;

  std::string_view name;
  Value Config::* member;
  std::string_view help;
  // The caller must give it: Config{}'s value is no default (a GEMM's rows).
  bool is_required = false;
  // Shown in hexadecimal (an address).
  bool is_hexadecimal = false;
  // Words that stand for values. For a value that is not a number (an
  // enumeration) they are every allowed value; for a number, the values a
  // word may also give.
  std::array<OptionWord<Value>, Words> value_words{};

  [[nodiscard]] constexpr Option required() const {
    Option copy = *this;
    copy.is_required = true;
    return copy;
  }
  [[nodiscard]] constexpr Option hexadecimal() const {
    Option copy = *this;
    copy.is_hexadecimal = true;
    return copy;
  }
  template <typename... More>
  [[nodiscard]] constexpr Option<Config, Value, sizeof...(More)> words(More... more) const {
    return {name, member, help, is_required, is_hexadecimal, {OptionWord<Value>{more.value, more.word}...}};
  }

  // The keyword argument's name: the words joined by '_'.
  [[nodiscard]] std::string keyword() const {
    std::string text(name);
    for (char& c : text) {
      if (c == '-') c = '_';
    }
    return text;
  }
  // The word that stands for `value`, if one does.
  [[nodiscard]] constexpr std::optional<std::string_view> word_of(const Value& value) const {
    for (const auto& w : value_words) {
      if (w.value == value) return w.word;
    }
    return std::nullopt;
  }
  // The value that `word` stands for, if any.
  [[nodiscard]] constexpr std::optional<Value> value_of(std::string_view word) const {
    for (const auto& w : value_words) {
      if (w.word == word) return w.value;
    }
    return std::nullopt;
  }
  // The allowed words, "a, b or c" (empty without words).
  [[nodiscard]] std::string words_text(std::string_view last_joiner = " or ") const {
    std::string text;
    for (std::size_t i = 0; i < Words; ++i) {
      text += i == 0 ? "" : (i + 1 == Words ? last_joiner : std::string_view(", "));
      text += value_words[i].word;
    }
    return text;
  }
};

// Whether options of this value type are unsigned integers (bool is not).
template <typename Value>
inline constexpr bool is_number_option = std::is_unsigned_v<Value> && !std::is_same_v<Value, bool>;

template <typename Config, typename... Options>
struct OptionsDescription {
  using config_type = Config;
  std::tuple<Options...> options;

  static constexpr std::size_t size = sizeof...(Options);

  // Calls `visit(option)` for every option, in order.
  template <typename Visit>
  constexpr void each(Visit&& visit) const {
    std::apply([&](const auto&... o) { (visit(o), ...); }, options);
  }
};

template <typename Config, typename Value>
[[nodiscard]] constexpr Option<Config, Value> option(std::string_view name, Value Config::* member,
                                                     std::string_view help) {
  return {name, member, help};
}

template <typename Value>
[[nodiscard]] constexpr OptionWord<Value> word(Value value, std::string_view text) {
  return {value, text};
}

template <typename Config, typename... Options>
[[nodiscard]] constexpr auto options(Options... all) {
  static_assert((std::is_same_v<typename Options::config_type, Config> && ...));
  return OptionsDescription<Config, Options...>{{all...}};
}

namespace option_building {
using vorn_support::option;
using vorn_support::options;
using vorn_support::word;
}  // namespace option_building

// The options of Config, found next to it by argument-dependent lookup.
template <typename Config>
concept HasOptions = requires { describe_options(std::type_identity<Config>{}); };

template <HasOptions Config>
inline constexpr auto options_of = describe_options(std::type_identity<Config>{});

}  // namespace vorn_support
