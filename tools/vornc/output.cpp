/*
 * Sends vornc's output through a buffered sink and shows a progress line on standard error.
 * Output::write gathers text in a buffer of up to one mebibyte and hands full loads to
 * write_through. DescriptorOutput sends them to a descriptor it was given; AtomicFileOutput sends
 * them to a temporary file beside the target. AtomicFileOutput::commit syncs and closes that file,
 * then renames it over the target; discard, the destructor and an interrupt handler unlink it when
 * no commit happens. A process-wide atomic pointer names the one pending temporary so the signal
 * handler can reach it. Progress redraws its line from a background thread.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vornc {

namespace {

// 1 << 20 is 1,048,576 bytes; a single text at least this long skips the buffer.
constexpr std::size_t buffer_capacity = std::size_t{1} << 20;

std::string error_text(int error) { return std::strerror(error); }

// write may take fewer bytes than asked, so the loop resumes after each partial write: 3000 bytes
// written 1000 at a time take three calls. EINTR retries, and any other error throws with the
// sink's name.
void write_all(int descriptor, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw OutputError(fmt::format("cannot write {}: {}", name, error_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Only used in an error message: "out/a.bin" gives "out", "a.bin" gives "." and "/a.bin" gives
// "/".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file being written, which an interrupt removes before vornc
// ends. vornc writes one output file at a time.
std::atomic<const char*> pending_temporary{nullptr};
// A signal handler may only read the pointer safely if the atomic needs no lock.
static_assert(std::atomic<const char*>::is_always_lock_free, "read from a signal handler");

// exchange takes the name and leaves null in one step, so an interrupt arriving after discard or
// commit has cleared it unlinks nothing. Restoring the default action and raising again lets the
// exit status show the signal.
extern "C" void remove_pending_temporary(int signal_number) {
  if (const char* temporary = pending_temporary.exchange(nullptr); temporary != nullptr) ::unlink(temporary);
  // End as the signal would have ended vornc.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Interrupts (Ctrl-C, kill, a closed terminal) remove the pending temporary
// file; a signal the caller ignores stays ignored.
void remove_temporary_on_interrupt() {
  // The static initialiser runs the installation once per process, however many files are opened.
  static const bool installed = [] {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      // A signal whose handler cannot be read, or is set to be ignored, keeps its current setting.
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = remove_pending_temporary;
      // No signals are blocked while the handler runs, and sa_flags stays zero.
      sigemptyset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

}  // namespace

// When the new text would overflow the buffer, the buffer is flushed first. For example, 1,000,000
// buffered bytes plus 100,000 new ones exceed 1,048,576, so the buffer is flushed and the 100,000
// bytes are then buffered.
void Output::write(std::string_view text) {
  if (buffer_.size() + text.size() > buffer_capacity) {
    flush();
    if (text.size() >= buffer_capacity) {
      write_through(text);
      return;
    }
  }
  buffer_.append(text);
}

// An empty buffer makes no write_through call.
void Output::flush() {
  if (buffer_.empty()) return;
  write_through(buffer_);
  buffer_.clear();
}

void DescriptorOutput::write_through(std::string_view bytes) { write_all(descriptor_, bytes, name_); }

// A path that stat cannot reach, such as a file that does not exist yet, counts as not special, so
// it takes the temporary-file route.
bool is_special_file(const std::string& path) {
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode);
}

AtomicFileOutput::AtomicFileOutput(std::string path) : path_(std::move(path)) {
  if (path_.empty()) throw OutputError("cannot write an output file with an empty name");
  if (is_special_file(path_)) {
    // The device is opened without O_CREAT or O_TRUNC, so it is written in place and nothing is
    // renamed over it.
    descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor_ < 0) throw OutputError(fmt::format("cannot write {}: {}", path_, error_text(errno)));
    return;
  }
  // The handler goes in before the temporary file exists, so the file is covered from the moment
  // it is created.
  remove_temporary_on_interrupt();
  // The temporary file lives in the target's directory so that the final
  // rename stays on one file system and is atomic.
  std::string name = path_ + ".vornc-XXXXXX";
  // mkstemp rewrites the XXXXXX suffix in place, so it needs a writable, null-terminated copy of
  // the name.
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  descriptor_ = ::mkstemp(pattern.data());
  if (descriptor_ < 0) {
    // errno is saved before directory_of and fmt::format run, since they may change it.
    const int error = errno;
    throw OutputError(fmt::format("cannot create {} in {}: {}", path_, directory_of(path_), error_text(error)));
  }
  // pending_temporary points into temporary_'s storage, which stays unchanged until discard clears
  // the pointer first.
  temporary_ = pattern.data();
  pending_temporary.store(temporary_.c_str());
  // mkstemp creates the file private (0600); give it the mode an ordinary
  // file would get under the process's umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // umask can only be read by setting it, so it is set and restored at once; with a umask of 022
  // the file becomes 0644.
  if (::fchmod(descriptor_, static_cast<mode_t>(0666 & ~mask)) != 0) {
    const int error = errno;
    // The file is closed and unlinked before throwing, so a failed constructor leaves nothing
    // behind.
    discard();
    throw OutputError(fmt::format("cannot create {}: {}", path_, error_text(error)));
  }
}

AtomicFileOutput::~AtomicFileOutput() {
  if (!committed_) discard();
}

void AtomicFileOutput::write_through(std::string_view bytes) {
  if (descriptor_ < 0) throw OutputError(fmt::format("cannot write {}: already closed", path_));
  write_all(descriptor_, bytes, path_);
}

// flush must come first so buffered bytes reach the file. If fsync, close or rename throws,
// committed_ stays false and the destructor removes the temporary file.
void AtomicFileOutput::commit() {
  flush();
  if (temporary_.empty()) {
    // Written in place; nothing to make durable or rename.
    const int descriptor = std::exchange(descriptor_, -1);
    if (::close(descriptor) != 0) throw OutputError(fmt::format("cannot write {}: {}", path_, error_text(errno)));
    committed_ = true;
    return;
  }
  if (::fsync(descriptor_) != 0) {
    const int error = errno;
    throw OutputError(fmt::format("cannot write {}: {}", path_, error_text(error)));
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (::close(descriptor) != 0) {
    const int error = errno;
    throw OutputError(fmt::format("cannot write {}: {}", path_, error_text(error)));
  }
  // On success the temporary name no longer exists. temporary_ still holds it, but committed_
  // keeps the destructor from unlinking it.
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    throw OutputError(fmt::format("cannot write {}: {}", path_, error_text(error)));
  }
  pending_temporary.store(nullptr);
  committed_ = true;
}

// Errors from close and unlink are ignored, since discard runs from destructors and error paths.
// The shared pointer is cleared before the name is unlinked and erased.
void AtomicFileOutput::discard() noexcept {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  if (!temporary_.empty()) {
    pending_temporary.store(nullptr);
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

// --- Progress ---------------------------------------------------------------

namespace {
constexpr auto progress_delay = std::chrono::seconds(1);
constexpr auto progress_refresh = std::chrono::milliseconds(200);
}  // namespace

Progress::Progress(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()), stage_start_(start_) {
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
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  draw(true);
}

void Progress::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // wait_until returns true only once a stop is requested, because the predicate is always false.
  // Work that finishes within the first second therefore draws nothing.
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
    // done can run past total, so percent is capped at 100; 3 of 8 gives 37.
    const std::uint64_t percent = done >= total ? 100 : done * 100 / total;
    line = fmt::format("vornc: {} {}/{} {} ({}%)", label_, done, total, unit_, percent);
  } else {
    line = fmt::format("vornc: {} ({} s)", label_, seconds);
  }
  // An unchanged line is not redrawn, which keeps the terminal quiet between 200 ms wake-ups.
  if (drawn_ && line == last_line_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
  last_line_ = std::move(line);
}

}  // namespace vornc
