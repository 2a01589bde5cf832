// The file-descriptor unit: everything handed over however the system splits it, failures
// reported with the system's number, and a descriptor closed exactly once.
#include "pkg/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace kestrune {
namespace {

TEST(WriteAll, HandsOverMoreThanOnePipeBufferHolds) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Four times the usual pipe capacity: the writes come back partial and must be continued.
  const std::string text(4 * 65536, 'x');
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(p[0], buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<size_t>(n));
  });
  size_t written = 0;
  const auto ok = WriteAll(p[1], std::as_bytes(std::span(text.data(), text.size())), &written);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, text.size());
  EXPECT_EQ(got, text);
}

TEST(WriteAll, ReportsTheSystemsNumber) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  const auto gone = WriteAll(p[1], "abc");
  ::close(p[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().number, EPIPE);

  auto full = OpenFile("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(full);
  const auto noSpace = WriteAll(full->Get(), "abc");
  ASSERT_FALSE(noSpace);
  EXPECT_EQ(noSpace.error().number, ENOSPC);

  const auto missing = OpenFile("/nonexistent/file", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(FileDescriptor, ClosesOnceWhetherClosedByHandOrByTheOwner) {
  auto opened = OpenFile("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(opened);
  const int fd = opened->Get();
  FileDescriptor moved = std::move(*opened);
  EXPECT_FALSE(opened->IsOpen());
  EXPECT_EQ(moved.Get(), fd);
  EXPECT_TRUE(moved.Close());
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_TRUE(moved.Close()) << "a second close does nothing";
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace kestrune
