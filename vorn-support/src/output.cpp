#include "vorn_support/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorn_support {

namespace {

// Writes below this size are gathered; a write that does not fit sends what
// was gathered first, and one at least this large then goes straight through.
constexpr std::size_t buffer_capacity = std::size_t{1} << 20;

std::string error_text(int error) { return std::strerror(error); }

std::expected<void, OutputError> write_all(int descriptor, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OutputError{fmt::format("cannot write {}: {}", name, error_text(errno))});
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void Output::write(std::string_view text) {
  if (error_) return;
  if (buffer_.size() + text.size() > buffer_capacity) {
    if (!flush()) return;
    if (text.size() >= buffer_capacity) {
      if (auto written = write_through(text); !written) fail(std::move(written.error()));
      return;
    }
  }
  buffer_.append(text);
}

std::expected<void, OutputError> Output::flush() {
  if (!error_ && !buffer_.empty()) {
    if (auto written = write_through(buffer_); !written) fail(std::move(written.error()));
    buffer_.clear();
  }
  return status();
}

std::expected<void, OutputError> Output::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

void Output::fail(OutputError error) {
  if (!error_) error_ = std::move(error);
  buffer_.clear();
}

std::string StringOutput::take() {
  (void)flush();
  return std::move(text_);
}

std::expected<void, OutputError> StringOutput::write_through(std::string_view bytes) {
  text_.append(bytes);
  return {};
}

std::expected<void, OutputError> DescriptorOutput::write_through(std::string_view bytes) {
  return write_all(descriptor_, bytes, name_);
}

bool is_special_file(const std::string& path) {
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode);
}

AtomicFileOutput::AtomicFileOutput(std::string path, TemporaryFileTracker* tracker)
    : path_(std::move(path)), tracker_(tracker) {
  if (path_.empty()) {
    fail(OutputError{"cannot write an output file with an empty name"});
    return;
  }
  if (is_special_file(path_)) {
    descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor_ < 0) fail(OutputError{fmt::format("cannot write {}: {}", path_, error_text(errno))});
    return;
  }
  // The temporary file lives in the target's directory so that the final
  // rename stays on one file system and is atomic.
  std::string name = path_ + ".vornc-XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  descriptor_ = ::mkstemp(pattern.data());
  if (descriptor_ < 0) {
    const int error = errno;
    fail(OutputError{fmt::format("cannot create {} in {}: {}", path_, directory_of(path_), error_text(error))});
    return;
  }
  temporary_ = pattern.data();
  if (tracker_ != nullptr) tracker_->created(temporary_.c_str());
  // mkstemp creates the file private (0600); give it the mode an ordinary
  // file would get under the process's umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(descriptor_, static_cast<mode_t>(0666 & ~mask)) != 0) {
    const int error = errno;
    discard();
    fail(OutputError{fmt::format("cannot create {}: {}", path_, error_text(error))});
  }
}

AtomicFileOutput::~AtomicFileOutput() {
  if (!committed_) discard();
}

std::expected<void, OutputError> AtomicFileOutput::write_through(std::string_view bytes) {
  if (descriptor_ < 0) return std::unexpected(OutputError{fmt::format("cannot write {}: already closed", path_)});
  return write_all(descriptor_, bytes, path_);
}

std::expected<void, OutputError> AtomicFileOutput::commit() {
  if (auto flushed = flush(); !flushed) {
    discard();
    return flushed;
  }
  if (committed_) return {};
  const auto failure = [&](int error) {
    discard();
    fail(OutputError{fmt::format("cannot write {}: {}", path_, error_text(error))});
    return status();
  };
  if (temporary_.empty()) {
    // Written in place; nothing to make durable or rename.
    const int descriptor = std::exchange(descriptor_, -1);
    if (::close(descriptor) != 0) return failure(errno);
    committed_ = true;
    return {};
  }
  if (::fsync(descriptor_) != 0) return failure(errno);
  const int descriptor = std::exchange(descriptor_, -1);
  if (::close(descriptor) != 0) return failure(errno);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return failure(errno);
  if (tracker_ != nullptr) tracker_->gone(temporary_.c_str());
  temporary_.clear();
  committed_ = true;
  return {};
}

void AtomicFileOutput::discard() noexcept {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    if (tracker_ != nullptr) tracker_->gone(temporary_.c_str());
    temporary_.clear();
  }
}

}  // namespace vorn_support
