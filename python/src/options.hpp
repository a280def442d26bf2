// A configuration's options (vorn_support/options.hpp) as Python keyword
// arguments: read from **kwargs, given back as a dict, and shown as the
// function's signature.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "arguments.hpp"
#include "casters.hpp"
#include "vorn_support/options.hpp"
#include "vorn_support/spelling.hpp"
#include "vorn_workloads/workloads.hpp"

namespace vorn_python {

namespace py = pybind11;

// The Python value of `option`'s member of `config`: a word where one stands
// for it (always, for an enumeration), else the number, bool or float.
template <typename Config, typename Option>
py::object option_value(const Option& option, const Config& config) {
  using Value = typename Option::value_type;
  const Value& value = config.*(option.member);
  if (const auto word = option.word_of(value)) return py::str(std::string(*word));
  if constexpr (std::is_same_v<Value, bool>) {
    return py::bool_(value);
  } else if constexpr (std::is_floating_point_v<Value>) {
    // The shortest decimal that reads back as the same float: 1e-05, not
    // the float's exact binary value widened.
    return py::float_(std::stod(fmt::format("{}", value)));
  } else if constexpr (vorn_support::is_number_option<Value>) {
    return py::int_(value);
  } else {
    return py::none();  // a value without its word: not one the options allow
  }
}

// The keyword arguments that give `config`.
template <vorn_support::HasOptions Config>
py::dict arguments_of_options(const Config& config) {
  py::dict arguments;
  vorn_support::options_of<Config>.each(
      [&](const auto& option) { arguments[py::str(option.keyword())] = option_value(option, config); });
  return arguments;
}

// "a=2, b='x', data_base=0xa0000": `config`'s options as keyword arguments,
// addresses in hexadecimal.
template <vorn_support::HasOptions Config>
std::string options_repr(const Config& config) {
  std::string text;
  vorn_support::options_of<Config>.each([&](const auto& option) {
    const py::object value = option_value(option, config);
    const std::string shown = option.is_hexadecimal && py::isinstance<py::int_>(value)
                                  ? fmt::format("0x{:x}", value.template cast<std::uint64_t>())
                                  : std::string(py::repr(value));
    text += fmt::format("{}{}={}", text.empty() ? "" : ", ", option.keyword(), shown);
  });
  return text;
}

// "name(a: int = 2, b: str = 'x', ...) -> result": the first line of the
// docstring of a function that takes Config's options as keywords.
template <vorn_support::HasOptions Config>
std::string options_signature(std::string_view function, std::string_view result) {
  const Config defaults = vorn_workloads::default_config<Config>();
  std::string parameters;
  vorn_support::options_of<Config>.each([&](const auto& option) {
    using Value = typename std::remove_cvref_t<decltype(option)>::value_type;
    const Value& value = defaults.*(option.member);
    std::string type = std::is_same_v<Value, bool>             ? "bool"
                       : std::is_floating_point_v<Value>       ? "float"
                       : vorn_support::is_number_option<Value> ? "int"
                                                               : "str";
    if (vorn_support::is_number_option<Value> && option.value_words.size() != 0) type = "int | str";
    std::string shown;
    if (const auto word = option.word_of(value)) {
      shown = fmt::format("'{}'", *word);
    } else if constexpr (std::is_same_v<Value, bool>) {
      shown = value ? "True" : "False";
    } else if constexpr (std::is_floating_point_v<Value>) {
      shown = std::string(py::repr(option_value(option, defaults)));
    } else if constexpr (vorn_support::is_number_option<Value>) {
      shown = option.is_hexadecimal ? fmt::format("0x{:x}", value) : fmt::format("{}", value);
    }
    parameters += fmt::format("{}{}: {}", parameters.empty() ? "" : ", ", option.keyword(), type);
    if (!option.is_required) parameters += " = " + shown;
  });
  return fmt::format("{}({}) -> {}", function, parameters, result);
}

// Reads keyword argument `name`'s `given` value into `option`'s member of
// `config`. TypeError for a value of another kind, ValueError for one that
// does not fit the field or is no allowed word.
template <typename Config, typename Option>
void read_option(const Option& option, const std::string& name, const py::handle& given, Config& config) {
  using Value = typename Option::value_type;
  Value& field = config.*(option.member);
  if (py::isinstance<py::str>(given) && option.value_words.size() != 0) {
    const auto text = given.cast<std::string>();
    const auto value = option.value_of(text);
    if (!value) {
      if constexpr (vorn_support::is_number_option<Value>) {
        std::string quoted;
        for (const auto& w : option.value_words) quoted += fmt::format("{}'{}'", quoted.empty() ? "" : " or ", w.word);
        throw py::value_error(fmt::format("{}: '{}' is neither a number nor {}", name, text, quoted));
      }
      throw py::value_error(fmt::format("{}: '{}' is not {}", name, text, option.words_text()));
    }
    field = *value;
    return;
  }
  if constexpr (std::is_same_v<Value, bool>) {
    if (!py::isinstance<py::bool_>(given)) {
      throw py::type_error(fmt::format("{}: {} is not True or False", name, std::string(py::repr(given))));
    }
    field = given.cast<bool>();
  } else if constexpr (std::is_floating_point_v<Value>) {
    if (py::isinstance<py::bool_>(given) || !(py::isinstance<py::float_>(given) || integer_of(given))) {
      throw py::type_error(fmt::format("{}: {} is not a number", name, std::string(py::repr(given))));
    }
    const double wide = given.cast<double>();
    const auto narrowed = static_cast<Value>(wide);
    if (std::isfinite(wide) && !std::isfinite(narrowed)) {
      throw py::value_error(fmt::format("{}: {} does not fit a 32-bit float", name, wide));
    }
    field = narrowed;
  } else if constexpr (vorn_support::is_number_option<Value>) {
    const auto integer = integer_of(given);
    if (!integer) {
      const std::string words = option.value_words.size() != 0 ? " or " + option.words_text() : "";
      throw py::type_error(fmt::format("{}: {} is not an integer{}", name, std::string(py::repr(given)), words));
    }
    field = number<Value>(name, *integer);
  } else {
    throw py::type_error(fmt::format("{}: {} is not {}", name, std::string(py::repr(given)), option.words_text()));
  }
}

// The TypeError for keyword `name` that `function` does not take: Python's
// own wording, the nearest keyword it takes when `name` looks like a typo of
// it, and every keyword it takes.
[[noreturn]] inline void refuse_keyword(std::string_view function, const std::string& name,
                                        std::span<const std::string> known) {
  std::string names;
  for (const std::string& k : known) names += (names.empty() ? "" : ", ") + k;
  const auto nearest = vorn_support::nearest_name(name, known);
  throw py::type_error(fmt::format("{}() got an unexpected keyword argument '{}'{} (it takes {})", function, name,
                                   nearest ? fmt::format(". Did you mean '{}'?", *nearest) : "", names));
}

// refuse_keyword for the first keyword of `keywords` that is not in `known`.
inline void refuse_unknown_keywords(std::string_view function, const py::kwargs& keywords,
                                    std::span<const std::string> known) {
  for (const auto& [key, value] : keywords) {
    const auto name = std::string(py::str(key));
    if (std::ranges::find(known, name) == known.end()) refuse_keyword(function, name, known);
  }
}

// Config{} with the options `keywords` gives. TypeError naming `function`
// for a keyword that is no option (before anything else: a misspelt keyword
// is named rather than reported as a required one left out) or a required
// option left out.
template <vorn_support::HasOptions Config>
Config config_from_keywords(std::string_view function, const py::kwargs& keywords) {
  Config config = vorn_workloads::default_config<Config>();
  std::vector<std::string> known;  // in the table's order
  vorn_support::options_of<Config>.each([&](const auto& option) { known.push_back(option.keyword()); });
  refuse_unknown_keywords(function, keywords, known);
  vorn_support::options_of<Config>.each([&](const auto& option) {
    const std::string name = option.keyword();
    if (keywords.contains(name)) {
      read_option(option, name, keywords[py::str(name)], config);
    } else if (option.is_required) {
      throw py::type_error(fmt::format("{}() missing required keyword argument: '{}'", function, name));
    }
  });
  return config;
}

}  // namespace vorn_python
