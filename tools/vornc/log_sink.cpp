/*
 * Turns the support library's log events into single text lines on standard error. add_log_flag
 * binds one `level` string to --log across a command tree. A StderrLog built from that string
 * installs itself as the active sink, and its destructor reinstalls the sink it replaced. emit
 * formats each event with log_line and writes it under a mutex.
 */
#include "log_sink.hpp"

#include <cstdio>

namespace vornc {

namespace {

using vorn_support::log::Level;

// Only newline and carriage return are escaped, so "a\nb" becomes a, backslash, n, b and a value
// cannot split the line. Tabs and other control bytes pass through unchanged.
void append_one_line(std::string& line, std::string_view text) {
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
}

}  // namespace

void add_log_flag(CLI::App& app, std::string& level) {
  app.add_option("--log", level, "write the compiler's log events to standard error, one line each")
      ->type_name("info|debug")
      ->check(CLI::IsMember({"info", "debug"}));
  // This recursion covers only the subcommands that exist when it is called; commands added
  // afterwards get no --log.
  for (CLI::App* command : app.get_subcommands({})) add_log_flag(*command, level);
}

std::string log_line(const vorn_support::log::Event& event) {
  std::string line{vorn_support::log::level_name(event.level)};
  line += ' ';
  line += vorn_support::log::target_name(event.target);
  line += ": ";
  append_one_line(line, event.message);
  for (const vorn_support::log::Field& field : event.fields) {
    line += ' ';
    line += field.name;
    line += '=';
    append_one_line(line, field.value);
  }
  return line;
}

StderrLog::StderrLog(const std::string& level) : debug_(level == "debug") {
  // With an empty level, installed_ stays false, so the destructor restores nothing.
  if (level.empty()) return;
  previous_ = vorn_support::log::install_sink(this);
  installed_ = true;
}

StderrLog::~StderrLog() {
  if (installed_) vorn_support::log::install_sink(previous_);
}

bool StderrLog::enabled(Level level, vorn_support::log::Target) const noexcept {
  // Info always passes; any other level passes only with "debug". The target is ignored.
  return level == Level::Info || debug_;
}

void StderrLog::emit(const vorn_support::log::Event& event) {
  std::string line = log_line(event);
  line += '\n';
  // The line is built before locking, so only the write is serialized and concurrent events never
  // interleave inside one line.
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vornc
