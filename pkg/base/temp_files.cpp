// The handler runs on whichever thread takes the signal and may call only async-signal-safe
// functions: it reads paths prepared beforehand through lock-free atomics, unlinks them, and
// raises the signal again with its default action.
#include "pkg/base/temp_files.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace kestrune {
namespace {

// The IR and its companion are the most a run has open at once.
std::array<std::atomic<const char*>, 4> remembered{};
static_assert(std::atomic<const char*>::is_always_lock_free);

constexpr std::array<int, 3> endingSignals = {SIGINT, SIGTERM, SIGHUP};

void removeAndEnd(int signal) {
  for (auto& slot : remembered) {
    const char* path = slot.load();
    if (path != nullptr) ::unlink(path);
  }
  // Back to the default action; the signal, blocked while this handler runs, is delivered
  // again as soon as it returns and ends the process.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signal, &defaultAction, nullptr);
  ::raise(signal);
}

}  // namespace

int RememberTempFile(const char* path) noexcept {
  for (size_t i = 0; i < remembered.size(); ++i) {
    const char* expected = nullptr;
    if (remembered[i].compare_exchange_strong(expected, path)) return static_cast<int>(i);
  }
  return -1;
}

void ForgetTempFile(int slot) noexcept {
  if (slot >= 0 && static_cast<size_t>(slot) < remembered.size()) {
    remembered[static_cast<size_t>(slot)].store(nullptr);
  }
}

void RemoveTempFilesOnSignals() noexcept {
  for (const int signal : endingSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeAndEnd;
    ::sigemptyset(&action.sa_mask);
    for (const int other : endingSignals) ::sigaddset(&action.sa_mask, other);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace kestrune
