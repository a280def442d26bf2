// The encoder's shape flags (--sequence, --hidden, --heads, --feed-forward),
// shared by the encoder and reference commands.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "command.hpp"
#include "vorn_compiler/encoder.hpp"

namespace vornc {

// Each shape value is held as text so that the option shows the configuration's number as its
// default, and read() parses it with the flag's name given to number.
struct EncoderShapeFlags {
  std::string sequence;
  std::string hidden;
  std::string heads;
  std::string feed_forward;

  // Flags whose defaults are `config`'s shape.
  [[nodiscard]] static EncoderShapeFlags of(const vorn_compiler::EncoderConfig& config) {
    // The four strings are brace-initialised in declaration order: sequence, hidden, heads,
    // feed_forward.
    return {std::to_string(config.sequence), std::to_string(config.hidden), std::to_string(config.heads),
            std::to_string(config.feed_forward)};
  }

  void add_to(CLI::App& command) {
    command.add_option("--sequence", sequence, "token rows")->capture_default_str();
    command.add_option("--hidden", hidden, "model width")->capture_default_str();
    command.add_option("--heads", heads, "attention heads")->capture_default_str();
    command.add_option("--feed-forward", feed_forward, "feed-forward width")->capture_default_str();
  }

  // Each field is parsed as a 64-bit unsigned number; the four values are not checked against each
  // other here.
  [[nodiscard]] vorn_compiler::EncoderConfig read() const {
    vorn_compiler::EncoderConfig config;
    config.sequence = number<std::uint64_t>("--sequence", sequence);
    config.hidden = number<std::uint64_t>("--hidden", hidden);
    config.heads = number<std::uint64_t>("--heads", heads);
    config.feed_forward = number<std::uint64_t>("--feed-forward", feed_forward);
    return config;
  }
};

}  // namespace vornc
