// Finding where an output path leads. The directory is opened as a path and every name is
// taken relative to it; each hop of a link chain is looked at through a descriptor before the
// kernel follows the chain, and the file a link leads to is replaced in its own directory,
// which the kernel names.
#include "pkg/output/target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/text.h"

namespace kestrune::output {
namespace {

// Written on descriptor 1 itself: opening the name again would start a new file description
// (truncating or rewinding what the shell set up, or failing for a socket).
constexpr std::string_view standardOutputPath = "/dev/stdout";

// The most links followed for one name, the kernel's own limit.
constexpr int maxHops = 40;

tl::unexpected<Error> openFailure(std::string_view path, int errnum) {
  return Wrap("failed to create file " + std::string(path),
              Error{FileOperationCause("open", path, errnum)});
}

// A path split at its last '/': the directory ("." for none, "/" for the root) and the name.
struct PathParts {
  std::string directory;
  std::string name;
};

PathParts splitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

// A link another user left in a directory everyone may write and only owners may delete from
// (as /tmp): it is not followed, whether or not the kernel's link protection is switched on,
// since following it would let that user pick the file a run replaces.
bool plantedLink(const struct stat& directory, const struct stat& link) {
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != ::geteuid() && link.st_uid != directory.st_uid;
}

bool onProc(int directory) {
  struct statfs fs {};
  return ::fstatfs(directory, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

Expected<FileDescriptor> openCheckedDirectory(int at, const std::string& text,
                                              const std::string& path, int& hops);

// Looks at each hop of the link chain that starts at `name` in `directory`, through a
// descriptor of the link itself, and refuses one that another user planted (the link or, for a
// hop in another directory, that directory's own name). The chain is only looked at here: the
// kernel follows it afterwards, and what it reaches is checked against what was looked at.
// The kernel's own links under /proc (a process's descriptors) are left to the kernel. A name
// that cannot be looked at is left to the open that follows, which reports it.
Expected<> checkChain(FileDescriptor directory, std::string name, const std::string& path,
                      int& hops) {
  for (; hops < maxHops; ++hops) {
    struct stat link {};
    if (::fstatat(directory.Get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      return {};
    }
    struct stat holder {};
    if (::fstat(directory.Get(), &holder) != 0) return openFailure(path, errno);
    if (plantedLink(holder, link)) return openFailure(path, EACCES);
    if (onProc(directory.Get())) return {};
    auto at = OpenFileAt(directory.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!at) return {};
    std::string text(4096, '\0');
    const ssize_t n = ::readlinkat(at->Get(), "", text.data(), text.size());
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) return {};
    text.resize(static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    if (slash != std::string::npos) {
      const std::string where = slash == 0 ? "/" : text.substr(0, slash);
      auto next = openCheckedDirectory(directory.Get(), where, path, hops);
      if (!next) return tl::unexpected(next.error());
      if (!next->IsOpen()) return {};
      directory = std::move(*next);
      name = text.substr(slash + 1);
      if (name.empty()) name.assign(1, '.');
    } else {
      name = std::move(text);
    }
  }
  return {};
}

// The directory `text` names relative to `at` (or absolute), opened as a path, its own last
// name's link chain checked first. A directory that cannot be opened gives a closed
// descriptor: the kernel's open reports it.
Expected<FileDescriptor> openCheckedDirectory(int at, const std::string& text,
                                              const std::string& path, int& hops) {
  constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  auto [parentText, last] = splitPath(text);
  if (last.empty() || text == "/") {
    auto opened = OpenFileAt(at, text.c_str(), flags);
    return opened ? std::move(*opened) : FileDescriptor();
  }
  auto parent = OpenFileAt(at, parentText.c_str(), flags);
  if (!parent) return FileDescriptor();
  auto again = OpenFileAt(parent->Get(), ".", flags);
  if (!again) return FileDescriptor();
  if (auto ok = checkChain(std::move(*again), last, path, hops); !ok) {
    return tl::unexpected(ok.error());
  }
  auto opened = OpenFileAt(parent->Get(), last.c_str(), flags);
  return opened ? std::move(*opened) : FileDescriptor();
}

// Opens the directory `path` as a path only, following no link on the way: the path is the
// kernel's own name of a file it has opened, which holds none, so a link found there now was
// put in since. Kernels without openat2 (before 5.6) walk it as open does; the caller's check
// of device and inode still stands.
SystemResult<FileDescriptor> openDirectoryWithoutLinks(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = 0;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
  if (errno != ENOSYS) return tl::unexpected(SystemError{errno});
  return OpenFile(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The regular file open as `file` in its own directory, checked to stand there still: the
// link the user named was followed by the kernel when it opened `file`, and the kernel's name
// of the opened file (read from /proc/self/fd) is the one way to reach the directory that
// holds it. That name is the kernel's, not a link's text.
Expected<> placeOf(Target& target, int file, const struct stat& status) {
  std::string where(4096, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  const ssize_t n = ::readlink(self.c_str(), where.data(), where.size());
  if (n <= 0 || static_cast<size_t>(n) >= where.size()) {
    return openFailure(target.path, n < 0 ? errno : ENAMETOOLONG);
  }
  where.resize(static_cast<size_t>(n));
  auto [directoryPath, name] = splitPath(where);
  auto directory = openDirectoryWithoutLinks(directoryPath);
  if (!directory) return openFailure(target.path, directory.error().number);
  struct stat there {};
  if (::fstatat(directory->Get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return openFailure(target.path, errno);
  }
  if (there.st_dev != status.st_dev || there.st_ino != status.st_ino) {
    return openFailure(target.path, ESTALE);  // moved while it was looked up
  }
  target.directory = std::move(*directory);
  target.name = std::move(name);
  return {};
}

// The standard stream the process was started without that `status` is: the entry point put
// a stream of its own there, which no other name reaches but through that descriptor.
bool isClosedStandardStream(const struct stat& status) {
  for (const int fd : {1, 2}) {
    struct stat placed {};
    if (StandardStreamWasClosed(fd) && ::fstat(fd, &placed) == 0 &&
        placed.st_dev == status.st_dev && placed.st_ino == status.st_ino) {
      return true;
    }
  }
  return false;
}

// The output is the link `target.name` in `target.directory`: every hop looked at, then the
// file it names followed by the kernel.
Expected<Target> followLink(Target target) {
  int hops = 0;
  auto again = OpenFileAt(target.directory.Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!again) return openFailure(target.path, again.error().number);
  if (auto ok = checkChain(std::move(*again), target.name, target.path, hops); !ok) {
    return tl::unexpected(ok.error());
  }
  auto file = OpenFileAt(target.directory.Get(), target.name.c_str(), O_PATH | O_CLOEXEC);
  if (!file && file.error().number == ENOENT) {
    return Fail("failed to create file " + target.path + ": open " + target.path +
                ": not writing through dangling symlink");
  }
  if (!file) return openFailure(target.path, file.error().number);
  struct stat status {};
  if (::fstat(file->Get(), &status) != 0) return openFailure(target.path, errno);
  target.old = status;
  if (isClosedStandardStream(status)) {
    target.kind = Kind::closedStream;
    return target;
  }
  if (!S_ISREG(status.st_mode)) {
    target.kind = Kind::stream;
    return target;
  }
  target.kind = Kind::file;
  if (auto ok = placeOf(target, file->Get(), status); !ok) return tl::unexpected(ok.error());
  return target;
}

// The directory of the output, its own name's link chain checked when it is named.
Expected<FileDescriptor> openOutputDirectory(const std::string& directoryPath,
                                             const std::string& path) {
  int hops = 0;
  auto checked = openCheckedDirectory(AT_FDCWD, directoryPath, path, hops);
  if (!checked) return tl::unexpected(checked.error());
  if (checked->IsOpen()) return std::move(*checked);
  // Not reached on the way: the kernel's own walk names the reason.
  auto opened = OpenFile(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!opened) return openFailure(path, opened.error().number);
  return std::move(*opened);
}

}  // namespace

Expected<Target> Resolve(std::string_view path) {
  Target target;
  target.path = std::string(path);
  if (path == standardOutputPath) {
    target.kind = StandardStreamWasClosed(1) ? Kind::closedStream : Kind::standardOutput;
    return target;
  }
  if (path.empty()) return openFailure(path, ENOENT);
  auto [directoryPath, name] = splitPath(path);
  if (name.empty()) name.assign(1, '.');  // "dir/": the directory itself
  auto directory = openOutputDirectory(directoryPath, target.path);
  if (!directory) return tl::unexpected(directory.error());
  target.directory = std::move(*directory);
  target.name = std::move(name);
  struct stat status {};
  if (::fstatat(target.directory.Get(), target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return openFailure(path, errno);
    return target;
  }
  if (S_ISLNK(status.st_mode)) return followLink(std::move(target));
  target.kind = S_ISREG(status.st_mode) ? Kind::file : Kind::stream;
  target.old = status;
  return target;
}

}  // namespace kestrune::output
