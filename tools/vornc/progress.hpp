// vornc's progress line on standard error for long work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vornc {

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
