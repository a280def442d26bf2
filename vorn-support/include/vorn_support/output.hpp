// Where large results go: a byte sink with a buffer, collected in memory,
// written to a file descriptor, or written to a file that appears only when
// it is complete (a temporary file beside it, renamed over it on commit).
//
// An Output never throws: its first failure is kept, every later write is
// dropped, and flush() or commit() hands the failure back. Writers of large
// documents may ask failed() to stop early; they need not.
//
// Nothing here installs a signal handler. A program that wants a half-written
// temporary file removed when it is interrupted passes a TemporaryFileTracker
// and removes the tracked file from its own handler (vornc does).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn_support/describe.hpp"

namespace vorn_support {

// Why an output failed: one line naming the output and the cause, e.g.
// "cannot write result.json: No space left on device".
struct OutputError {
  std::string message;
  bool operator==(const OutputError&) const = default;
};

constexpr auto describe(std::type_identity<OutputError>) {
  using namespace describing;
  return wrapper("OutputError", member("message", &OutputError::message));
}

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  virtual ~Output() = default;

  // Appends bytes; dropped once the output has failed.
  void write(std::string_view text);
  void write(char c) { write(std::string_view(&c, 1)); }
  // Hands what is buffered to the sink; the output's first failure, if any.
  [[nodiscard]] std::expected<void, OutputError> flush();

  [[nodiscard]] bool failed() const noexcept { return error_.has_value(); }
  // The first failure, without flushing.
  [[nodiscard]] std::expected<void, OutputError> status() const;

 protected:
  // Writes all of `bytes` to the sink.
  virtual std::expected<void, OutputError> write_through(std::string_view bytes) = 0;
  // Marks the output failed; the first failure is the one kept.
  void fail(OutputError error);

 private:
  std::string buffer_;
  std::optional<OutputError> error_;
};

// Collects everything in memory; it never fails.
class StringOutput final : public Output {
 public:
  [[nodiscard]] std::string take();

 protected:
  std::expected<void, OutputError> write_through(std::string_view bytes) override;

 private:
  std::string text_;
};

// Writes to a file descriptor it does not own (standard output); `name` is
// how messages call it ("standard output").
class DescriptorOutput final : public Output {
 public:
  DescriptorOutput(int descriptor, std::string name) : descriptor_(descriptor), name_(std::move(name)) {}

 protected:
  std::expected<void, OutputError> write_through(std::string_view bytes) override;

 private:
  int descriptor_;
  std::string name_;
};

// Whether `path` names something that is there and is not a regular file or
// a directory (a device such as /dev/null, a pipe, a socket), or one of the
// process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N, also
// through links): such a target is written in place, since renaming a file
// over it would replace it.
[[nodiscard]] bool is_special_file(const std::string& path);

// Told when an AtomicFileOutput's temporary file comes into being and when it
// is gone again (renamed over the target, or removed). The path stays valid
// from created() until gone(). Both are called on the writing thread and must
// not throw.
class TemporaryFileTracker {
 public:
  virtual ~TemporaryFileTracker() = default;
  virtual void created(const char* path) noexcept = 0;
  virtual void gone(const char* path) noexcept = 0;
};

// A file written atomically: the bytes go to a temporary file in the target's
// directory, and commit() makes it the target with one rename. Without a
// commit (a failure, an exception, an early return) the temporary file is
// removed and the target is left as it was. A symbolic link is followed to
// its target, which is written and keeps its permissions; the link stays. A
// target that exists and is not a regular file is written in place, and one
// of the process's descriptors (/dev/stdout) is written through that
// descriptor. An empty path, or a target that cannot be created, makes the
// output failed from the start.
class AtomicFileOutput final : public Output {
 public:
  explicit AtomicFileOutput(std::string path, TemporaryFileTracker* tracker = nullptr);
  ~AtomicFileOutput() override;

  // Flushes, makes the file durable and puts it in place; the output's first
  // failure, if any, in which case the target is left as it was.
  [[nodiscard]] std::expected<void, OutputError> commit();

 protected:
  std::expected<void, OutputError> write_through(std::string_view bytes) override;

 private:
  void discard() noexcept;

  std::string path_;
  std::string target_;  // what the rename replaces: path_, or the end of its links
  std::string temporary_;
  TemporaryFileTracker* tracker_;
  int descriptor_ = -1;
  bool committed_ = false;
};

}  // namespace vorn_support
