#include "vorn_support/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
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

// The descriptor N that `path` names when it is one of the process's own
// descriptors (/dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N).
std::optional<int> descriptor_named(const std::string& path) {
  std::string_view rest = path;
  if (rest.starts_with("/dev/fd/")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("/proc/self/fd/")) {
    rest.remove_prefix(14);
  } else if (rest.starts_with("/proc/")) {
    rest.remove_prefix(6);
    const std::string own = fmt::format("{}/fd/", ::getpid());
    if (!rest.starts_with(own)) return std::nullopt;
    rest.remove_prefix(own.size());
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.size() > 9) return std::nullopt;
  int descriptor = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    descriptor = descriptor * 10 + (c - '0');
  }
  return descriptor;
}

// Where writing `path` lands: the end of its chain of symbolic links (each
// relative link read from its link's directory), or the descriptor it names
// (/dev/stdout is a link to /proc/self/fd/1).
struct Destination {
  std::string path;               // the last link's target; `path` itself when no link
  std::optional<int> descriptor;  // a descriptor of this process named on the way
  int error = 0;                  // errno of a chain that cannot be followed (a loop)
};

Destination destination_of(const std::string& path) {
  // As many links as the kernel follows before it gives up with ELOOP.
  constexpr int most_links = 40;
  Destination out{path, descriptor_named(path), 0};
  for (int hops = 0; !out.descriptor; ++hops) {
    struct stat entry{};
    if (::lstat(out.path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) break;
    if (hops == most_links) {
      out.error = ELOOP;
      break;
    }
    std::vector<char> target(static_cast<std::size_t>(entry.st_size > 0 ? entry.st_size : 255) + 1);
    const ssize_t length = ::readlink(out.path.c_str(), target.data(), target.size());
    if (length < 0) {
      out.error = errno;
      break;
    }
    std::string next(target.data(), static_cast<std::size_t>(length));
    if (!next.starts_with('/')) next = directory_of(out.path) + "/" + next;
    out.path = std::move(next);
    out.descriptor = descriptor_named(out.path);
  }
  return out;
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
  if (destination_of(path).descriptor) return true;
  struct stat target{};
  return ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode);
}

AtomicFileOutput::AtomicFileOutput(std::string path, TemporaryFileTracker* tracker)
    : path_(std::move(path)), tracker_(tracker) {
  if (path_.empty()) {
    fail(OutputError{"cannot write an output file: the path is empty (give - for standard output)"});
    return;
  }
  const Destination destination = destination_of(path_);
  if (destination.error != 0) {
    fail(OutputError{fmt::format("cannot write {}: {}", path_, error_text(destination.error))});
    return;
  }
  if (destination.descriptor) {
    // One of this process's descriptors (standard output, say): written
    // where that descriptor stands, as a redirection of it would be.
    descriptor_ = ::fcntl(*destination.descriptor, F_DUPFD_CLOEXEC, 0);
    if (descriptor_ < 0) fail(OutputError{fmt::format("cannot write {}: {}", path_, error_text(errno))});
    return;
  }
  if (is_special_file(destination.path)) {
    descriptor_ = ::open(destination.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor_ < 0) fail(OutputError{fmt::format("cannot write {}: {}", path_, error_text(errno))});
    return;
  }
  // A symbolic link stays and its target is written; an existing target
  // keeps its permissions.
  target_ = destination.path;
  struct stat existing{};
  const bool exists = ::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // The temporary file lives in the target's directory so that the final
  // rename stays on one file system and is atomic.
  std::string name = target_ + ".vornc-XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  descriptor_ = ::mkstemp(pattern.data());
  if (descriptor_ < 0) {
    const int error = errno;
    fail(OutputError{fmt::format("cannot create {} in {}: {}", path_, directory_of(target_), error_text(error))});
    return;
  }
  temporary_ = pattern.data();
  if (tracker_ != nullptr) tracker_->created(temporary_.c_str());
  // mkstemp creates the file private (0600); give it the target's mode, or
  // the mode an ordinary new file would get under the process's umask.
  mode_t mode = existing.st_mode & 07777;
  if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = static_cast<mode_t>(0666 & ~mask);
  }
  if (::fchmod(descriptor_, mode) != 0) {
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
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return failure(errno);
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
