// kestrune: turns a sine-sweep measurement into an impulse response.
#include <malloc.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "main/capture.h"
#include "main/run.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for all threads. FFTW's worker threads allocate small buffers while a
  // transform runs, and each new arena would reserve 64 MiB of address space: with a limit on
  // it (ulimit -v) such an allocation could fail inside FFTW, which then ends the process.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string_view> args(argv, argv + argc);
  const kestrune::main::Io io{[](std::string_view text) { writeAll(1, text); },
                              [](std::string_view text) { writeAll(2, text); }};
  return kestrune::main::Run(args, io, kestrune::main::Capture);
}
