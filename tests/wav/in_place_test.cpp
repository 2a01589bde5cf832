// Decoding a file straight into memory of the caller's (OpenWAVFile, DecodeInto) gives the
// samples and the errors of reading it whole, for files left in place and for those that are
// not (another rate).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kestrune/wav.h"
#include "pkg/wav/reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"

namespace kestrune::wav {
namespace {

using test::Bytes;
using test::Fmt;
using test::WavBuilder;

// `count` samples of `bits`-bit integer PCM (or float for `isFloat`), varied enough that every
// byte of a sample matters.
Bytes ramp(size_t count, uint16_t bits, bool isFloat) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    const double x = std::sin(0.37 * static_cast<double>(i)) * 0.9;
    if (isFloat) {
      const float f = static_cast<float>(x);
      uint32_t u = 0;
      std::memcpy(&u, &f, 4);
      test::AppendLE(out, u, 4);
    } else if (bits == 8) {
      test::AppendLE(out, static_cast<uint64_t>(128 + static_cast<int>(x * 127)), 1);
    } else {
      const double full = std::ldexp(1.0, bits - 1) - 1;
      test::AppendLE(out, static_cast<uint64_t>(static_cast<int64_t>(x * full)), bits / 8);
    }
  }
  return out;
}

TEST(OpenWAVFile, DecodesTheSamplesThatReadingTheFileWholeGives) {
  struct Case {
    const char* name;
    Fmt fmt;
    size_t samples;  // interleaved
    bool inPlace;
  };
  // Past 4 MiB of data, so that a file takes several reads, and past the length from which
  // the decoding runs on several threads.
  const size_t many = (size_t{4} << 20) / 3 + 1001;
  const Case cases[] = {
      {"24-bit mono, several reads", Fmt{}.Bits(24), many, true},
      {"16-bit stereo, an odd sample left over", Fmt{}.Bits(16).Channels(2), 2 * 300001 + 1, true},
      {"8-bit, three channels", Fmt{}.Bits(8).Channels(3), 3 * 1000, true},
      {"32-bit float", Fmt{}.Tag(3).Bits(32), 5000, true},
      {"48 kHz: converted, not in place", Fmt{}.Bits(24).Rate(48000), 4000, false},
      {"no samples", Fmt{}.Bits(24), 0, true},
  };
  const test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.wav");
    Bytes samples = ramp(c.samples, c.fmt.bits, c.fmt.tag == 3);
    if (c.fmt.channels == 2) samples.push_back(0x7f);  // part of a sample: ignored
    test::WriteFileBytes(path, WavBuilder().fmt(c.fmt).data(samples).bytes());
    const auto whole = ReadWAVFile(path);
    ASSERT_TRUE(whole) << whole.error().message;
    auto opened = OpenWAVFile(path);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(SamplesLeftInFile(*opened), c.inPlace);
    ASSERT_EQ(opened->Samples(), static_cast<int64_t>(whole->PCMData.size()));
    EXPECT_EQ(opened->BitDepth(), whole->BitDepth);
    EXPECT_EQ(opened->Channels(), 1);
    std::vector<double> out(whole->PCMData.size(), -7.0);
    ASSERT_TRUE(opened->DecodeInto(out));
    EXPECT_TRUE(out == whole->PCMData) << "not the same samples";

    // Read whole instead: the samples and the fields of ReadWAVFile, however they were held.
    auto again = OpenWAVFile(path);
    ASSERT_TRUE(again) << again.error().message;
    const auto readWhole = std::move(*again).ReadWhole();
    ASSERT_TRUE(readWhole) << readWhole.error().message;
    EXPECT_TRUE(readWhole->PCMData == whole->PCMData) << "not the same samples read whole";
    EXPECT_EQ(readWhole->BitDepth, whole->BitDepth);
    EXPECT_EQ(readWhole->SampleRate, 96000);
  }
}

// The samples that clipped: each channel's at the largest or the smallest code of integer PCM
// (255 and 0 for 8 bits, which is offset binary), a float at or beyond +-1.0; counted in the
// file's own codes whether it is decoded in place or read whole.
TEST(OpenWAVFile, CountsTheSamplesAtTheFormatsLimits) {
  struct Case {
    const char* name;
    Fmt fmt;
    Bytes samples;
    int64_t atLimit;
  };
  Bytes many;  // 16-bit, past one read and the threaded decoding: every 1000th sample at the top
  for (int64_t i = 0; i < 3'000'000; ++i) test::AppendLE(many, i % 1000 == 0 ? 32767 : 1000, 2);
  const Case cases[] = {
      {"8-bit", Fmt{}.Bits(8), test::Samples8({255, 0, 254, 1, 128}), 2},
      {"16-bit", Fmt{}.Bits(16), test::Samples16({32767, -32768, 32766, -32767, 0}), 2},
      {"24-bit", Fmt{}.Bits(24), test::Samples24({0x7FFFFF, -0x800000, 0x7FFFFE, -0x7FFFFF}), 2},
      {"32-bit", Fmt{}.Bits(32), test::Samples32({0x7FFFFFFF, -0x80000000LL, 0x7FFFFFFE, 5}), 2},
      {"32-bit float, over full scale too", Fmt{}.Tag(3).Bits(32),
       test::SamplesF32({1.0f, -1.0f, 1.5f, -3.0f, 0.9999f, -0.9999f}), 4},
      {"64-bit float", Fmt{}.Tag(3).Bits(64), test::SamplesF64({1.0, 0.999999999, -2.0}), 2},
      {"16-bit stereo, one channel clipped", Fmt{}.Bits(16).Channels(2),
       test::Samples16({32767, 100, 32767, -100, 0, 0}), 2},
      {"16-bit at 48 kHz, read whole", Fmt{}.Bits(16).Rate(48000),
       test::Samples16({32767, 32767, -32768, 0, 0, 0}), 3},
      {"16-bit, several reads", Fmt{}.Bits(16), many, 3000},
      {"nothing at the limits", Fmt{}.Bits(24), test::Samples24({1, -1, 0x7FFFFE}), 0},
  };
  const test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.wav");
    test::WriteFileBytes(path, WavBuilder().fmt(c.fmt).data(c.samples).bytes());
    auto opened = OpenWAVFile(path);
    ASSERT_TRUE(opened) << opened.error().message;
    std::vector<double> out(static_cast<size_t>(opened->Samples()));
    ASSERT_TRUE(opened->DecodeInto(out));
    EXPECT_EQ(opened->SamplesAtLimit(), c.atLimit);
  }
}

TEST(OpenWAVFile, ReportsWhatReadingTheFileWholeReports) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const test::TempDir dir;
  const std::string path = dir.file("nan.wav");
  test::WriteFileBytes(
      path, WavBuilder().fmt(Fmt{}.Tag(3).Bits(32)).data(test::SamplesF32({0.5f, nan})).bytes());
  const auto whole = ReadWAVFile(path);
  ASSERT_FALSE(whole);
  auto opened = OpenWAVFile(path);
  ASSERT_TRUE(opened) << "the samples are not read until DecodeInto";
  std::vector<double> out(static_cast<size_t>(opened->Samples()));
  const auto decoded = opened->DecodeInto(out);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message,
            "file " + path + " holds a sample that is not a finite number");
  EXPECT_EQ(decoded.error().message, whole.error().message);
  auto again = OpenWAVFile(path);
  ASSERT_TRUE(again);
  const auto readWhole = std::move(*again).ReadWhole();
  ASSERT_FALSE(readWhole);
  EXPECT_EQ(readWhole.error().message, whole.error().message);

  const std::string invalid = dir.file("invalid.wav");
  test::WriteFileBytes(invalid, WavBuilder().magic("RIFX").bytes());
  const auto refused = OpenWAVFile(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "file " + invalid + " is not a valid WAV file");
  EXPECT_EQ(refused.error().message, ReadWAVFile(invalid).error().message);
}

TEST(OpenWAVFile, AFileCutShortAfterItWasOpenedEndsTheDecoding) {
  // Cut by another process between the header and the samples: what is missing is not
  // silence, and the run must not go on as if it were.
  const test::TempDir dir;
  const std::string path = dir.file("cut.wav");
  test::WriteFileBytes(path, WavBuilder().fmt(Fmt{}.Bits(16)).data(ramp(1000, 16, false)).bytes());
  auto opened = OpenWAVFile(path);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->Samples(), 1000);
  ASSERT_EQ(::truncate(path.c_str(), 44 + 2 * 600), 0);
  std::vector<double> out(1000);
  const auto decoded = opened->DecodeInto(out);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message,
            "failed to read file " + path + ": read " + path + ": file shrank while being read");
}

}  // namespace
}  // namespace kestrune::wav
