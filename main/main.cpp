// kestrune: turns a sine-sweep measurement into an impulse response.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "main/capture.h"
#include "main/run.h"
#include "pkg/base/fd.h"
#include "pkg/base/temp_files.h"

namespace {

// A standard stream the process was started without gets a descriptor of the process's own,
// so that no file the run opens takes its number and receives log lines or a help screen. It
// is noted as closed all the same: what was meant for it fails rather than vanishing. Standard
// input reads /dev/null; standard output and error are the read end of a pipe without a
// writer, where every write fails ("bad file descriptor") and which no name reaches but through
// this descriptor, so that an output spelled as that stream in any way is known to be it.
void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    kestrune::NoteStandardStreamClosed(fd);
    // Both calls take the lowest free number: this one, every lower one being open.
    if (fd == 0) {
      auto opened = kestrune::OpenFile("/dev/null", O_RDONLY);
      if (opened && opened->Get() == fd) static_cast<void>(opened->Release());
      continue;
    }
    int ends[2];
    if (::pipe(ends) != 0) continue;
    // The write end goes; a later stream that was closed takes its number again below.
    ::close(ends[1]);
    if (ends[0] != fd) ::close(ends[0]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardStreams();
  // A reader that has gone and a file-size limit end the write with EPIPE or EFBIG, reported
  // like any failed write, instead of ending the process without a word.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  kestrune::RemoveTempFilesOnSignals();

  std::vector<std::string_view> args(argv, argv + argc);
  // A help screen or banner that cannot be written makes the run a failure; the log is written
  // for what it is worth and never stops the run.
  bool outFailed = false;
  const kestrune::main::Io io{
      [&outFailed](std::string_view text) {
        if (kestrune::StandardStreamWasClosed(1) || !kestrune::WriteAll(1, text)) outFailed = true;
      },
      [](std::string_view text) { static_cast<void>(kestrune::WriteAll(2, text)); }};
  const int status = kestrune::main::Run(args, io, kestrune::main::Capture);
  return status == 0 && outFailed ? 1 : status;
}
