/*
 * Draws vornc's progress line on standard error from a background thread. The thread is started
 * only when the Progress is enabled. It waits one second from construction, then redraws every 200
 * ms under mutex_ while the working thread changes stages and counts. finish stops and joins the
 * thread, then erases the line once; the destructor calls it too.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace vornc {

namespace {
constexpr auto progress_delay = std::chrono::seconds(1);
constexpr auto progress_refresh = std::chrono::milliseconds(200);
}  // namespace

Progress::Progress(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()), stage_start_(start_) {
  // The thread starts last, after start_ and stage_start_ are set, because run reads start_ at
  // once.
  if (enabled_) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Progress::~Progress() { finish(); }

bool Progress::stderr_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

void Progress::stage(std::string label, std::uint64_t total, std::string unit) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
  unit_ = std::move(unit);
  stage_start_ = std::chrono::steady_clock::now();
  done_.store(0, std::memory_order_relaxed);
  total_.store(total, std::memory_order_relaxed);
}

void Progress::finish() {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  // The stop request wakes whichever wait run is in, so join returns promptly.
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  draw(true);
}

void Progress::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (wake_.wait_until(lock, stop, start_ + progress_delay, [] { return false; })) return;
  while (!stop.stop_requested()) {
    draw(false);
    wake_.wait_for(lock, stop, progress_refresh, [] { return false; });
  }
}

// Called with mutex_ held.
void Progress::draw(bool final_clear) {
  if (final_clear) {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    return;
  }
  if (label_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - stage_start_).count();
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  std::string line;
  if (total > 0) {
    // When done reaches or passes total the percentage is 100; 1 of 3 shows 33.
    const std::uint64_t percent = done >= total ? 100 : done * 100 / total;
    line = fmt::format("vornc: {} {}/{} {} ({}%)", label_, done, total, unit_, percent);
  } else {
    line = fmt::format("vornc: {} ({} s)", label_, seconds);
  }
  // Identical text is skipped, so only a changed count or second rewrites the line.
  if (drawn_ && line == last_line_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
  last_line_ = std::move(line);
}

}  // namespace vornc
