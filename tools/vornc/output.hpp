// Where vornc's results go: standard output, or a file that appears only when
// it is complete (written to a temporary file beside it, then renamed), and a
// progress line on standard error for long work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace vornc {

// An I/O failure (a file that cannot be created, written or renamed); its
// text is the one-line message vornc prints.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A byte sink with a buffer; write() throws OutputError on failure.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  virtual ~Output() = default;

  void write(std::string_view text);
  void write(char c) { write(std::string_view(&c, 1)); }
  // Writes out what is buffered.
  void flush();

 protected:
  // Writes all of `bytes` or throws OutputError.
  virtual void write_through(std::string_view bytes) = 0;

 private:
  std::string buffer_;
};

// Collects everything in memory (for tests and small documents).
class StringOutput final : public Output {
 public:
  [[nodiscard]] std::string take() {
    flush();
    return std::move(text_);
  }

 protected:
  void write_through(std::string_view bytes) override { text_.append(bytes); }

 private:
  std::string text_;
};

// Writes to a file descriptor it does not own (standard output).
class DescriptorOutput final : public Output {
 public:
  DescriptorOutput(int descriptor, std::string name) : descriptor_(descriptor), name_(std::move(name)) {}
  ~DescriptorOutput() override = default;

 protected:
  void write_through(std::string_view bytes) override;

 private:
  int descriptor_;
  std::string name_;
};

// Whether `path` names something that is there and is not a regular file or
// a directory (a device such as /dev/null, a pipe, a socket): such a target
// is written in place, since renaming a file over it would replace it.
[[nodiscard]] bool is_special_file(const std::string& path);

// A file written atomically: the bytes go to a temporary file in the target's
// directory, and commit() makes it the target with one rename. Without a
// commit (an error, an exception, SIGINT, SIGTERM or SIGHUP) the temporary
// file is removed and the target is left as it was. A target that exists and
// is not a regular file (a device such as /dev/null, a pipe) is written in
// place.
class AtomicFileOutput final : public Output {
 public:
  explicit AtomicFileOutput(std::string path);
  ~AtomicFileOutput() override;

  void commit();

 protected:
  void write_through(std::string_view bytes) override;

 private:
  void discard() noexcept;

  std::string path_;
  std::string temporary_;
  int descriptor_ = -1;
  bool committed_ = false;
};

// A progress line on standard error for long work. It is drawn only when
// standard error is a terminal and the work has run for more than a second,
// refreshed a few times a second by a background thread, and erased when the
// Progress ends. Stages are set and advanced from the working thread.
class Progress {
 public:
  // `enabled` false draws nothing (not a terminal, or tests).
  explicit Progress(bool enabled);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // Whether standard error is a terminal.
  [[nodiscard]] static bool stderr_is_terminal() noexcept;

  // Starts a stage: a label ("lowering per-tile programs") and, when the
  // stage counts units ("tiles"), their total; total 0 shows elapsed time.
  void stage(std::string label, std::uint64_t total = 0, std::string unit = {});
  void advance(std::uint64_t count = 1) noexcept { done_.fetch_add(count, std::memory_order_relaxed); }
  // Erases the line at once (before printing something else on stderr).
  void finish();

 private:
  void run(std::stop_token stop);
  void draw(bool final_clear);

  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string label_;
  std::string unit_;
  std::chrono::steady_clock::time_point stage_start_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> done_{0};
  bool drawn_ = false;
  std::string last_line_;
  bool finished_ = false;
  std::jthread thread_;
};

}  // namespace vornc
