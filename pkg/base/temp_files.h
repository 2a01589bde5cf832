// Temporary files that must not outlive an interrupted run. A file being written beside its
// target is registered here; a program that calls RemoveTempFilesOnSignals has such files
// unlinked when SIGINT, SIGTERM or SIGHUP ends it.
#pragma once

namespace kestrune {

// Records `path` (which must stay valid and unchanged until Forget) as a file to remove if the
// process is ended by one of those signals. Returns a slot for Forget, or -1 when every slot is
// taken (the file is then not removed on a signal).
int RememberTempFile(const char* path) noexcept;

// Drops the record of `slot` (-1 does nothing).
void ForgetTempFile(int slot) noexcept;

// Installs the handler for SIGINT, SIGTERM and SIGHUP, except for a signal the process was
// started with ignored. The handler unlinks every remembered file, then ends the process with
// the signal's default action, so the parent still sees what ended it.
void RemoveTempFilesOnSignals() noexcept;

}  // namespace kestrune
