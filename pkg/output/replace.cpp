// The three ways of writing an output and the commit of a pair. A regular file is written
// beside its target under a temporary name, flushed, and renamed over the target only once it
// is whole, so a failed or interrupted run never leaves a partial file nor loses the one that
// stood there before.
#include "pkg/output/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/temp_files.h"
#include "pkg/base/text.h"

namespace kestrune::output {
namespace {

// The longest part of the target's name kept in the temporary name, so that the few bytes
// added cannot take a name within the system's limit past it.
constexpr size_t tempNameStemLimit = 200;

tl::unexpected<Error> failure(std::string_view operation, std::string_view path, int errnum) {
  return Fail(FileOperationCause(operation, path, errnum));
}

tl::unexpected<Error> createFailure(const std::string& path, int errnum) {
  return Wrap("failed to create file " + path, Error{FileOperationCause("open", path, errnum)});
}

// ".<name>.<12 letters>": at least 60 random bits from the kernel, so that a name is not
// guessed, and short enough, being relative to the directory, for any name the system allows.
std::string tempName(const std::string& name) {
  uint64_t x = 0;
  if (::getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
    // No random source yet (very early at boot): the clock and the process still differ from
    // run to run, and O_EXCL keeps a name that is taken from being used.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    x = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
        (static_cast<uint64_t>(::getpid()) << 44);
  }
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz234567";
  std::string result(1, '.');
  result.append(name, 0, tempNameStemLimit);
  result += '.';
  for (int i = 0; i < 12; ++i, x >>= 5) result += letters[x & 31u];
  return result;
}

// The directory's entries to stable storage. A directory that cannot be flushed (some file
// systems refuse) loses nothing already written, so this is not reported.
void syncDirectory(int directory) {
  auto opened = OpenFileAt(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened) ::fsync(opened->Get());
}

// A descriptor written at once: descriptor 1 itself (not closed), a stream opened for the run
// (closed after the write), or none for a standard stream the process was started without
// (the write fails with EBADF).
class StreamOutput final : public Output {
 public:
  StreamOutput(std::string path, int fd, FileDescriptor owned)
      : path_(std::move(path)), fd_(fd), owned_(std::move(owned)) {}

  Expected<> write(FileBytes bytes, uint64_t& written) override {
    size_t n = 0;
    auto ok = WriteAll(fd_, bytes.view(), &n);
    written += n;
    auto closed = owned_.Close();
    if (!ok) return failure("write", path_, ok.error().number);
    if (!closed) return failure("close", path_, closed.error().number);
    return {};
  }
  Expected<> commit() override { return {}; }

 private:
  std::string path_;
  int fd_;
  FileDescriptor owned_;
};

// A file replaced by a rename: the temporary file beside the target, written and flushed at
// once, takes the old file's group, owner and mode when sealed and the target's name at the
// commit. The earlier file can be kept under a second name until a later output stands.
class RenamedFile final : public Output {
 public:
  explicit RenamedFile(Target target) : t_(std::move(target)) {}
  ~RenamedFile() override {
    if (temp_) ::unlinkat(t_.directory.Get(), temp_.get(), 0);
    forgetTemp();
  }

  // Creates the temporary file, with the target's permission bits or those of a new file. The
  // name is remembered before the file exists, so that a signal cannot fall between the two; a
  // name already taken is replaced by a new one.
  SystemResult<> create() {
    const mode_t mode = t_.old ? (t_.old->st_mode & 0777u) : 0666u;
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const std::string name = tempName(t_.name);
      auto path = std::make_unique<char[]>(name.size() + 1);
      std::copy(name.begin(), name.end(), path.get());
      path[name.size()] = '\0';
      const int slot = RememberTempFile(t_.directory.Get(), path.get());
      auto fd =
          OpenFileAt(t_.directory.Get(), path.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (!fd) {
        ForgetTempFile(slot);
        if (fd.error().number == EEXIST) continue;
        return tl::unexpected(fd.error());
      }
      temp_ = std::move(path);
      slot_ = slot;
      file_ = std::move(*fd);
      return {};
    }
    return tl::unexpected(SystemError{EEXIST});
  }

  // Written and flushed; the file stays open for its owner to be set.
  Expected<> write(FileBytes bytes, uint64_t& written) override {
    size_t n = 0;
    auto ok = WriteAll(file_.Get(), bytes.view(), &n);
    written += n;
    if (!ok) return failure("write", t_.path, ok.error().number);
    if (::fsync(file_.Get()) != 0) return failure("fsync", t_.path, errno);
    return {};
  }

  // The group and owner each where the process may give them (a member of the group keeps the
  // group even where the owner cannot be kept), then the mode (a change of owner clears the
  // set-id bits); then closed.
  Expected<> seal() override {
    if (t_.old) {
      [[maybe_unused]] const int grouped =
          ::fchown(file_.Get(), static_cast<uid_t>(-1), t_.old->st_gid);
      [[maybe_unused]] const int owned =
          ::fchown(file_.Get(), t_.old->st_uid, static_cast<gid_t>(-1));
      [[maybe_unused]] const int moded = ::fchmod(file_.Get(), t_.old->st_mode & 07777u);
    }
    auto closed = file_.Close();
    if (!closed) return failure("close", t_.path, closed.error().number);
    return {};
  }

  // The file at the target kept: a hard link under a temporary name, or where the file system
  // has none, the file itself renamed to that name.
  Expected<> keepEarlier() override {
    kept_ = Kept{};
    const int dir = t_.directory.Get();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = tempName(t_.name);
      if (::linkat(dir, t_.name.c_str(), dir, name.c_str(), 0) == 0) {
        kept_ = Kept{std::move(name), true};
        return {};
      }
      if (errno == ENOENT) return {};  // nothing there (any more)
      if (errno == EEXIST) continue;
      if (::renameat(dir, t_.name.c_str(), dir, name.c_str()) == 0) {
        kept_ = Kept{std::move(name), false};
        return {};
      }
      if (errno == ENOENT) return {};
      if (errno != EEXIST) return failure("rename", t_.path, errno);
    }
    return failure("rename", t_.path, EEXIST);
  }

  Expected<> commit() override {
    const int dir = t_.directory.Get();
    if (::renameat(dir, temp_.get(), dir, t_.name.c_str()) != 0) {
      const int error = errno;
      // The earlier file is where it was, or was moved aside and goes back.
      if (kept_ && kept_->linked) release();
      if (kept_ && !kept_->linked && !kept_->name.empty()) putBack();
      return failure("rename", t_.path, error);
    }
    // Forgotten only now: a signal before the rename removes the file, one after it finds no
    // file of that name.
    forgetTemp();
    return {};
  }

  // The earlier file back where it was, or the new one removed where there was none.
  void putBack() override {
    if (!kept_) return;
    const int dir = t_.directory.Get();
    if (kept_->name.empty()) {
      ::unlinkat(dir, t_.name.c_str(), 0);
    } else {
      ::renameat(dir, kept_->name.c_str(), dir, t_.name.c_str());
    }
    kept_.reset();
  }

  void release() override {
    if (kept_ && !kept_->name.empty()) ::unlinkat(t_.directory.Get(), kept_->name.c_str(), 0);
    kept_.reset();
  }

  void settle() override { syncDirectory(t_.directory.Get()); }

  // The target back, for a file that is to be written in place after all.
  Target giveBackTarget() { return std::move(t_); }

 private:
  // The earlier file, kept reachable while the new one takes its place.
  struct Kept {
    std::string name;     // empty: there was no earlier file
    bool linked = false;  // a second name of the file (else the file itself moved aside)
  };

  void forgetTemp() {
    ForgetTempFile(std::exchange(slot_, -1));
    temp_.reset();
  }

  Target t_;
  std::unique_ptr<char[]> temp_;  // the temporary file's name in the directory, or null
  int slot_ = -1;                 // its record for removal on a signal
  FileDescriptor file_;
  std::optional<Kept> kept_;
};

// The file itself, written over in place at the commit, where its directory takes no new file.
// Held with an exclusive lock meanwhile, so that two runs cannot interleave; refused untouched
// when the file system lacks room for the whole new file beside the old blocks (a
// copy-on-write file system writes new blocks even over old ones); the old bytes kept in
// memory until the new ones are flushed, so that a failed write puts them back. All but the
// header go first, then the header, so that the header never claims more than the file holds;
// then the length is cut to the new one and the file flushed.
class InPlaceFile final : public Output {
 public:
  InPlaceFile(Target target, FileDescriptor file, bool readable, size_t headerSize)
      : t_(std::move(target)),
        file_(std::move(file)),
        readable_(readable),
        headerSize_(headerSize) {}

  // Held until the commit, once every output is computed.
  Expected<> write(FileBytes bytes, uint64_t&) override {
    bytes_ = std::move(bytes);
    return {};
  }

  Expected<> commit() override {
    const int fd = file_.Get();
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return failure("write", t_.path, errno);
    if (auto ok = checkRoom(); !ok) return ok;
    if (auto ok = keepOldBytes(); !ok) return ok;
    if (auto ok = writeOver(); !ok) {
      restore();
      return ok;
    }
    wrote_ = true;
    bytes_ = FileBytes();
    return {};
  }

  // After a later output failed: the old bytes back.
  void putBack() override {
    if (wrote_) restore();
  }
  void release() override { old_ = std::vector<std::byte>(); }
  void settle() override { syncDirectory(t_.directory.Get()); }

 private:
  Expected<> checkRoom() const {
    struct statvfs fs {};
    if (::fstatvfs(file_.Get(), &fs) != 0) return {};  // nothing known: the write will tell
    const uint64_t room = uint64_t{fs.f_bavail} * uint64_t{fs.f_frsize};
    if (room < bytes_.size) return failure("write", t_.path, ENOSPC);
    return {};
  }

  // The file as it is now, read whole (a file the process may write but not read is written
  // without them: nothing could be put back).
  Expected<> keepOldBytes() {
    if (!readable_) return {};
    struct stat status {};
    if (::fstat(file_.Get(), &status) != 0) return failure("write", t_.path, errno);
    try {
      old_.resize(static_cast<size_t>(status.st_size));
    } catch (const std::bad_alloc&) {
      return failure("write", t_.path, ENOMEM);
    }
    size_t done = 0;
    while (done < old_.size()) {
      const ssize_t n =
          ::pread(file_.Get(), old_.data() + done, old_.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure("write", t_.path, errno);
      if (n == 0) break;  // shorter than it was a moment ago
      done += static_cast<size_t>(n);
    }
    old_.resize(done);
    return {};
  }

  Expected<> writeOver() {
    const std::span<const std::byte> bytes = bytes_.view();
    const int fd = file_.Get();
    int reserved = 0;
    do {
      reserved = ::fallocate(fd, 0, 0, static_cast<off_t>(bytes.size()));
    } while (reserved != 0 && errno == EINTR);
    // A file system that cannot reserve space is written without the reservation.
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      return failure("write", t_.path, errno);
    }
    const size_t head = std::min(headerSize_, bytes.size());
    auto ok = WriteAllAt(fd, bytes.subspan(head), head);
    if (ok) ok = WriteAllAt(fd, bytes.first(head), 0);
    if (!ok) return failure("write", t_.path, ok.error().number);
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
      return failure("write", t_.path, errno);
    }
    if (::fsync(fd) != 0) return failure("fsync", t_.path, errno);
    return {};
  }

  // The old bytes written back over whatever part of the new ones went out.
  void restore() {
    if (!readable_) return;
    const int fd = file_.Get();
    if (WriteAllAt(fd, std::span<const std::byte>(old_), 0) &&
        ::ftruncate(fd, static_cast<off_t>(old_.size())) == 0) {
      ::fsync(fd);
    }
  }

  Target t_;
  FileDescriptor file_;
  bool readable_;
  size_t headerSize_;
  FileBytes bytes_;
  std::vector<std::byte> old_;
  bool wrote_ = false;
};

// A regular file, or nothing yet: a temporary file beside it, or, where the directory refuses
// a new file for want of permission but the file may be written, the file itself.
Expected<std::unique_ptr<Output>> openFile(Target t, size_t headerSize) {
  if (t.old && ::faccessat(t.directory.Get(), t.name.c_str(), W_OK, AT_EACCESS) != 0) {
    // A file the process may not write is not replaced behind its back.
    return createFailure(t.path, errno);
  }
  const std::string path = t.path;
  const bool exists = t.old.has_value();
  auto renamed = std::make_unique<RenamedFile>(std::move(t));
  auto made = renamed->create();
  if (made) return renamed;
  const int error = made.error().number;
  // Any other failure (a full disk, a quota) would fail in place as well.
  if (!exists || (error != EACCES && error != EPERM)) return createFailure(path, error);
  Target back = renamed->giveBackTarget();
  // Read as well where the process may, so that the old bytes can be put back.
  bool readable = true;
  auto opened = OpenFileAt(back.directory.Get(), back.name.c_str(), O_RDWR | O_CLOEXEC);
  if (!opened) {
    readable = false;
    opened = OpenFileAt(back.directory.Get(), back.name.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (!opened) return createFailure(path, opened.error().number);
  struct stat status {};
  if (::fstat(opened->Get(), &status) != 0) return createFailure(path, errno);
  if (status.st_dev != back.old->st_dev || status.st_ino != back.old->st_ino) {
    return createFailure(path, ESTALE);  // another file put there since it was looked at
  }
  return std::make_unique<InPlaceFile>(std::move(back), std::move(*opened), readable, headerSize);
}

}  // namespace

Expected<std::unique_ptr<Output>> Open(Target t, size_t headerSize) {
  switch (t.kind) {
    case Kind::closedStream:
      return std::make_unique<StreamOutput>(std::move(t.path), -1, FileDescriptor());
    case Kind::standardOutput:
      return std::make_unique<StreamOutput>(std::move(t.path), 1, FileDescriptor());
    case Kind::stream: {
      // Opened for writing only, so that a pipe whose reader has gone fails with EPIPE and a
      // FIFO waits for its reader; never truncated.
      auto opened = OpenFileAt(t.directory.Get(), t.name.c_str(), O_WRONLY | O_CLOEXEC);
      if (!opened) return createFailure(t.path, opened.error().number);
      const int fd = opened->Get();
      return std::make_unique<StreamOutput>(std::move(t.path), fd, std::move(*opened));
    }
    case Kind::file:
      return openFile(std::move(t), headerSize);
  }
  return createFailure(t.path, EINVAL);
}

Expected<> CommitPair(Output& ir, Output* companion) {
  // Every file complete and closed before anything takes a target's place.
  if (companion != nullptr) {
    if (auto ok = companion->seal(); !ok) return ok;
  }
  if (auto ok = ir.seal(); !ok) return ok;
  // From the first file put in place to the last, no signal from outside ends the run.
  const EndingSignalsBlocked blocked;
  if (companion != nullptr) {
    if (auto ok = companion->keepEarlier(); !ok) return ok;
    if (auto ok = companion->commit(); !ok) return ok;
  }
  if (auto ok = ir.commit(); !ok) {
    if (companion != nullptr) companion->putBack();
    return ok;
  }
  if (companion != nullptr) {
    companion->release();
    companion->settle();
  }
  ir.settle();
  return {};
}

}  // namespace kestrune::output
