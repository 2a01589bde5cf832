// Temporary files that must not outlive an interrupted run. A file being written beside its
// target is registered here, by its directory's descriptor and its name in it; a program that
// calls RemoveTempFilesOnSignals has such files unlinked when a signal ends it.
#pragma once

#include <signal.h>

namespace kestrune {

// Records the file `name` in the directory open as `directoryFd` (both must stay valid and
// unchanged until Forget) as a file to remove if a signal ends the process. Returns a slot for
// Forget, or -1 when every slot is taken (the file is then not removed on a signal).
int RememberTempFile(int directoryFd, const char* name) noexcept;

// Drops the record of `slot` (-1 does nothing).
void ForgetTempFile(int slot) noexcept;

// Installs the handler that unlinks every remembered file and then ends the process with the
// signal's default action, so the parent still sees what ended it (and a crash still leaves
// its core). It covers the signals whose default is to end the process: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM and SIGPWR (except
// one the process was started with ignored), and the crash signals SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT (only where nothing else, such as a sanitizer, handles them already).
void RemoveTempFilesOnSignals() noexcept;

// The signals above that come from outside the process (all but the crash signals).
sigset_t EndingSignals() noexcept;

// Holds the ending signals back on the calling thread while it lives: one that arrives meanwhile
// is delivered when the object is destroyed, and the mask is restored. For steps that must not
// be cut in two, such as putting two files in place.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() noexcept;
  ~EndingSignalsBlocked();
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace kestrune
