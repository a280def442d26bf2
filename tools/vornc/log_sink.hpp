// --log info|debug: the libraries' log events on standard error, one line
// each: "<level> <target>: <message> name=value ...".
#pragma once

#include <CLI/CLI.hpp>

#include <mutex>
#include <string>

#include "vorn_support/log.hpp"

namespace vornc {

// Adds --log LEVEL to `app` and to every command under it, all writing
// `level` ("" when not given).
void add_log_flag(CLI::App& app, std::string& level);

// One event as its line, without the newline. Line breaks inside the message
// or a field's value are written as "\n" so that an event stays one line.
[[nodiscard]] std::string log_line(const vorn_support::log::Event& event);

// Writes the events up to `level` to standard error while it exists. An empty
// level installs nothing.
class StderrLog final : public vorn_support::log::Sink {
 public:
  explicit StderrLog(const std::string& level);
  ~StderrLog() override;
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  [[nodiscard]] bool enabled(vorn_support::log::Level level, vorn_support::log::Target target) const noexcept override;
  void emit(const vorn_support::log::Event& event) override;

 private:
  bool debug_ = false;
  bool installed_ = false;
  vorn_support::log::Sink* previous_ = nullptr;
  std::mutex mutex_;
};

}  // namespace vornc
