// Writing WAV files: the header bytes, quantising, the pad byte, the length limit, and every
// failure of creating and writing, on regular files, devices and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kestrune/wav.h"
#include "pkg/wav/format.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"

namespace kestrune::wav {
namespace {

using test::Bytes;
using test::Fmt;
using test::NamesIn;
using test::ReadFileBytes;
using test::TempDir;
using test::WavBuilder;

// Success becomes a fixed text, so one EXPECT_EQ can demand success and still print the writer's
// message when it fails.
std::string errorOf(const Expected<>& result) {
  return result ? std::string("(no error)") : result.error().message;
}

// Where two files first differ, named by header field when it lies in the header.
std::string firstDifference(const Bytes& got, const Bytes& want) {
  // Runs to the longer of the two lengths, so a file that is a prefix of the other differs at the
  // shorter one's length. The length tests must come before the indexing they guard.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i >= got.size() || i >= want.size() || got[i] != want[i]) {
      std::string where = "offset " + std::to_string(i);
      for (const HeaderField& f : headerFields) {
        // A field covers offset up to but not including offset + size, so a byte on a boundary
        // belongs to the later field. Offsets past the header match no field and are reported
        // bare.
        if (i >= f.offset && i < f.offset + f.size) where += " (" + std::string(f.name) + ")";
      }
      return where;
    }
  }
  return "none";
}

TEST(WriteWAVFileWithOptions, WritesTheGoldenOneSampleFile) {
  TempDir dir;
  const std::string path = dir.file("ir.wav");
  ASSERT_EQ(errorOf(WriteWAVFileWithOptions(path, std::vector<double>{0.5}, 48000, 24)),
            "(no error)");
  const Bytes want = ReadFileBytes(KESTRUNE_SOURCE_DIR "/tests/golden/ir_24bit_1sample.wav");
  // 44 header bytes, three sample bytes and one pad byte. Checking the golden file's size first
  // keeps a missing or damaged one from passing as the expected content.
  ASSERT_EQ(want.size(), 48u);
  const Bytes got = ReadFileBytes(path);
  EXPECT_EQ(got, want) << "first difference at " << firstDifference(got, want);
}

TEST(WriteWAVFileWithOptions, WritesTheHeaderForEverySizeAndDepth) {
  struct Case {
    const char* name;
    std::vector<double> signal;
    int64_t rate;
    int64_t depth;
    // The sample bytes alone, without header or pad byte. For the three samples at 24 bits they
    // are 9 bytes, so the file has to carry a tenth to keep the chunk even.
    Bytes samples;
  };
  // The samples are exact at their depth, so no rounding is involved: 0.5 * 2^23 is 0x400000 and
  // 0.25 * 2^31 is 1 << 29.
  const Case cases[] = {
      {"empty, 16-bit", {}, 44100, 16, {}},
      {"empty, 24-bit", {}, 96000, 24, {}},
      {"odd count at 24 bits: pad byte",
       {0.5, -0.5, 0.0},
       48000,
       24,
       test::Samples24({0x400000, -0x400000, 0})},
      {"even count at 24 bits", {0.5, -0.5}, 88200, 24, test::Samples24({0x400000, -0x400000})},
      {"32-bit", {0.25}, 96000, 32, test::Samples32({1 << 29})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("out.wav");
    ASSERT_EQ(errorOf(WriteWAVFileWithOptions(path, c.signal, c.rate, c.depth)), "(no error)");
    // Only the rate and the depth are set here. The other format fields keep the builder's
    // defaults, so the writer has to agree with those as well.
    const Bytes want =
        WavBuilder()
            .fmt(Fmt().Rate(static_cast<uint32_t>(c.rate)).Bits(static_cast<uint16_t>(c.depth)))
            .data(c.samples)
            .bytes();
    const Bytes got = ReadFileBytes(path);
    EXPECT_EQ(got, want) << "first difference at " << firstDifference(got, want);
  }
  TempDir dir;
  ASSERT_TRUE(WriteWAVFileWithOptions(dir.file("e.wav"), {}, 44100, 16));
  const Bytes empty = ReadFileBytes(dir.file("e.wav"));
  ASSERT_EQ(empty.size(), 44u);
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36. Both size fields are
  // little-endian, so the low byte comes first.
  EXPECT_EQ(empty[4], 36);
  EXPECT_EQ(empty[40], 0);
}

TEST(WriteWAVFileWithOptions, QuantisesByClippingAndTruncatingTowardZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int64_t depth;
    double sample;
    Bytes want;
  };
  // The bytes are little-endian codes of the sample times 2^(depth - 1). At 16 bits 0.9999 gives
  // 32764.7, cut to 32764 or 0x7FFC; 1.0 gives 32768, one above the largest code, and is held at
  // 32767. -0.00001 gives about -0.33, which becomes 0, where rounding downwards would give -1,
  // the bytes FF FF.
  const Case cases[] = {
      {"16: 1.0 is held below full scale", 16, 1.0, {0xFF, 0x7F}},
      {"16: 1.5 clips", 16, 1.5, {0xFF, 0x7F}},
      {"16: +inf clips", 16, inf, {0xFF, 0x7F}},
      {"16: -1.0", 16, -1.0, {0x00, 0x80}},
      {"16: -7.0 clips", 16, -7.0, {0x00, 0x80}},
      {"16: -inf clips", 16, -inf, {0x00, 0x80}},
      {"16: 0.5", 16, 0.5, {0x00, 0x40}},
      {"16: -0.5", 16, -0.5, {0x00, 0xC0}},
      {"16: -0.00001 truncates to 0", 16, -0.00001, {0x00, 0x00}},
      {"16: 0.9999 truncates down", 16, 0.9999, {0xFC, 0x7F}},
      {"16: NaN", 16, nan, {0x00, 0x00}},
      {"24: 1.0", 24, 1.0, {0xFF, 0xFF, 0x7F}},
      {"24: -1.0", 24, -1.0, {0x00, 0x00, 0x80}},
      {"24: NaN", 24, nan, {0x00, 0x00, 0x00}},
      {"32: 1.0", 32, 1.0, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"32: -1.0", 32, -1.0, {0x00, 0x00, 0x00, 0x80}},
      {"32: -0.5", 32, -0.5, {0x00, 0x00, 0x00, 0xC0}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("q.wav");
    ASSERT_TRUE(WriteWAVFileWithOptions(path, std::vector<double>{c.sample}, 96000, c.depth));
    const Bytes got = ReadFileBytes(path);
    // At least, not exactly: at 24 bits the single sample is followed by a pad byte. The test is
    // an ASSERT because the iterators below would run past the end of a shorter file.
    ASSERT_GE(got.size(), 44 + c.want.size());
    EXPECT_EQ(
        Bytes(got.begin() + 44, got.begin() + 44 + static_cast<std::ptrdiff_t>(c.want.size())),
        c.want);
  }
}

TEST(WriteWAVFileWithOptions, RefusesUnsupportedDepthsLeavingWhatStoodThere) {
  // 20 and 40 bits are whole-byte widths of no row: neither is written at another width.
  for (const int64_t depth : {8, 0, 12, 20, 40, 64, -16}) {
    SCOPED_TRACE(depth);
    TempDir dir;
    const std::string path = dir.file("out.wav");
    // A recognisable filling that is no WAV file, so truncating the file or writing even part of a
    // header over it would show.
    test::WriteFileBytes(path, Bytes(100, 1));
    EXPECT_EQ(errorOf(WriteWAVFileWithOptions(path, std::vector<double>{0.5, 0.25}, 96000, depth)),
              "unsupported bit depth: " + std::to_string(depth));
    EXPECT_EQ(ReadFileBytes(path), Bytes(100, 1));
    const std::string fresh = dir.file("fresh.wav");
    EXPECT_EQ(errorOf(WriteWAVFileWithOptions(fresh, std::vector<double>{0.5}, 96000, depth)),
              "unsupported bit depth: " + std::to_string(depth));
    // The refusal for the fresh name created neither that file nor a temporary one.
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out.wav"});
  }
}

TEST(WriteWAVFileWithOptions, LeavesOnlyTheNewContentOverALongerFile) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  // Far longer than the 46 bytes of the new file, so old bytes would remain at the end if the
  // content were only written over. 0.5 at 16 bits is the code 16384.
  test::WriteFileBytes(path, Bytes(1000, 0xAA));
  ASSERT_TRUE(WriteWAVFileWithOptions(path, std::vector<double>{0.5}, 96000, 16));
  EXPECT_EQ(ReadFileBytes(path), test::SimpleWav(test::Samples16({16384})));
}

TEST(WriteWAVFileWithOptions, ReportsCreateAndWriteFailures) {
  TempDir dir;
  const std::string missing = dir.file("no-such-dir") + "/out.wav";
  EXPECT_EQ(
      errorOf(WriteWAVFileWithOptions(missing, std::vector<double>{0.5}, 96000, 24)),
      "failed to create file " + missing + ": open " + missing + ": no such file or directory");
  // The missing parent directory is not created on the way to the failure.
  EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-dir")));

  // This device opens normally and refuses every write for lack of space, so the error comes from
  // the writing stage and carries another prefix than the failed open above.
  EXPECT_EQ(errorOf(WriteWAVFileWithOptions("/dev/full", std::vector<double>{0.5}, 96000, 24)),
            "failed to write audio data: write /dev/full: no space left on device");
}

// Sets the largest file size the process may write, for the life of the object; writing past
// it fails with EFBIG instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  // The limit holds for the whole process, not for one file, so the object should live only around
  // the write under test.
  explicit ScopedFileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    // The signal is ignored before the limit drops. In the other order a write in between could
    // end the process, which is what SIGXFSZ does by default.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    // Only the soft limit changes. Lowering the hard one could not be undone without privilege,
    // and the destructor would then fail to restore it.
    lowered.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~ScopedFileSizeLimit() {
    // Undone in reverse: the limit goes back up before the signal handler returns, so no write
    // meets the low limit with the signal active.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the limit and the handler a second time, possibly while the original is
  // still meant to hold them.
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool ok_ = false;
};

TEST(WriteWAVFileWithOptions, WrapsAFailedWriteWithTheFieldItHit) {
  // One 24-bit sample: header, three sample bytes, pad byte. The file may grow only to
  // `limit` bytes, so the write that starts there fails. "@" stands for the file's path.
  struct Case {
    // Used only in the trace; the limit alone decides where the write stops.
    const char* field;
    size_t limit;
    const char* want;
  };
  // Each header limit is the offset of its field. With limit 4 the four bytes of the RIFF id fit
  // and the size after them fails. The samples occupy bytes 44 to 46: limit 45 lets one of the
  // three through, so the failure comes on the rest, and limit 47 leaves out only the pad byte.
  const Case cases[] = {
      {.field = "RIFF id", .limit = 0, .want = "write @: file too large"},
      {.field = "RIFF size", .limit = 4, .want = "write @: file too large"},
      {.field = "form type", .limit = 8, .want = "write @: file too large"},
      {.field = "fmt id", .limit = 12, .want = "write @: file too large"},
      {.field = "fmt size", .limit = 16, .want = "write @: file too large"},
      {.field = "format tag", .limit = 20, .want = "write @: file too large"},
      {.field = "channel count",
       .limit = 22,
       .want = "error encoding the number of channels - write @: file too large"},
      {.field = "sample rate",
       .limit = 24,
       .want = "error encoding the sample rate - write @: file too large"},
      {.field = "byte rate",
       .limit = 28,
       .want = "error encoding the avg bytes per sec - write @: file too large"},
      {.field = "block align", .limit = 32, .want = "write @: file too large"},
      {.field = "bits per sample",
       .limit = 34,
       .want = "error encoding bits per sample - write @: file too large"},
      {.field = "data id",
       .limit = 36,
       .want = "error encoding sound header write @: file too large"},
      {.field = "data size",
       .limit = 40,
       .want = "write @: file too large when writing wav data chunk size header"},
      {.field = "the samples", .limit = 44, .want = "write @: file too large"},
      {.field = "the samples, after a short write", .limit = 45, .want = "write @: file too large"},
      {.field = "the pad byte", .limit = 47, .want = "write @: file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + ", limit " + std::to_string(c.limit));
    TempDir dir;
    const std::string path = dir.file("out.wav");
    // Declared outside the block so that the limit is lifted before the result is examined and any
    // failure is printed.
    Expected<> result;
    {
      ScopedFileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      result = WriteWAVFileWithOptions(path, std::vector<double>{0.5}, 48000, 24);
    }
    // The message names the path the caller gave, not the temporary name the bytes were going to.
    EXPECT_EQ(errorOf(result), "failed to write audio data: " + test::WithPath(c.want, path));

    // Neither the partial file nor its temporary name is left.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(WriteWAVFileWithOptions, AFailedWriteLeavesTheEarlierFileAsItWas) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  const Bytes earlier(1000, 0xAA);
  test::WriteFileBytes(path, earlier);
  Expected<> result;
  {
    // One byte short of the 48 the file needs, so the failure comes as late as it can, with header
    // and samples already written.
    ScopedFileSizeLimit limit(47);
    ASSERT_TRUE(limit.ok());
    result = WriteWAVFileWithOptions(path, std::vector<double>{0.5}, 48000, 24);
  }
  EXPECT_EQ(errorOf(result), "failed to write audio data: write " + path + ": file too large");
  EXPECT_EQ(ReadFileBytes(path), earlier);
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

TEST(WriteWAVFileWithOptions, AFileNotCommittedLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  const std::string fresh = dir.file("fresh.wav");
  test::WriteFileBytes(path, Bytes(10, 0xAA));
  {
    // Preparing does all the writing; Commit only puts the result in place. Neither object is
    // committed here, so leaving the block has to discard both, the one over an existing file and
    // the one for a new name.
    auto replacing = PrepareWAVFile(path, std::vector<double>{0.5}, 48000, 24);
    auto creating = PrepareWAVFile(fresh, std::vector<double>{0.5}, 48000, 24);
    ASSERT_TRUE(replacing && creating);
    EXPECT_EQ(ReadFileBytes(path), Bytes(10, 0xAA)) << "the target is untouched until Commit";
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // The earlier out.wav and one temporary file for each of the two pending writes.
    EXPECT_EQ(NamesIn(dir.path()).size(), 3u) << "the finished file waits under a temporary name";
  }
  EXPECT_EQ(ReadFileBytes(path), Bytes(10, 0xAA));
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

TEST(WriteWAVFileWithOptions, ReplacesTheFileALinkNamesKeepingItsMode) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  const std::string target = dir.file("real/ir.wav");
  const std::string link = dir.file("ir.wav");
  test::WriteFileBytes(target, Bytes(10, 0xAA));
  // A mode a new file would not get under the usual mask, so keeping it can be told from creating
  // afresh.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A relative link is resolved from the directory that holds the link, so this leads to the
  // target above.
  std::filesystem::create_symlink("real/ir.wav", link);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ASSERT_EQ(errorOf(WriteWAVFileWithOptions(link, std::vector<double>{0.5}, 96000, 16)),
            "(no error)");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFileBytes(target), test::SimpleWav(test::Samples16({16384})));
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_NE(status.st_ino, before.st_ino) << "replaced beside itself by a rename";
  // No temporary file is left beside the link, nor, in the next check, beside the target.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"ir.wav", "real"}));
  EXPECT_EQ(NamesIn(dir.file("real")), std::vector<std::string>{"ir.wav"});

  // A new file gets the mode of any new file: 0666 less the creation mask.
  const mode_t mask = ::umask(022);
  const std::string fresh = dir.file("fresh.wav");
  ASSERT_TRUE(WriteWAVFileWithOptions(fresh, std::vector<double>{0.5}, 96000, 16));
  ::umask(mask);
  ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
  // 0666 with the bits of 022 removed. The mask is set explicitly above so that the result does
  // not depend on the environment running the tests.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST(WriteWAVFileWithOptions, WritesInPlaceWhereTheDirectoryCannotTakeANewFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may create files in any directory; the in-place case needs a user "
                    "whose directory permissions hold";
  }
  TempDir dir;
  const std::string path = dir.file("out.wav");
  test::WriteFileBytes(path, Bytes(1000, 0xAA));
  // Without write permission on the directory no temporary file can be created or renamed in it,
  // while the existing file can still be opened for writing.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const auto written = WriteWAVFileWithOptions(path, std::vector<double>{0.5}, 96000, 16);
  const Bytes first = ReadFileBytes(path);
  Expected<> cut;
  {
    // Exactly the size of the first file, 44 + 2 bytes. The second needs 44 + 6 = 50, so it cannot
    // fit.
    ScopedFileSizeLimit limit(46);
    ASSERT_TRUE(limit.ok());
    cut = WriteWAVFileWithOptions(path, std::vector<double>{0.5, 0.5}, 48000, 24);
  }
  const Bytes got = ReadFileBytes(path);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(errorOf(written), "(no error)");
  EXPECT_EQ(errorOf(cut), "failed to write audio data: write " + path + ": file too large");
  // The room for the new file cannot be reserved past the limit, so the file written first
  // stays as it was, not a part of the second over it.
  ASSERT_EQ(first.size(), 46u);
  EXPECT_EQ(got, first);
}

TEST(WriteWAVFileWithOptions, WritesAWholeValidFileIntoAPipe) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, without waiting for a writer; the file fits the pipe's buffer.
  const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readEnd, 0);
  const std::vector<double> signal = {0.5, -0.25, 1.0, -1.0, 0.125};
  // Writer and reader share one thread, so the whole file must fit in the pipe before anything is
  // read; a larger signal would block here.
  const auto written = WriteWAVFileWithOptions(fifo, signal, 44100, 24);
  Bytes got;
  unsigned char buffer[4096];
  ssize_t n = 0;
  // Ends at 0, when the pipe is empty and the writer has closed its end, or at a negative result.
  // The bytes are judged only by the comparison below.
  while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0)
    got.insert(got.end(), buffer, buffer + n);
  ::close(readEnd);
  ASSERT_EQ(errorOf(written), "(no error)");

  const std::string regular = dir.file("regular.wav");
  ASSERT_TRUE(WriteWAVFileWithOptions(regular, signal, 44100, 24));
  const Bytes want = ReadFileBytes(regular);
  // Five samples of three bytes make an odd 15, hence the pad byte.
  EXPECT_EQ(want.size(), 44u + 15u + 1u);
  // A pipe cannot be rewound to fill in sizes afterwards, so equality also shows that the header
  // was right when first sent.
  EXPECT_EQ(got, want) << "first difference at " << firstDifference(got, want);
}

TEST(MaxSamples, IsTheLongestSignalWhoseSizesTheHeaderCanHold) {
  struct Case {
    int64_t depth;
    int64_t want;
  };
  // The sizes must fit 32 bits, which leaves 4294967295 - 36 = 4294967259 bytes for samples and
  // pad. At 24 bits 1431655753 samples would fill that exactly, but the number is odd and the pad
  // byte goes one over, so the limit is a sample lower. At 16 and 32 bits it is the quotient
  // rounded down.
  const Case cases[] = {{16, 2147483629}, {24, 1431655752}, {32, 1073741814}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    EXPECT_EQ(MaxSamples(c.depth), c.want);
    const auto riffSize = [&](int64_t n) {
      const int64_t d = n * (c.depth / 8);
      // The pad byte counts towards the RIFF size, though the data size in the header leaves it
      // out.
      return 36 + d + (d & 1);
    };
    EXPECT_LE(riffSize(c.want), 4294967295);
    // One more sample must overflow, which shows the limit is the largest possible and not merely
    // a sufficient one.
    EXPECT_GT(riffSize(c.want + 1), 4294967295);
  }
  // A depth the writer has no row for holds nothing, whole bytes or not.
  for (const int64_t depth : {8, 20, 40}) EXPECT_EQ(MaxSamples(depth), 0) << depth;
}

TEST(WriteWAVFileWithOptions, RefusesASignalTooLongBeforeCreatingTheFile) {
  // The signal is address space that may never be touched: reading it would fault.
  const size_t longest = static_cast<size_t>(MaxSamples(16)) + 1;
  // About 17 GB of addresses. The 16-bit limit is the highest of the three depths, so one region
  // serves them all.
  const size_t bytes = longest * sizeof(double);
  void* region =
      ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "no room for " << bytes << " bytes of address space";
  const auto* samples = static_cast<const double*>(region);
  for (const int64_t depth : writableBitDepths) {
    SCOPED_TRACE(depth);
    TempDir dir;
    const std::string path = dir.file("long.wav");
    const int64_t n = MaxSamples(depth) + 1;
    EXPECT_EQ(errorOf(WriteWAVFileWithOptions(path, std::span(samples, static_cast<size_t>(n)),
                                              96000, depth)),
              "signal of " + std::to_string(n) + " samples is too long for a " +
                  std::to_string(depth) + "-bit WAV file");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  ::munmap(region, bytes);
}

TEST(WriteWAVFileWithOptions, WritesWhatTheReaderReadsBack) {
  TempDir dir;
  const std::string path = dir.file("round.wav");
  // Multiples of a quarter are exact at every depth, so the values can be compared without
  // tolerance. -1.0 is the lowest code and survives; +1.0 would be clipped and come back smaller.
  // The odd count adds a pad byte at 24 bits, which must not be read as audio.
  const std::vector<double> signal = {0.5, -0.25, 0.0, -1.0, 0.75};
  for (const int64_t depth : writableBitDepths) {
    SCOPED_TRACE(depth);
    ASSERT_TRUE(WriteWAVFileWithOptions(path, signal, 96000, depth));
    auto read = ReadWAVFile(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->BitDepth, depth);
    EXPECT_EQ(read->PCMData, signal);
  }
}

}  // namespace
}  // namespace kestrune::wav
