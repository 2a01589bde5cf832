// Runs a program as a child process and collects what it writes and how it ends: whole
// (RunProcess), or with its log read while it runs (LiveRun).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"

namespace kestrune::test {

struct ProcessOptions {
  // Fed to the child's standard input through a pipe, then the pipe is closed. Without it the
  // child reads /dev/null.
  const std::string* stdinData = nullptr;
  // Runs in the child between fork and exec (for setrlimit and the like). Only
  // async-signal-safe calls belong here: the test process may have other threads.
  std::function<void()> beforeExec;
};

// A beforeExec for a child whose standard input is `header` followed by zero bytes without end,
// under `addressSpace` bytes of address space (RLIMIT_AS) and an alarm of a minute, so that a
// run that never ends is ended all the same. The writer is a grandchild that holds none of the
// run's other streams, so that the run's end is seen at once. `header` must outlive the run.
inline std::function<void()> EndlessStdin(const std::vector<unsigned char>& header,
                                          rlim_t addressSpace) {
  return [&header, addressSpace] {
    const rlimit r{addressSpace, addressSpace};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(125);
    ::alarm(60);
    int p[2];
    if (::pipe(p) != 0) ::_exit(125);
    if (::fork() == 0) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      ::close(p[0]);
      if (::write(p[1], header.data(), header.size()) < 0) ::_exit(0);
      static const char zeros[65536] = {};
      while (::write(p[1], zeros, sizeof zeros) > 0) {
      }
      ::_exit(0);
    }
    ::close(p[1]);
    ::dup2(p[0], 0);
    ::close(p[0]);
  };
}

struct ProcessResult {
  std::string out;     // all of standard output
  std::string err;     // all of standard error
  int status = -1;     // the exit status, or -1 when the child was ended by a signal
  int termSignal = 0;  // the signal that ended it, or 0
};

namespace detail {

inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

inline void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Starts `args[0]` (a path; no search of PATH) with `args`, its standard input, output and
// error on the descriptors `streams`, after `beforeExec` in the child. A child that cannot set
// its streams ends with 126, one whose program cannot be run with 127.
inline pid_t spawn(const std::vector<std::string>& args, const std::array<int, 3>& streams,
                   const std::function<void()>& beforeExec) {
  if (args.empty()) throw std::invalid_argument("a child process needs a program");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(streams[static_cast<size_t>(fd)], fd) < 0) ::_exit(126);
    }
    if (beforeExec) beforeExec();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` to end and puts how it ended in `result`.
inline void waitFor(pid_t pid, ProcessResult& result) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.termSignal = WTERMSIG(wstatus);
}

}  // namespace detail

// Starts `args[0]` (a path; no search of PATH) with `args`, and waits for it to end.
inline ProcessResult RunProcess(const std::vector<std::string>& args,
                                const ProcessOptions& options = {}) {
  if (args.empty()) throw std::invalid_argument("RunProcess needs a program");
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (options.stdinData != nullptr) {
    detail::makePipe(inPipe);
    // Never block on a full pipe while the child waits for its output to be read.
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  }
  detail::makePipe(outPipe);
  detail::makePipe(errPipe);
  const int devNull = options.stdinData == nullptr ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;

  const int in = options.stdinData != nullptr ? inPipe[0] : devNull;
  const pid_t pid = detail::spawn(args, {in, outPipe[1], errPipe[1]}, options.beforeExec);

  detail::closeFd(inPipe[0]);
  detail::closeFd(outPipe[1]);
  detail::closeFd(errPipe[1]);
  int devNullFd = devNull;
  detail::closeFd(devNullFd);

  // A child that stops reading must not make the writer die of SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  ProcessResult result;
  size_t written = 0;
  if (inPipe[1] >= 0 && options.stdinData->empty()) detail::closeFd(inPipe[1]);
  while (outPipe[0] >= 0 || errPipe[0] >= 0 || inPipe[1] >= 0) {
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        detail::closeFd(i == 0 ? outPipe[0] : errPipe[0]);
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const std::string& data = *options.stdinData;
      const ssize_t n = ::write(inPipe[1], data.data() + written, data.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == data.size()) {
        detail::closeFd(inPipe[1]);
      }
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);

  detail::waitFor(pid, result);
  return result;
}

// A child whose log (standard error) is read while it runs, so that a test can act on a line:
// send it a signal, or open the FIFO it waits on. Its standard input and output are /dev/null,
// and it leaves no core file when a signal ends it. Destroying it before finish() kills it.
class LiveRun {
 public:
  explicit LiveRun(const std::vector<std::string>& args) {
    int errPipe[2] = {-1, -1};
    detail::makePipe(errPipe);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = detail::spawn(args, {devNull, devNull, errPipe[1]}, [] {
      const rlimit noCore{0, 0};  // a run ended by SIGQUIT or SIGSEGV leaves no core here
      ::setrlimit(RLIMIT_CORE, &noCore);
    });
    ::close(devNull);
    ::close(errPipe[1]);
    err_ = errPipe[0];
  }
  ~LiveRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    detail::closeFd(err_);
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Reads the log until a line starts with `message` (after its date); false when the log
  // ends, or nothing comes for `quietMs`, first.
  bool waitForLine(const std::string& message, int quietMs = 30000) {
    while (true) {
      for (const std::string& m : LogMessages(result_.err)) {
        if (m.starts_with(message) && result_.err.ends_with('\n')) return true;
      }
      if (!readSome(quietMs)) return false;
    }
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads the rest of the log and waits for the end.
  ProcessResult finish() {
    while (readSome(60000)) {
    }
    detail::waitFor(pid_, result_);
    pid_ = -1;
    return result_;
  }

 private:
  bool readSome(int timeoutMs) {
    if (err_ < 0) return false;
    pollfd fd{err_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(err_, buffer, sizeof buffer);
    if (n <= 0) {
      detail::closeFd(err_);
      return false;
    }
    result_.err.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  ProcessResult result_;
};

}  // namespace kestrune::test
