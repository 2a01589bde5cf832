// Finding where an output path leads, every step of the walk taken by the kernel: the
// directory opened as a path, then names relative to it.
#include "pkg/output/target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/text.h"

namespace kestrune::output {
namespace {

// Written on descriptor 1 itself: opening the name again would start a new file description
// (truncating or rewinding what the shell set up, or failing for a socket).
constexpr std::string_view standardOutputPath = "/dev/stdout";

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

// The names under which a process reaches its own standard output.
bool namesStandardOutput(std::string_view path) {
  return path == standardOutputPath || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

// A link another user left in a directory everyone may write and only owners may delete from
// (as /tmp): the kernel's link protection does not follow it, whether or not that protection
// is switched on here, since following it would let that user pick the file a run replaces.
bool plantedLink(const struct stat& directory, const struct stat& link) {
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != ::geteuid() && link.st_uid != directory.st_uid;
}

// The output is the link `target.name` in `target.directory`: the file it names, followed by
// the kernel.
Expected<Target> followLink(Target target, const struct stat& link) {
  struct stat directoryStatus {};
  if (::fstat(target.directory.Get(), &directoryStatus) != 0) {
    return openFailure(target.path, errno);
  }
  if (plantedLink(directoryStatus, link)) return openFailure(target.path, EACCES);
  auto file = OpenFileAt(target.directory.Get(), target.name.c_str(), O_PATH | O_CLOEXEC);
  if (!file && file.error().number == ENOENT) {
    return Fail("failed to create file " + target.path + ": open " + target.path +
                ": not writing through dangling symlink");
  }
  if (!file) return openFailure(target.path, file.error().number);
  struct stat status {};
  if (::fstat(file->Get(), &status) != 0) return openFailure(target.path, errno);
  target.kind = S_ISREG(status.st_mode) ? Kind::file : Kind::stream;
  target.old = status;
  target.throughLink = target.kind == Kind::file;
  return target;
}

}  // namespace

Expected<Target> Resolve(std::string_view path) {
  Target target;
  target.path = std::string(path);
  if (namesStandardOutput(path) && StandardStreamWasClosed(1)) {
    target.kind = Kind::closedStream;
    return target;
  }
  if (path == standardOutputPath) {
    target.kind = Kind::standardOutput;
    return target;
  }
  if (path.empty()) return openFailure(path, ENOENT);
  auto [directoryPath, name] = splitPath(path);
  if (name.empty()) name.assign(1, '.');  // "dir/": the directory itself
  auto directory = OpenFile(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!directory) return openFailure(path, directory.error().number);
  target.directory = std::move(*directory);
  target.name = std::move(name);
  struct stat status {};
  if (::fstatat(target.directory.Get(), target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return openFailure(path, errno);
    return target;
  }
  if (S_ISLNK(status.st_mode)) return followLink(std::move(target), status);
  target.kind = S_ISREG(status.st_mode) ? Kind::file : Kind::stream;
  target.old = status;
  return target;
}

}  // namespace kestrune::output
