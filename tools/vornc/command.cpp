/*
 * Reads a command's input from a file or from standard input, decides where its output goes, and
 * delivers it there. Standard output gets a descriptor writer that is flushed once `write`
 * returns. Any other path gets an atomic file output, registered in interrupted_output_files() and
 * committed only after `write` returns. Read failures become a UsageError, write failures an
 * OutputFailure, and non-finite output values a LibraryFailure raised before anything is written.
 */
#include "command.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "interrupt.hpp"
#include "vorn_json/writer.hpp"

namespace vornc {

std::string read_input(const std::string& file) {
  if (file == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw UsageError("cannot read standard input");
    return text;
  }
  std::error_code ignored;
  // Checked before opening, so a directory is reported with the EISDIR message rather than
  // whatever the open or read would give; a failing check is ignored and the open below reports it
  // instead.
  if (std::filesystem::is_directory(file, ignored)) {
    throw UsageError(fmt::format("cannot read {}: {}", file, std::strerror(EISDIR)));
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw UsageError(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) throw UsageError(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
  // Moving out of the ostringstream hands over its buffer without copying the whole text.
  return std::move(text).str();
}

std::string input_name(const std::string& file) { return file == "-" ? "standard input" : file; }

bool is_standard_output(const std::string& path) { return path.empty() || path == "-"; }

bool written_in_place(const std::string& path) {
  return is_standard_output(path) || vorn_support::is_special_file(path);
}

namespace {

void check(const std::expected<void, vorn_support::OutputError>& status) {
  if (!status) throw OutputFailure(status.error().message);
}

}  // namespace

void deliver(const std::string& path, const std::function<void(vorn_support::Output&)>& write, Progress* progress) {
  if (is_standard_output(path)) {
    vorn_support::DescriptorOutput out(STDOUT_FILENO, "standard output");
    write(out);
    check(out.flush());
    return;
  }
  // A file that cannot be created is reported by status() here, before `write` runs, so nothing is
  // produced for it.
  vorn_support::AtomicFileOutput out(path, &interrupted_output_files());
  check(out.status());
  write(out);
  if (progress != nullptr) progress->stage(fmt::format("saving {}", path));
  // Reached only when `write` returns normally, so a write that throws never replaces the target
  // with a partial file.
  check(out.commit());
}

void deliver_output_values(const std::string& path, std::span<const float> output, Progress* progress) {
  // The scan finishes before deliver() is called: if output[3] is infinity, the failure names
  // value 3 and the target is never opened.
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (!std::isfinite(output[i])) {
      throw LibraryFailure{fmt::format("output value {} is {}, which JSON cannot hold", i, output[i])};
    }
  }
  deliver(
      path,
      [&](vorn_support::Output& out) {
        vorn_json::JsonWriter writer(out);
        writer.raw("{\"output\":");
        writer.list(output, [&](float value) { writer.float_number(value); });
        writer.raw("}\n");
        writer.flush();
      },
      progress);
}

std::string refuse_empty_path(const std::string& path) {
  // Used as a CLI11 check, where an empty string means the value passes.
  return path.empty() ? "the path is empty (give - for standard output)" : "";
}

void add_output_flag(CLI::App& command, std::string& output) {
  // An empty path is a mistake (an unset shell variable, say), not a way to
  // ask for standard output: that is "-".
  command.add_option("-o,--output", output, "write to FILE instead of standard output (- for standard output)")
      ->check(refuse_empty_path);
}

std::string hex_text(std::uint32_t address) { return fmt::format("{:#x}", address); }

}  // namespace vornc
