// The handler runs on whichever thread takes the signal and may call only async-signal-safe
// functions: it reads names and directory descriptors prepared beforehand through lock-free
// atomics, unlinks them, and raises the signal again with its default action.
#include "pkg/base/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace kestrune {
namespace {

// A file to remove: its directory's descriptor and its name. The name is stored last and
// cleared first, so a handler that sees a name sees its directory too.
struct Slot {
  std::atomic<int> directory{-1};
  std::atomic<const char*> name{nullptr};
};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The IR and its companion are the most a run has open at once; a little room to spare.
std::array<Slot, 6> remembered{};

// Marks a slot as taken while its directory is stored.
const char reserved[] = "";

constexpr std::array<int, 11> endingSignals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,
                                               SIGXCPU, SIGALRM,   SIGUSR1, SIGUSR2,
                                               SIGPROF, SIGVTALRM, SIGPWR};
constexpr std::array<int, 5> crashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void removeAndEnd(int signal) {
  for (auto& slot : remembered) {
    const char* name = slot.name.load();
    if (name != nullptr && name != reserved) ::unlinkat(slot.directory.load(), name, 0);
  }
  // Back to the default action; the signal, blocked while this handler runs, is delivered
  // again as soon as it returns and ends the process (a fault recurs at its instruction).
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signal, &defaultAction, nullptr);
  ::raise(signal);
}

void install(int signal, const sigset_t& mask) {
  struct sigaction action {};
  action.sa_handler = removeAndEnd;
  action.sa_mask = mask;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

int RememberTempFile(int directoryFd, const char* name) noexcept {
  for (size_t i = 0; i < remembered.size(); ++i) {
    const char* expected = nullptr;
    if (remembered[i].name.compare_exchange_strong(expected, reserved)) {
      remembered[i].directory.store(directoryFd);
      remembered[i].name.store(name);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void ForgetTempFile(int slot) noexcept {
  if (slot >= 0 && static_cast<size_t>(slot) < remembered.size()) {
    remembered[static_cast<size_t>(slot)].name.store(nullptr);
  }
}

sigset_t EndingSignals() noexcept {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : endingSignals) ::sigaddset(&set, signal);
  return set;
}

void RemoveTempFilesOnSignals() noexcept {
  sigset_t mask = EndingSignals();
  for (const int signal : crashSignals) ::sigaddset(&mask, signal);
  for (const int signal : endingSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    install(signal, mask);
  }
  for (const int signal : crashSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) continue;
    const bool handled = (previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL;
    if (!handled) install(signal, mask);
  }
}

EndingSignalsBlocked::EndingSignalsBlocked() noexcept {
  const sigset_t set = EndingSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kestrune
