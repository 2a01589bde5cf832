// The real binary against outputs that fail, streams that end early or start late, signals in
// the middle of a write, and outputs that name an input. Every run ends with its status and one
// last log line, and on disk stands either the earlier IR byte for byte or the new one whole:
// never part of a file, never a temporary file left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"
#include "tests/support/written_wav.h"

namespace {

using ::kestrune::test::Bytes;
using ::kestrune::test::LogMessages;
using ::kestrune::test::NamesIn;
using ::kestrune::test::ParseWrittenWav;
using ::kestrune::test::ProcessOptions;
using ::kestrune::test::ProcessResult;
using ::kestrune::test::ReadFileBytes;
using ::kestrune::test::RunProcess;
using ::kestrune::test::Samples16;
using ::kestrune::test::SimpleWav;
using ::kestrune::test::TempDir;
using ::kestrune::test::WriteFileBytes;

constexpr const char* success = "Impulse response generated successfully!";
const std::string exampleSweep = KESTRUNE_SOURCE_DIR "/examples/sweep.wav";
const std::string exampleRecorded = KESTRUNE_SOURCE_DIR "/examples/recorded.wav";

// An IR of an earlier measurement, which a failed run must leave as it is.
const Bytes earlierIR = SimpleWav(Samples16({100, -100, 50}));
const Bytes earlierCompanion = SimpleWav(Samples16({90, -90}));

// `text` with each "@" replaced by `dir`.
std::string withDir(std::string text, const std::string& dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) {
    text.replace(at, 1, dir);
  }
  return text;
}

// What a directory holds: each name with its bytes ("<directory>" for a directory, the link
// text for a link).
std::map<std::string, Bytes> contents(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const std::string& name : NamesIn(dir)) {
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    if (std::filesystem::is_symlink(path)) {
      const std::string target = std::filesystem::read_symlink(path).string();
      files[name] = Bytes(target.begin(), target.end());
    } else if (std::filesystem::is_directory(path)) {
      files[name] = Bytes{'<', 'd', 'i', 'r', '>'};
    } else {
      files[name] = ReadFileBytes(path.string());
    }
  }
  return files;
}

// Whether `b` is one whole file as the writer makes it, with samples.
bool isWholeIR(const Bytes& b) {
  const auto w = ParseWrittenWav(b);
  return w.has_value() && !w->samples.empty();
}

// A tmpfs of `size` mounted on a new directory, for a disk that really fills; unmounted and
// removed with the object. Needs the right to mount, which only root usually has.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directory(path_);
    const std::string data = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, data.c_str()) == 0;
    if (!mounted_) reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string reason_;
};

// The arguments that run the tool with a fault of the shim preloaded.
std::vector<std::string> withFault(const std::string& fault) {
  return {"/usr/bin/env", "LD_PRELOAD=" KESTRUNE_IO_FAULTS, "KESTRUNE_IO_FAULT=" + fault,
          KESTRUNE_BINARY};
}

// Why the shim cannot be preloaded here, or empty.
std::string shimUnavailable() {
#ifdef KESTRUNE_SANITIZED
  return "the sanitizer runtime must come first in the library list, so no shim is preloaded";
#else
  return std::filesystem::exists("/usr/bin/env") ? "" : "needs /usr/bin/env";
#endif
}

// A child whose log is read while it runs, so that a test can act on a line.
class LiveRun {
 public:
  explicit LiveRun(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(errPipe[1], 2) < 0) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(devNull);
    ::close(errPipe[1]);
    err_ = errPipe[0];
  }
  ~LiveRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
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
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(wstatus)) result_.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result_.termSignal = WTERMSIG(wstatus);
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
      ::close(err_);
      err_ = -1;
      return false;
    }
    result_.err.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  ProcessResult result_;
};

class OutputSafetyTest : public ::testing::Test {
 protected:
  std::vector<std::string> capture(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"--sweep", exampleSweep, "--recorded", exampleRecorded};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir dir_;
};

// What a row leaves in its directory.
enum class OnDisk {
  unchanged,  // exactly what was there before the run
  newIR,      // the same names, the IR (and companion) replaced by whole new files
};

TEST_F(OutputSafetyTest, EachFailureEndsWithItsLineAndLeavesTheEarlierIROrTheNewOneWhole) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the inputs; "@" stands for the row's directory
    std::string want;               // the last log message; empty: no log line at all
    int status;
    OnDisk onDisk;
    const char* disk;   // the size of a tmpfs to write to, or none
    std::string fault;  // a fault of the preloaded shim, or none
    std::function<void()> beforeExec;
    bool withEarlierCompanion;
    bool inputsInDir;  // the recording, a link to it and a sweep beside the output
  };
  const auto brokenPipeOn = [](int fd) -> std::function<void()> {
    return [fd] {
      int p[2];
      if (::pipe(p) != 0) ::_exit(125);
      ::close(p[0]);
      ::dup2(p[1], fd);
      ::close(p[1]);
      ::alarm(60);  // a write that blocked for ever instead ends the child with SIGALRM
    };
  };
  const std::function<void()> none;
  const std::function<void()> fileSizeLimit = [] {
    const rlimit r{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &r);
  };
  const std::function<void()> fullStdout = [] {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 1) < 0) ::_exit(125);
  };
  const std::function<void()> closedStderr = [] { ::close(2); };
  const std::vector<std::string> toIR = {"--output", "@/ir.wav"};
  const std::vector<std::string> toIRWithCompanion = {"--output", "@/ir.wav", "--mpt"};
  const Row rows[] = {
      {"a file-size limit", toIR, "failed to write audio data: write @/ir.wav: file too large", 1,
       OnDisk::unchanged, nullptr, "", fileSizeLimit, false, false},
      {"a full disk", toIR, "failed to write audio data: write @/ir.wav: no space left on device",
       1, OnDisk::unchanged, "128k", "", none, false, false},
      {"a disk that fills with the companion", toIRWithCompanion,
       "failed to write audio data: write @/ir_mpt.wav: no space left on device", 1,
       OnDisk::unchanged, "320k", "", none, true, false},
      {"a failing fsync", toIR, "failed to write audio data: fsync @/ir.wav: input/output error", 1,
       OnDisk::unchanged, nullptr, "fsync-fails", none, false, false},
      {"a pipe whose reader has gone",
       {"--output", "/dev/stdout"},
       "failed to write audio data: write /dev/stdout: broken pipe",
       1,
       OnDisk::unchanged,
       nullptr,
       "",
       brokenPipeOn(1),
       false,
       false},
      {"a companion beside a stream",
       {"--output", "/dev/stdout", "--mpt"},
       "cannot write a companion next to /dev/stdout: not a regular file",
       1,
       OnDisk::unchanged,
       nullptr,
       "",
       none,
       false,
       false},
      {"the output is the recording",
       {"--output", "@/recorded.wav"},
       "output file @/recorded.wav is the input file @/recorded.wav",
       1,
       OnDisk::unchanged,
       nullptr,
       "",
       none,
       false,
       true},
      {"the output is a link to the recording",
       {"--output", "@/link.wav"},
       "output file @/link.wav is the input file @/recorded.wav",
       1,
       OnDisk::unchanged,
       nullptr,
       "",
       none,
       false,
       true},
      {"the companion is the sweep",
       {"--output", "@/sweep.wav", "--mpt"},
       "output file @/sweep_mpt.wav is the input file @/sweep_mpt.wav",
       1,
       OnDisk::unchanged,
       nullptr,
       "",
       none,
       false,
       true},
      {"a closed stderr", toIRWithCompanion, "", 0, OnDisk::newIR, nullptr, "", closedStderr, true,
       false},
      {"a stderr whose reader has gone", toIR, "", 0, OnDisk::newIR, nullptr, "", brokenPipeOn(2),
       false, false},
      {"a help screen that cannot be written",
       {"--help"},
       "",
       1,
       OnDisk::unchanged,
       nullptr,
       "",
       fullStdout,
       false,
       false},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir rowDir;
    std::string at = rowDir.path().string();
    std::optional<SmallDisk> disk;
    if (row.disk != nullptr) {
      disk.emplace(rowDir.file("disk"), row.disk);
      if (!disk->mounted()) {
        std::cout << "row not run, " << row.name << ": " << disk->reason() << "\n";
        continue;
      }
      at = rowDir.file("disk");
    }
    if (!row.fault.empty() && !shimUnavailable().empty()) {
      std::cout << "row not run, " << row.name << ": " << shimUnavailable() << "\n";
      continue;
    }
    WriteFileBytes(at + "/ir.wav", earlierIR);
    if (row.withEarlierCompanion) WriteFileBytes(at + "/ir_mpt.wav", earlierCompanion);
    std::vector<std::string> args =
        row.fault.empty() ? std::vector<std::string>{KESTRUNE_BINARY} : withFault(row.fault);
    std::vector<std::string> more;
    for (const std::string& a : row.args) more.push_back(withDir(a, at));
    if (row.inputsInDir) {
      std::filesystem::copy_file(exampleRecorded, at + "/recorded.wav");
      std::filesystem::copy_file(exampleSweep, at + "/sweep_mpt.wav");
      std::filesystem::create_symlink("recorded.wav", at + "/link.wav");
      args.insert(args.end(),
                  {"--sweep", at + "/sweep_mpt.wav", "--recorded", at + "/recorded.wav"});
      args.insert(args.end(), more.begin(), more.end());
    } else if (row.args.front() == "--help") {
      args.insert(args.end(), more.begin(), more.end());
    } else {
      const auto withInputs = capture(more);
      args.insert(args.end(), withInputs.begin(), withInputs.end());
    }
    const auto before = contents(at);

    ProcessOptions options;
    options.beforeExec = row.beforeExec;
    const ProcessResult r = RunProcess(args, options);

    EXPECT_EQ(r.termSignal, 0) << r.err;
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> m = LogMessages(r.err);
    if (row.want.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(m.back(), withDir(row.want, at));
      // A refused output is refused before anything is read: its line is the only one.
      if (row.onDisk == OnDisk::unchanged && row.args.size() > 1 &&
          (row.want.starts_with("output file") || row.want.starts_with("cannot write"))) {
        EXPECT_EQ(m.size(), 1u) << r.err;
      }
    }
    const auto after = contents(at);
    if (row.onDisk == OnDisk::unchanged) {
      EXPECT_EQ(after, before) << "the earlier files stand as they were, nothing beside them";
    } else {
      ASSERT_EQ(after.size(), before.size()) << "no temporary file is left";
      for (const auto& [name, bytes] : after) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(before.contains(name));
        EXPECT_NE(bytes, before.at(name));
        EXPECT_TRUE(isWholeIR(bytes));
      }
    }
  }
}

TEST_F(OutputSafetyTest, ASignalDuringTheWriteLeavesTheEarlierIROrTheNewOneWhole) {
  struct Row {
    const char* name;
    std::string fault;  // a fault of the preloaded shim, or none
    std::vector<std::string> more;
    std::string signalAfter;  // the log line the signal follows
    bool mustKeepEarlier;     // the signal surely came before the rename
  };
  const Row rows[] = {
      {"SIGTERM in the middle of the samples", "write-stalls", {}, "Writing IR to: ", true},
      {"SIGTERM while the companion is written",
       "second-write-stalls",
       {"--mpt"},
       "Writing MPT IR to: ",
       true},
      {"SIGINT after the IR's line", "", {}, "Writing IR to: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.fault.empty() && !shimUnavailable().empty()) {
      std::cout << "row not run, " << row.name << ": " << shimUnavailable() << "\n";
      continue;
    }
    const TempDir rowDir;
    const std::string output = rowDir.file("ir.wav");
    WriteFileBytes(output, earlierIR);
    WriteFileBytes(rowDir.file("ir_mpt.wav"), earlierCompanion);
    const auto before = contents(rowDir.path().string());

    std::vector<std::string> args =
        row.fault.empty() ? std::vector<std::string>{KESTRUNE_BINARY} : withFault(row.fault);
    std::vector<std::string> more = {"--output", output};
    more.insert(more.end(), row.more.begin(), row.more.end());
    const auto withInputs = capture(more);
    args.insert(args.end(), withInputs.begin(), withInputs.end());
    const int sig = row.fault.empty() ? SIGINT : SIGTERM;

    LiveRun run(args);
    ASSERT_TRUE(run.waitForLine(row.signalAfter));
    run.signal(sig);
    const ProcessResult r = run.finish();

    const auto after = contents(rowDir.path().string());
    if (r.termSignal == sig || row.mustKeepEarlier) {
      EXPECT_EQ(r.termSignal, sig) << r.err;
      EXPECT_NE(LogMessages(r.err).back(), success);
      // Not written over: the earlier pair stands (an IR is renamed only after its companion).
      if (row.mustKeepEarlier || after.at("ir.wav") == earlierIR) {
        EXPECT_EQ(after, before) << "the earlier files as they were, no temporary file";
        continue;
      }
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(LogMessages(r.err).back(), success);
    }
    // The signal came too late to stop the rename: the new IR stands whole.
    ASSERT_EQ(after.size(), before.size()) << "no temporary file is left";
    EXPECT_TRUE(isWholeIR(after.at("ir.wav")));
  }
}

TEST_F(OutputSafetyTest, AFifoWaitsForItsReaderAndAnAppendedStdoutKeepsWhatWasThere) {
  if (::mkfifo(dir_.file("fifo").c_str(), 0600) != 0) GTEST_SKIP() << "cannot make a FIFO here";
  // A short IR, so that it would fit a pipe's buffer whole.
  LiveRun run({KESTRUNE_BINARY, "--sweep", exampleSweep, "--recorded", exampleRecorded, "--output",
               dir_.file("fifo"), "--length-ms", "10"});
  ASSERT_TRUE(run.waitForLine("Writing IR to: "));
  // A tool that does not wait for the reader reports success at once, into nowhere.
  ASSERT_FALSE(run.waitForLine(success, 300)) << "success reported before any reader came";
  // The reader comes only now. It opens without waiting and then waits for the first bytes;
  // a tool that had not waited for it has already gone, and nothing ever comes.
  const int reader = ::open(dir_.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  pollfd fd{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 20000), 1) << "no writer came to the FIFO";
  ::fcntl(reader, F_SETFL, 0);
  Bytes got;
  unsigned char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(reader, buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
  ::close(reader);
  const ProcessResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LogMessages(r.err).back(), success);
  EXPECT_TRUE(isWholeIR(got));
  EXPECT_EQ(got.size(), 44u + 960u * 3u);

  // ">>": the IR goes after what the file held.
  const std::string log = dir_.file("appended");
  WriteFileBytes(log, Bytes{'l', 'o', 'g', '\n'});
  ProcessOptions options;
  options.beforeExec = [&log] {
    const int file = ::open(log.c_str(), O_WRONLY | O_APPEND);
    if (file < 0 || ::dup2(file, 1) < 0) ::_exit(125);
  };
  const ProcessResult appended =
      RunProcess({KESTRUNE_BINARY, "--sweep", exampleSweep, "--recorded", exampleRecorded,
                  "--output", "/dev/stdout", "--length-ms", "10"},
                 options);
  EXPECT_EQ(appended.status, 0) << appended.err;
  const Bytes all = ReadFileBytes(log);
  ASSERT_GT(all.size(), 4u);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 4), (Bytes{'l', 'o', 'g', '\n'}));
  EXPECT_EQ(Bytes(all.begin() + 4, all.end()), got);
}

TEST_F(OutputSafetyTest, AnUnwritableDirectoryWithAWritableTargetIsWrittenInPlace) {
  // Root writes any directory, so the run gives up root for an unprivileged user first.
  const bool root = ::geteuid() == 0;
  const std::string locked = dir_.file("locked");
  std::filesystem::create_directory(locked);
  const std::string output = locked + "/ir.wav";
  WriteFileBytes(output, earlierIR);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(output.c_str(), 0666);
  ::chmod(locked.c_str(), 0555);
  ProcessOptions options;
  if (root) {
    options.beforeExec = [] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    };
  }
  const ProcessResult r = RunProcess(
      {KESTRUNE_BINARY, "--sweep", exampleSweep, "--recorded", exampleRecorded, "--output", output},
      options);
  ::chmod(locked.c_str(), 0755);
  if (r.status == 125 || r.err.find("permission denied") != std::string::npos) {
    GTEST_SKIP() << "an unprivileged user cannot reach the binary or the examples here: " << r.err;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LogMessages(r.err).back(), success);
  const auto after = contents(locked);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(isWholeIR(after.at("ir.wav")));
}

}  // namespace
