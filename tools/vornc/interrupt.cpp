#include "interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace vornc {

namespace {

// The temporary file being written, read by the signal handler: the one
// piece of process-wide state a handler needs, as in any tool that cleans up
// after itself.
std::atomic<const char*> pending_temporary{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "read from a signal handler");

extern "C" void remove_pending_temporary(int signal_number) {
  if (const char* temporary = pending_temporary.exchange(nullptr); temporary != nullptr) ::unlink(temporary);
  // End as the signal would have ended vornc.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

class PendingTemporary final : public vorn_support::TemporaryFileTracker {
 public:
  void created(const char* path) noexcept override { pending_temporary.store(path); }
  void gone(const char* path) noexcept override {
    const char* expected = path;
    pending_temporary.compare_exchange_strong(expected, nullptr);
  }
};

}  // namespace

void remove_temporary_files_on_interrupt() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current{};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = remove_pending_temporary;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

vorn_support::TemporaryFileTracker& interrupted_output_files() {
  static PendingTemporary tracker;
  return tracker;
}

}  // namespace vornc
