// A configuration's options (vorn_support/options.hpp) as flags of a
// command: one flag per option, its default the configuration's default
// (vorn_workloads::default_config), read back into a Config with every
// value checked.
#pragma once

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <map>
#include <span>
#include <string_view>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command.hpp"
#include "vorn_support/options.hpp"
#include "vorn_workloads/workloads.hpp"

namespace vornc {

template <vorn_support::HasOptions Config>
class OptionFlags {
 public:
  // Flags for every option.
  OptionFlags() = default;
  // Flags for the options named in `only` alone (vornc import plans a model
  // whose shape the model gives: it takes the planning options only).
  explicit OptionFlags(std::span<const std::string_view> only) : only_(only.begin(), only.end()) {}

  // Adds --NAME for every option: a value flag showing its default, or for a
  // bool a switch (--NAME, and --no-NAME when it is on by default).
  void add_to(CLI::App& command) {
    const Config defaults = vorn_workloads::default_config<Config>();
    each_option([&](const auto& option) {
      using Value = typename std::remove_cvref_t<decltype(option)>::value_type;
      const std::string flag = fmt::format("--{}", option.name);
      if constexpr (std::is_same_v<Value, bool>) {
        bool& on = switches_[std::string(option.name)];
        on = defaults.*(option.member);
        const std::string names = on ? fmt::format("{},!--no-{}", flag, option.name) : flag;
        const std::string help = on ? fmt::format("{} (on by default; --no-{} turns it off)", option.help, option.name)
                                    : std::string(option.help);
        command.add_flag(names, on, help);
      } else {
        std::string& text = values_[std::string(option.name)];
        text = value_text(option, defaults.*(option.member));
        CLI::Option* added = command.add_option(flag, text, std::string(option.help));
        // What the flag takes, as --help shows it: N for a number, X for a
        // float, the words (a|b) otherwise; N|auto for a number or a word.
        std::string type = std::is_floating_point_v<Value> ? "X" : vorn_support::is_number_option<Value> ? "N" : "";
        for (const auto& w : option.value_words) type += fmt::format("{}{}", type.empty() ? "" : "|", w.word);
        added->type_name(type);
        if (option.is_required) {
          added->required();
        } else {
          added->capture_default_str();
        }
      }
    });
  }

  // The configuration the flags give. A UsageError names the flag of a value
  // that is not a number, does not fit its field or is no allowed word.
  [[nodiscard]] Config read() const {
    Config config = vorn_workloads::default_config<Config>();
    read_into(config);
    return config;
  }

  // Sets the options' values in `config`, leaving every other field as it is.
  void read_into(Config& config) const {
    each_option([&](const auto& option) {
      using Value = typename std::remove_cvref_t<decltype(option)>::value_type;
      const std::string flag = fmt::format("--{}", option.name);
      if constexpr (std::is_same_v<Value, bool>) {
        config.*(option.member) = switches_.at(std::string(option.name));
      } else {
        config.*(option.member) = parse(option, flag, values_.at(std::string(option.name)));
      }
    });
  }

  // The options' values in `config` as the summary lists them: every
  // option, by its name with spaces for dashes.
  [[nodiscard]] static std::vector<std::pair<std::string, std::string>> parameters(const Config& config) {
    std::vector<std::pair<std::string, std::string>> shown;
    vorn_support::options_of<Config>.each([&](const auto& option) {
      std::string name(option.name);
      for (char& c : name) {
        if (c == '-') c = ' ';
      }
      using Value = typename std::remove_cvref_t<decltype(option)>::value_type;
      if constexpr (std::is_same_v<Value, bool>) {
        shown.emplace_back(name, config.*(option.member) ? "yes" : "no");
      } else {
        shown.emplace_back(name, value_text(option, config.*(option.member)));
      }
    });
    return shown;
  }

  // The text given for the value option `name` (or its default's).
  [[nodiscard]] const std::string& text(const std::string& name) const { return values_.at(name); }

 private:
  template <typename Visit>
  void each_option(Visit&& visit) const {
    vorn_support::options_of<Config>.each([&](const auto& option) {
      if (only_.empty() || std::find(only_.begin(), only_.end(), option.name) != only_.end()) visit(option);
    });
  }

  template <typename Option, typename Value>
  static std::string value_text(const Option& option, const Value& value) {
    if (const auto word = option.word_of(value)) return std::string(*word);
    if constexpr (std::is_floating_point_v<Value>) {
      return fmt::format("{}", value);
    } else if constexpr (vorn_support::is_number_option<Value>) {
      return option.is_hexadecimal ? hex_text(static_cast<std::uint32_t>(value)) : std::to_string(value);
    } else {
      return "?";
    }
  }

  template <typename Option>
  static auto parse(const Option& option, const std::string& flag, const std::string& text) {
    using Value = typename Option::value_type;
    if (const auto value = option.value_of(text)) return *value;
    if constexpr (std::is_floating_point_v<Value>) {
      Value value{};
      const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (failure == std::errc::result_out_of_range) {
        throw UsageError(fmt::format("{}: {} does not fit a 32-bit float", flag, text));
      }
      if (failure != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        throw UsageError(fmt::format("{}: '{}' is not a finite number", flag, text));
      }
      return value;
    } else if constexpr (vorn_support::is_number_option<Value>) {
      return number<Value>(flag, text);
    } else {
      throw UsageError(fmt::format("{}: '{}' is not {}", flag, text, option.words_text()));
      return Value{};
    }
  }

  std::vector<std::string_view> only_;
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> switches_;
};

}  // namespace vornc
