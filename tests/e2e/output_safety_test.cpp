// The real binary against outputs that fail, streams that end early or start late, signals in
// the middle of a write, and outputs that name an input. Every run ends with its status and one
// last log line, and on disk stands either the earlier IR byte for byte or the new one whole:
// never part of a file, never a temporary file left behind.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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
using ::kestrune::test::LiveRun;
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
using ::kestrune::test::WithPath;
using ::kestrune::test::WriteFileBytes;

constexpr const char* success = "Impulse response generated successfully!";
const std::string exampleSweep = KESTRUNE_SOURCE_DIR "/examples/sweep.wav";
const std::string exampleRecorded = KESTRUNE_SOURCE_DIR "/examples/recorded.wav";

// An IR of an earlier measurement, which a failed run must leave as it is.
const Bytes earlierIR = SimpleWav(Samples16({100, -100, 50}));
const Bytes earlierCompanion = SimpleWav(Samples16({90, -90}));
const Bytes directoryMark = {'<', 'd', 'i', 'r', '>'};
// The temporary name of ir.wav drawn from random bits that are all zero.
constexpr const char* takenName = ".ir.wav.aaaaaaaaaaaa";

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
  unchanged,         // exactly what was there before the run
  newIR,             // the same names, every file among them an IR replaced by a whole new one
  earlierOrNewPair,  // the earlier IR and companion as they were, or both new and whole
};

// Where a row's inputs come from.
enum class Inputs {
  examples,  // the example sweep and recording
  inDir,     // copies beside the output: recorded.wav, sweep_mpt.wav and link.wav to the first
  none,      // the row's arguments say it all
};

// Steps undone when a row ends, however it ends.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Prepares a row's directory beyond the earlier files; returns why the row cannot run here,
// or nothing.
using Arrange = std::function<std::string(const std::string& at, Cleanups& later)>;

// A path of exactly `total` bytes under `at`, through directories of 200-byte names.
std::string longPath(const std::string& at, size_t total) {
  std::string path = at;
  while (total - path.size() > 1 + 200 + 1 + 20) path += "/" + std::string(200, 'd');
  path += "/";
  path += std::string(total - path.size() - 4, 'n') + ".wav";
  return path;
}

// `text` with "@long" replaced by a 4090-byte path under `dir` and each "@" by `dir`.
std::string atDir(const std::string& text, const std::string& dir) {
  if (text == "@long") return longPath(dir, 4090);
  return WithPath(text, dir);
}

// Runs the child as `uid`, with `gid` and the supplementary `groups`.
std::function<void()> asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  return [uid, gid, groups] {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(125);
    }
  };
}

// Whether a child that `becomeUser` turns into another user can still run the binary and read
// the examples: not where the tree lies under a home only its owner may enter (as /root).
bool reachableAs(const std::function<void()>& becomeUser) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    becomeUser();
    const bool reachable = ::access(KESTRUNE_BINARY, X_OK) == 0 &&
                           ::access(exampleSweep.c_str(), R_OK) == 0 &&
                           ::access(exampleRecorded.c_str(), R_OK) == 0;
    ::_exit(reachable ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string needsRoot(const char* what) {
  return ::geteuid() == 0 ? "" : std::string("needs root to ") + what;
}

// Sets the kernel's protection of links in sticky directories for the row, under a lock on the
// setting that keeps other test programs from setting it at the same time, and puts the old
// value back.
Arrange withLinkProtection(char value, Arrange then) {
  return [value, then](const std::string& at, Cleanups& later) -> std::string {
    if (auto why = needsRoot("set fs.protected_symlinks"); !why.empty()) return why;
    const int fd = ::open("/proc/sys/fs/protected_symlinks", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open fs.protected_symlinks: ") + std::strerror(errno);
    later.add([fd] { ::close(fd); });
    if (::flock(fd, LOCK_EX) != 0) return "cannot lock fs.protected_symlinks";
    char old = 0;
    if (::pread(fd, &old, 1, 0) != 1 || ::pwrite(fd, &value, 1, 0) != 1) {
      return std::string("cannot set fs.protected_symlinks: ") + std::strerror(errno);
    }
    later.add([fd, old] { [[maybe_unused]] const ssize_t n = ::pwrite(fd, &old, 1, 0); });
    return then(at, later);
  };
}

// A directory everyone may write, sticky (as /tmp), holding ir.wav: a link that uid 65534
// planted to `target`, which is `secret.wav` (a root file of mode 0600) or names nothing.
Arrange plantedLink(const std::string& target) {
  return [target](const std::string& at, Cleanups&) -> std::string {
    if (auto why = needsRoot("give a link to another user"); !why.empty()) return why;
    const std::string shared = at + "/shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    WriteFileBytes(at + "/secret.wav", earlierIR);
    ::chmod((at + "/secret.wav").c_str(), 0600);
    std::filesystem::create_symlink(target, shared + "/ir.wav");
    if (::lchown((shared + "/ir.wav").c_str(), 65534, 65534) != 0) return "lchown failed";
    return "";
  };
}

// A sticky directory everyone may write (as /tmp), made as root.
std::string sharedDirectory(const std::string& at) {
  const std::string shared = at + "/shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  return shared;
}

// The runner's own link shared/cur.wav to shared/planted.wav, a link that uid 65534 planted to
// secret.wav (a root file of mode 0600): the planted link is one hop further.
std::string plantedOneHopFurther(const std::string& at, Cleanups&) {
  if (auto why = needsRoot("give a link to another user"); !why.empty()) return why;
  const std::string shared = sharedDirectory(at);
  WriteFileBytes(at + "/secret.wav", earlierIR);
  ::chmod((at + "/secret.wav").c_str(), 0600);
  std::filesystem::create_symlink("../secret.wav", shared + "/planted.wav");
  if (::lchown((shared + "/planted.wav").c_str(), 65534, 65534) != 0) return "lchown failed";
  std::filesystem::create_symlink("planted.wav", shared + "/cur.wav");
  return "";
}

// shared/outdir, a link that uid 65534 planted to victim/, a root directory holding ir.wav.
std::string plantedDirectory(const std::string& at, Cleanups&) {
  if (auto why = needsRoot("give a link to another user"); !why.empty()) return why;
  const std::string shared = sharedDirectory(at);
  std::filesystem::create_directory(at + "/victim");
  WriteFileBytes(at + "/victim/ir.wav", earlierIR);
  std::filesystem::create_symlink("../victim", shared + "/outdir");
  if (::lchown((shared + "/outdir").c_str(), 65534, 65534) != 0) return "lchown failed";
  return "";
}

// Links `from` to `to` in the row's directory.
Arrange linked(std::vector<std::pair<std::string, std::string>> links) {
  return [links](const std::string& at, Cleanups&) -> std::string {
    for (const auto& [from, to] : links) std::filesystem::create_symlink(to, at + "/" + from);
    return "";
  };
}

// `at/locked`, which the run's user (65534) may not write, holding ir.wav, which it may.
std::string lockedDirectory(const std::string& at, Cleanups&) {
  if (auto why = needsRoot("run as another user"); !why.empty()) return why;
  ::chmod(at.c_str(), 0755);
  ::chmod((at + "/locked/ir.wav").c_str(), 0666);
  ::chmod((at + "/locked").c_str(), 0555);
  return "";
}

// One row of the table: a run, what it must end with, and what it must leave.
struct SafetyRow {
  const char* name = {};
  std::vector<std::string> args = {};  // after the inputs; "@" stands for the row's directory
  std::string want = {};               // the last log message; empty: no log line at all
  bool wantIsPrefix = false;           // the last message only starts with `want`
  int status = 1;
  int endSignal = 0;  // the signal that ends the run, in place of a status
  OnDisk onDisk = OnDisk::unchanged;
  const char* disk = nullptr;                   // the size of a tmpfs to write to, or none
  std::string fault = {};                       // a fault of the preloaded shim, or none
  std::vector<std::string> faultSettings = {};  // more of the shim's variables, "@" for the dir
  std::function<void()> beforeExec = {};
  const char* earlierIRAt = "@/ir.wav";  // where the earlier IR stands, or nowhere
  bool withEarlierCompanion = false;     // the earlier companion beside it
  Inputs inputs = Inputs::examples;
  Arrange arrange = {};                        // more to set up, after the earlier files
  std::vector<std::string> changedByRun = {};  // names the comparison leaves out
  std::function<void(const std::string& at, const std::vector<std::string>& log)> check = {};
  int rounds = 1;
};

// What a directory holds, all the way down: each path below it with its bytes.
void addContents(const std::filesystem::path& dir, const std::string& prefix,
                 std::map<std::string, Bytes>& files) {
  for (const std::string& name : NamesIn(dir)) {
    const std::filesystem::path path = dir / name;
    const std::string key = prefix + name;
    if (std::filesystem::is_symlink(path)) {
      const std::string target = std::filesystem::read_symlink(path).string();
      files[key] = Bytes(target.begin(), target.end());
    } else if (std::filesystem::is_directory(path)) {
      files[key] = directoryMark;
      addContents(path, key + "/", files);
    } else {
      files[key] = ReadFileBytes(path.string());
    }
  }
}

std::map<std::string, Bytes> allContents(const std::string& dir) {
  std::map<std::string, Bytes> files;
  addContents(dir, "", files);
  return files;
}

// The arguments of a row's run, its inputs set up where the row says.
std::vector<std::string> rowArguments(const SafetyRow& row, const std::string& at) {
  std::vector<std::string> args;
  if (row.fault.empty()) {
    args = {KESTRUNE_BINARY};
  } else {
    args = {"/usr/bin/env", "LD_PRELOAD=" KESTRUNE_IO_FAULTS, "KESTRUNE_IO_FAULT=" + row.fault};
    for (const std::string& s : row.faultSettings) args.push_back(WithPath(s, at));
    args.push_back(KESTRUNE_BINARY);
  }
  if (row.inputs == Inputs::examples) {
    args.insert(args.end(), {"--sweep", exampleSweep, "--recorded", exampleRecorded});
  } else if (row.inputs == Inputs::inDir) {
    std::filesystem::copy_file(exampleRecorded, at + "/recorded.wav");
    std::filesystem::copy_file(exampleSweep, at + "/sweep_mpt.wav");
    std::filesystem::create_symlink("recorded.wav", at + "/link.wav");
    args.insert(args.end(), {"--sweep", at + "/sweep_mpt.wav", "--recorded", at + "/recorded.wav"});
  }
  for (const std::string& a : row.args) args.push_back(atDir(a, at));
  return args;
}

// Compares what the run left with what stood before, as the row says it must be.
void checkOnDisk(const SafetyRow& row, std::map<std::string, Bytes> before,
                 std::map<std::string, Bytes> after) {
  for (const std::string& name : row.changedByRun) {
    before.erase(name);
    after.erase(name);
  }
  if (row.onDisk == OnDisk::unchanged ||
      (row.onDisk == OnDisk::earlierOrNewPair && after == before)) {
    EXPECT_EQ(after, before) << "the earlier files stand as they were, nothing beside them";
    return;
  }
  ASSERT_EQ(after.size(), before.size()) << "no temporary file is left";
  for (const auto& [name, bytes] : after) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(before.contains(name));
    if (bytes == directoryMark) continue;
    EXPECT_NE(bytes, before.at(name)) << "never the earlier file beside a new one";
    EXPECT_TRUE(isWholeIR(bytes));
  }
}

// Runs one row in a directory of its own; false when it cannot run here (it says why).
bool runRow(const SafetyRow& row) {
  const TempDir rowDir;
  std::optional<SmallDisk> disk;
  Cleanups later;  // undone before the directory is removed
  std::string at = rowDir.path().string();
  const auto notRun = [&row](const std::string& why) {
    std::cout << "row not run, " << row.name << ": " << why << "\n";
    return false;
  };
  if (row.disk != nullptr) {
    disk.emplace(rowDir.file("disk"), row.disk);
    if (!disk->mounted()) return notRun(disk->reason());
    at = rowDir.file("disk");
    ::chmod(rowDir.path().c_str(), 0755);  // as the disk's own root, for a row's other user
  }
  if (!row.fault.empty() && !shimUnavailable().empty()) return notRun(shimUnavailable());
  if (row.beforeExec && !reachableAs(row.beforeExec)) {
    return notRun("the row's other user cannot run the binary or read the examples here");
  }
  if (row.earlierIRAt != nullptr) {
    const std::string ir = atDir(row.earlierIRAt, at);
    std::filesystem::create_directories(std::filesystem::path(ir).parent_path());
    WriteFileBytes(ir, earlierIR);
    if (row.withEarlierCompanion) {
      WriteFileBytes(ir.substr(0, ir.size() - 4) + "_mpt.wav", earlierCompanion);
    }
  }
  const std::vector<std::string> args = rowArguments(row, at);
  if (row.arrange) {
    if (const std::string why = row.arrange(at, later); !why.empty()) return notRun(why);
  }
  const auto before = allContents(at);

  ProcessOptions options;
  options.beforeExec = row.beforeExec;
  const ProcessResult r = RunProcess(args, options);

  EXPECT_EQ(r.termSignal, row.endSignal) << r.err;
  if (row.endSignal == 0) {
    EXPECT_EQ(r.status, row.status) << r.err;
  }
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> m = LogMessages(r.err);
  if (row.want.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_FALSE(m.empty());
    if (m.empty()) return true;
    const std::string want = WithPath(row.want, at);
    if (row.wantIsPrefix) {
      EXPECT_TRUE(m.back().starts_with(want)) << r.err;
    } else {
      EXPECT_EQ(m.back(), want) << r.err;
    }
    // A refused output is refused before anything is read: its line is the only one.
    if (row.want.starts_with("output file") || row.want.starts_with("cannot write")) {
      EXPECT_EQ(m.size(), 1u) << r.err;
    }
  }
  if (row.status != 0 || row.endSignal != 0) {
    for (const std::string& line : m) EXPECT_EQ(line.find("successfully"), std::string::npos);
  }
  checkOnDisk(row, before, allContents(at));
  if (row.check) row.check(at, m);
  return true;
}

TEST_F(OutputSafetyTest, EachFailureEndsWithItsLineAndLeavesTheEarlierIROrTheNewOneWhole) {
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
  const std::function<void()> fileSizeLimit = [] {
    const rlimit r{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &r);
  };
  const std::function<void()> fullStdout = [] {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 1) < 0) ::_exit(125);
  };
  const std::function<void()> closedStdout = [] { ::close(1); };
  const std::function<void()> closedStderr = [] { ::close(2); };
  // An RF64 recording on standard input whose sizes say "to the end", 8-bit samples without
  // end after it. The run may take 2 GiB of address space, and a minute: the machine stays
  // safe and a run that never ends still ends.
  const Bytes endlessHeader =
      ::kestrune::test::Rf64(0).fmt(::kestrune::test::Fmt().Bits(8)).data({}, 0xFFFFFFFF).bytes();
  const std::function<void()> endlessStdin =
      ::kestrune::test::EndlessStdin(endlessHeader, rlim_t{2} << 30);

  const auto samplesInLastLine = [](const std::string&, const std::vector<std::string>& log) {
    EXPECT_GT(std::stoll(log.back().substr(log.back().rfind("process ") + 8)), 0) << log.back();
  };
  const auto bindMountedIR = [](const std::string& at, Cleanups& later) -> std::string {
    if (auto why = needsRoot("bind-mount a file"); !why.empty()) return why;
    WriteFileBytes(at + "/other.wav", earlierIR);
    if (::mount((at + "/other.wav").c_str(), (at + "/ir.wav").c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      return std::string("cannot bind-mount a file: ") + std::strerror(errno);
    }
    later.add([at] { ::umount2((at + "/ir.wav").c_str(), MNT_DETACH); });
    return "";
  };
  // ir.wav of alice (60001) and the group audio (60002), 0660, in a directory all may write;
  // bob (60003, of group audio) runs.
  const Arrange groupShared = [](const std::string& at, Cleanups&) -> std::string {
    if (auto why = needsRoot("run as another user"); !why.empty()) return why;
    ::chmod(at.c_str(), 0777);
    if (::chown((at + "/ir.wav").c_str(), 60001, 60002) != 0) return "chown failed";
    ::chmod((at + "/ir.wav").c_str(), 0660);
    return "";
  };
  // A directory like /tmp holding alice's (60001) IR, which bob (60003) may write but not
  // replace, and bob's own companion.
  const Arrange stickyWithOthersIR = [](const std::string& at, Cleanups&) -> std::string {
    if (auto why = needsRoot("run as another user"); !why.empty()) return why;
    ::chmod(at.c_str(), 01777);
    if (::chown((at + "/ir.wav").c_str(), 60001, 60001) != 0 ||
        ::chown((at + "/ir_mpt.wav").c_str(), 60003, 60003) != 0) {
      return "chown failed";
    }
    ::chmod((at + "/ir.wav").c_str(), 0666);
    return "";
  };
  const auto keptGroup = [](const std::string& at, const std::vector<std::string>&) {
    struct stat s {};
    ASSERT_EQ(::stat((at + "/ir.wav").c_str(), &s), 0);
    EXPECT_EQ(s.st_uid, 60003u) << "the owner cannot be given away by bob";
    EXPECT_EQ(s.st_gid, 60002u) << "the group is kept";
    EXPECT_EQ(s.st_mode & 07777u, 0660u);
  };
  // The run got as far as writing `label` to `path` ("@" for the row's directory): the output
  // fails at the write, after every input was read.
  const auto failsWriting = [](std::string label, std::string path) {
    return [label, path](const std::string& at, const std::vector<std::string>& log) {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[log.size() - 2],
                "Writing " + label + " to: " + WithPath(path, at) + " (96000Hz, 24-bit WAV)");
    };
  };
  const auto directoryAt = [](std::string name) -> Arrange {
    return [name](const std::string& at, Cleanups&) -> std::string {
      std::filesystem::create_directory(at + "/" + name);
      return "";
    };
  };
  const std::vector<std::string> toIR = {"--output", "@/ir.wav"};
  const std::vector<std::string> toIRWithCompanion = {"--output", "@/ir.wav", "--mpt"};
  const std::vector<std::string> toShared = {"--output", "@/shared/ir.wav"};
  const std::string plantedRefused =
      "failed to create file @/shared/ir.wav: open @/shared/ir.wav: permission denied";
  const SafetyRow rows[] = {
      {.name = "a file-size limit",
       .args = toIR,
       .want = "failed to write audio data: write @/ir.wav: file too large",
       .beforeExec = fileSizeLimit},
      {.name = "a full disk",
       .args = toIR,
       .want = "failed to write audio data: write @/ir.wav: no space left on device",
       .disk = "128k"},
      {.name = "a full device",
       .args = {"--output", "/dev/full"},
       .want = "failed to write audio data: write /dev/full: no space left on device",
       .check = failsWriting("IR", "/dev/full")},
      {.name = "a missing directory",
       .args = {"--output", "@/no/such/dir/ir.wav"},
       .want = "failed to create file @/no/such/dir/ir.wav: open @/no/such/dir/ir.wav: no such "
               "file or directory",
       .check = failsWriting("IR", "@/no/such/dir/ir.wav")},
      {.name = "a directory in the way",
       .args = {"--output", "@/taken"},
       .want = "failed to create file @/taken: open @/taken: is a directory",
       .arrange = directoryAt("taken"),
       .check = failsWriting("IR", "@/taken")},
      {.name = "a directory in the companion's way",
       .args = toIRWithCompanion,
       .want = "failed to create file @/ir_mpt.wav: open @/ir_mpt.wav: is a directory",
       .earlierIRAt = nullptr,
       .arrange = directoryAt("ir_mpt.wav"),
       .check = failsWriting("MPT IR", "@/ir_mpt.wav")},
      {.name = "a disk that fills with the companion",
       .args = toIRWithCompanion,
       .want = "failed to write audio data: write @/ir_mpt.wav: no space left on device",
       .disk = "320k",
       .withEarlierCompanion = true},
      {.name = "a failing fsync",
       .args = toIR,
       .want = "failed to write audio data: fsync @/ir.wav: input/output error",
       .fault = "fsync-fails"},
      {.name = "a pipe whose reader has gone",
       .args = {"--output", "/dev/stdout"},
       .want = "failed to write audio data: write /dev/stdout: broken pipe",
       .beforeExec = brokenPipeOn(1)},
      {.name = "a companion beside a stream",
       .args = {"--output", "/dev/stdout", "--mpt"},
       .want = "cannot write a companion next to /dev/stdout: not a regular file"},
      {.name = "the output is the recording",
       .args = {"--output", "@/recorded.wav"},
       .want = "output file @/recorded.wav is the input file @/recorded.wav",
       .inputs = Inputs::inDir},
      {.name = "the output is a link to the recording",
       .args = {"--output", "@/link.wav"},
       .want = "output file @/link.wav is the input file @/recorded.wav",
       .inputs = Inputs::inDir},
      {.name = "the companion is the sweep",
       .args = {"--output", "@/sweep.wav", "--mpt"},
       .want = "output file @/sweep_mpt.wav is the input file @/sweep_mpt.wav",
       .inputs = Inputs::inDir},
      {.name = "a closed stderr",
       .args = toIRWithCompanion,
       .status = 0,
       .onDisk = OnDisk::newIR,
       .beforeExec = closedStderr,
       .withEarlierCompanion = true},
      {.name = "a stderr whose reader has gone",
       .args = toIR,
       .status = 0,
       .onDisk = OnDisk::newIR,
       .beforeExec = brokenPipeOn(2)},
      {.name = "a help screen that cannot be written",
       .args = {"--help"},
       .beforeExec = fullStdout,
       .inputs = Inputs::none},
      {.name = "a help screen for a closed stdout",
       .args = {"--help"},
       .beforeExec = closedStdout,
       .inputs = Inputs::none},
      {.name = "the IR for a closed stdout",
       .args = {"--output", "/dev/stdout"},
       .want = "failed to write audio data: write /dev/stdout: bad file descriptor",
       .beforeExec = closedStdout},
      {.name = "the IR for a closed stdout, spelled //dev/stdout",
       .args = {"--output", "//dev/stdout"},
       .want = "failed to write audio data: write //dev/stdout: bad file descriptor",
       .beforeExec = closedStdout},
      {.name = "the IR for a closed stdout, spelled /dev/./stdout",
       .args = {"--output", "/dev/./stdout"},
       .want = "failed to write audio data: write /dev/./stdout: bad file descriptor",
       .beforeExec = closedStdout},
      {.name = "the IR for a closed stdout, spelled /dev/fd/1",
       .args = {"--output", "/dev/fd/1"},
       .want = "failed to write audio data: write /dev/fd/1: bad file descriptor",
       .beforeExec = closedStdout},
      {.name = "the IR for a closed stdout, spelled /proc/self/fd/1",
       .args = {"--output", "/proc/self/fd/1"},
       .want = "failed to write audio data: write /proc/self/fd/1: bad file descriptor",
       .beforeExec = closedStdout},
      {.name = "the IR for a closed stdout, spelled /proc/thread-self/fd/1",
       .args = {"--output", "/proc/thread-self/fd/1"},
       .want = "failed to write audio data: write /proc/thread-self/fd/1: bad file descriptor",
       .beforeExec = closedStdout},
      // The log goes nowhere: the status alone tells.
      {.name = "the IR for a closed stderr, spelled /dev/stderr",
       .args = {"--output", "/dev/stderr"},
       .beforeExec = closedStderr},
      {.name = "the IR for a closed stderr, spelled /dev/fd/2",
       .args = {"--output", "/dev/fd/2"},
       .beforeExec = closedStderr},
      {.name = "an empty output path",
       .args = {"--output", ""},
       .want = "failed to create file : open : no such file or directory"},
      {.name = "a 4090-byte output path",
       .args = {"--output", "@long"},
       .want = success,
       .status = 0,
       .onDisk = OnDisk::newIR,
       .earlierIRAt = "@long"},
      {.name = "a link planted by another user in a sticky directory, link protection off",
       .args = toShared,
       .want = plantedRefused,
       .earlierIRAt = nullptr,
       .arrange = withLinkProtection('0', plantedLink("../secret.wav"))},
      {.name = "a link planted by another user in a sticky directory, link protection on",
       .args = toShared,
       .want = plantedRefused,
       .earlierIRAt = nullptr,
       .arrange = withLinkProtection('1', plantedLink("../secret.wav"))},
      {.name = "a planted link one hop behind the runner's own, link protection off",
       .args = {"--output", "@/shared/cur.wav"},
       .want = "failed to create file @/shared/cur.wav: open @/shared/cur.wav: permission denied",
       .earlierIRAt = nullptr,
       .arrange = withLinkProtection('0', plantedOneHopFurther)},
      {.name = "the output's directory a link planted by another user, link protection off",
       .args = {"--output", "@/shared/outdir/ir.wav"},
       .want = "failed to create file @/shared/outdir/ir.wav: open @/shared/outdir/ir.wav: "
               "permission denied",
       .earlierIRAt = nullptr,
       .arrange = withLinkProtection('0', plantedDirectory)},
      {.name = "the companion a link to the IR",
       .args = toIRWithCompanion,
       .want = "output file @/ir_mpt.wav is the output file @/ir.wav",
       .arrange = linked({{"ir_mpt.wav", "ir.wav"}})},
      {.name = "the IR a link to the companion",
       .args = toIRWithCompanion,
       .want = "output file @/ir_mpt.wav is the output file @/ir.wav",
       .earlierIRAt = "@/ir_mpt.wav",
       .arrange = linked({{"ir.wav", "ir_mpt.wav"}})},
      {.name = "the IR and the companion links to one file",
       .args = toIRWithCompanion,
       .want = "output file @/ir_mpt.wav is the output file @/ir.wav",
       .earlierIRAt = "@/take.wav",
       .arrange = linked({{"ir.wav", "take.wav"}, {"ir_mpt.wav", "take.wav"}})},
      {.name = "a link's file on a disk without room for the new one",
       .args = {"--output", "@/link.wav"},
       .want = "failed to write audio data: write @/link.wav: no space left on device",
       .disk = "128k",
       .arrange = linked({{"link.wav", "ir.wav"}})},
      {.name = "a dangling link planted by another user in a sticky directory",
       .args = toShared,
       .want = plantedRefused,
       .earlierIRAt = nullptr,
       .arrange = plantedLink("../nologin")},
      {.name = "a dangling link",
       .args = toIR,
       .want = "failed to create file @/ir.wav: open @/ir.wav: not writing through dangling "
               "symlink",
       .earlierIRAt = nullptr,
       .arrange = [](const std::string& at, Cleanups&) -> std::string {
         std::filesystem::create_symlink("missing/ir.wav", at + "/ir.wav");
         return "";
       }},
      {.name = "a link loop",
       .args = toIR,
       .want = "failed to create file @/ir.wav: open @/ir.wav: too many levels of symbolic links",
       .earlierIRAt = nullptr,
       .arrange = [](const std::string& at, Cleanups&) -> std::string {
         std::filesystem::create_symlink("ir.wav", at + "/ir.wav");
         return "";
       }},
      {.name = "a temporary name already taken",
       .args = toIR,
       .want = success,
       .status = 0,
       .onDisk = OnDisk::newIR,
       .fault = "first-random-zero",
       .arrange = [](const std::string& at, Cleanups&) -> std::string {
         WriteFileBytes(at + "/" + takenName, earlierCompanion);
         return "";
       },
       .changedByRun = {takenName},
       .check =
           [](const std::string& at, const std::vector<std::string>&) {
             EXPECT_EQ(ReadFileBytes(at + "/" + takenName), earlierCompanion)
                 << "a file that holds the name is left alone; another name is drawn";
           }},
      {.name = "a signal right after the companion's rename",
       .args = toIRWithCompanion,
       .want = "Writing MPT IR to: @/ir_mpt.wav (96000Hz, 24-bit WAV)",
       .endSignal = SIGINT,
       .onDisk = OnDisk::earlierOrNewPair,
       .fault = "companion-rename-raises",
       .withEarlierCompanion = true,
       .rounds = 20},
      {.name = "the IR's rename failing after the companion's",
       .args = toIRWithCompanion,
       .want = "failed to write audio data: rename @/ir.wav: device or resource busy",
       .fault = "ir-rename-fails",
       .withEarlierCompanion = true},
      {.name = "the IR a bind-mount target",
       .args = toIRWithCompanion,
       .want = "failed to write audio data: rename @/ir.wav: device or resource busy",
       .withEarlierCompanion = true,
       .arrange = bindMountedIR},
      {.name = "the IR another user's in a sticky directory",
       .args = toIRWithCompanion,
       .want = "failed to write audio data: rename @/ir.wav: operation not permitted",
       .beforeExec = asUser(60003, 60003, {}),
       .withEarlierCompanion = true,
       .arrange = stickyWithOthersIR},
      {.name = "in place, the companion cannot be created",
       .args = {"--output", "@/locked/ir.wav", "--mpt"},
       .want = "failed to create file @/locked/ir_mpt.wav: open @/locked/ir_mpt.wav: permission "
               "denied",
       .beforeExec = asUser(65534, 65534, {}),
       .earlierIRAt = "@/locked/ir.wav",
       .arrange = lockedDirectory},
      {.name = "in place, a disk without room for the new file",
       .args = {"--output", "@/locked/ir.wav"},
       .want = "failed to write audio data: write @/locked/ir.wav: no space left on device",
       .disk = "128k",
       .beforeExec = asUser(65534, 65534, {}),
       .earlierIRAt = "@/locked/ir.wav",
       .arrange = lockedDirectory},
      {.name = "in place, SIGTERM in the middle of the write",
       .args = {"--output", "@/locked/ir.wav"},
       .want = "Writing IR to: @/locked/ir.wav (96000Hz, 24-bit WAV)",
       .endSignal = SIGTERM,
       .onDisk = OnDisk::newIR,
       .fault = "write-raises",
       .beforeExec = asUser(65534, 65534, {}),
       .earlierIRAt = "@/locked/ir.wav",
       .arrange = lockedDirectory},
      {.name = "a member of the file's group",
       .args = toIR,
       .want = success,
       .status = 0,
       .onDisk = OnDisk::newIR,
       .beforeExec = asUser(60003, 60003, {60002}),
       .arrange = groupShared,
       .check = keptGroup},
      {.name = "a recording truncated while it is read",
       .args = toIR,
       .want = "failed to read file @/recorded.wav: read @/recorded.wav: file shrank while being "
               "read",
       .fault = "read-truncates",
       .faultSettings = {"KESTRUNE_IO_FAULT_PATH=@/recorded.wav", "KESTRUNE_IO_FAULT_AFTER=100000"},
       .inputs = Inputs::inDir,
       .changedByRun = {"recorded.wav"}},
      {.name = "an endless recording on a pipe",
       .args = {"--sweep", exampleSweep, "--recorded", "/dev/stdin", "--output", "@/ir.wav"},
       .want = "not enough memory to process ",
       .wantIsPrefix = true,
       .beforeExec = endlessStdin,
       .inputs = Inputs::none,
       .arrange = [](const std::string&, Cleanups&) -> std::string {
#ifdef KESTRUNE_SANITIZED
         return "the sanitizers reserve more address space than the limit allows";
#else
         return "";
#endif
       },
       .check = samplesInLastLine},
  };
  for (const SafetyRow& row : rows) {
    for (int round = 0; round < row.rounds; ++round) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round + 1));
      if (!runRow(row)) break;
    }
  }
}

TEST_F(OutputSafetyTest, ASignalDuringTheWriteLeavesTheEarlierIROrTheNewOneWhole) {
  struct Row {
    const char* name = {};
    std::string fault = {};  // a fault of the preloaded shim, or none
    std::vector<std::string> more = {};
    std::string signalAfter = {};  // the log line the signal follows
    int signal = SIGTERM;
    bool mustKeepEarlier = true;  // the signal surely came before the rename
  };
  const Row rows[] = {
      {.name = "SIGTERM in the middle of the samples",
       .fault = "write-stalls",
       .signalAfter = "Writing IR to: "},
      {.name = "SIGTERM while the companion is written",
       .fault = "second-write-stalls",
       .more = {"--mpt"},
       .signalAfter = "Writing MPT IR to: "},
      {.name = "SIGINT after the IR's line",
       .signalAfter = "Writing IR to: ",
       .signal = SIGINT,
       .mustKeepEarlier = false},
      // The other signals whose default ends a process, and a crash, clean up as well.
      {.name = "SIGQUIT in the middle of the samples",
       .fault = "write-stalls",
       .signalAfter = "Writing IR to: ",
       .signal = SIGQUIT},
      {.name = "SIGUSR1 in the middle of the samples",
       .fault = "write-stalls",
       .signalAfter = "Writing IR to: ",
       .signal = SIGUSR1},
      {.name = "SIGALRM while the companion is written",
       .fault = "second-write-stalls",
       .more = {"--mpt"},
       .signalAfter = "Writing MPT IR to: ",
       .signal = SIGALRM},
      {.name = "SIGSEGV in the middle of the samples",
       .fault = "write-stalls",
       .signalAfter = "Writing IR to: ",
       .signal = SIGSEGV},
      {.name = "SIGABRT while the companion is written",
       .fault = "second-write-stalls",
       .more = {"--mpt"},
       .signalAfter = "Writing MPT IR to: ",
       .signal = SIGABRT},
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
    const int sig = row.signal;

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

// link.wav, the run's output, naming real/ir.wav, which holds the earlier IR.
struct LinkedIR {
  TempDir dir;
  std::string link = dir.file("link.wav");
  std::string file = dir.file("real/ir.wav");
  LinkedIR() {
    std::filesystem::create_directory(dir.file("real"));
    WriteFileBytes(file, earlierIR);
    std::filesystem::create_symlink("real/ir.wav", link);
  }
  std::vector<std::string> args() const {
    return {KESTRUNE_BINARY, "--sweep",  exampleSweep, "--recorded",
            exampleRecorded, "--output", link};
  }
};

TEST_F(OutputSafetyTest, ALinksFileKilledAtAnyMomentIsTheEarlierOrTheNewOneWhole) {
  // SIGKILL cannot be caught: whatever the moment, the file the link names is one whole file.
  // The moments run from the IR's log line to past the end of the run.
  int earlier = 0;
  int renewed = 0;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("killed " + std::to_string(step * 25) + " us after the IR's line");
    const LinkedIR linked;
    LiveRun run(linked.args());
    ASSERT_TRUE(run.waitForLine("Writing IR to: "));
    ::usleep(static_cast<useconds_t>(step * 25));
    run.signal(SIGKILL);
    static_cast<void>(run.finish());
    ASSERT_TRUE(std::filesystem::is_symlink(linked.link)) << "the link is kept";
    const Bytes got = ReadFileBytes(linked.file);
    if (got == earlierIR) {
      ++earlier;
    } else {
      EXPECT_TRUE(isWholeIR(got)) << "never part of a file";
      ++renewed;
    }
  }
  std::cout << "killed runs that left the earlier IR: " << earlier << ", the new one: " << renewed
            << "\n";
}

TEST_F(OutputSafetyTest, TwoRunsAtOnceThroughOneLinkLeaveOneWholeIR) {
  const LinkedIR linked;
  LiveRun first(linked.args());
  LiveRun second(linked.args());
  const ProcessResult a = first.finish();
  const ProcessResult b = second.finish();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(std::filesystem::is_symlink(linked.link));
  EXPECT_TRUE(isWholeIR(ReadFileBytes(linked.file)));
  EXPECT_EQ(NamesIn(linked.dir.file("real")), std::vector<std::string>{"ir.wav"})
      << "no temporary file is left";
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
  // 127: the binary itself is out of the user's reach (a tree under /root).
  if (r.status == 125 || r.status == 127 || r.err.find("permission denied") != std::string::npos) {
    GTEST_SKIP() << "an unprivileged user cannot reach the binary or the examples here: " << r.err;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LogMessages(r.err).back(), success);
  const auto after = contents(locked);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(isWholeIR(after.at("ir.wav")));
}

}  // namespace
