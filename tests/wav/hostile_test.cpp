// Broken and hostile WAV files: cut at every length, size fields at their extremes, declared
// sizes far past the end. The reader must refuse cleanly or return exactly what is there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/wav/byte_source.h"
#include "pkg/wav/reader.h"
#include "tests/support/wav_builder.h"

namespace kestrune::wav {
namespace {

using test::Bytes;
using test::Fmt;
using test::WavBuilder;

// The message each refused file in these tests must carry. It names cut.wav because parse() hands
// that path to the reader, so the two strings have to change together.
constexpr const char* invalid = "file cut.wav is not a valid WAV file";

Expected<WAVData> parse(const Bytes& bytes) { return test::ParseBytes(bytes, "cut.wav"); }

// Four stereo 24-bit frames; frame i mixes to want[i].
const Bytes stereoSamples =
    test::Samples24({0x400000, 0, -0x400000, 0x200000, 0x100000, 0x100000, -0x800000, -0x800000});
// A code over 2^23 averaged across its frame: 0x400000 is 0.5, and with a 0 beside it gives 0.25.
// The values are exact in binary, so the tests can compare doubles with ==.
const std::vector<double> stereoMono = {0.25, -0.125, 0.125, -1.0};

// Walks every prefix of three chunk orders. The outcome hangs on two offsets only: below formatEnd
// the file is refused, and from there on it is accepted with as many whole frames as the cut left.
TEST(ParseWAV, RefusesOrReturnsTheWholeFramesAtEveryCut) {
  struct Layout {
    const char* name;
    Bytes file;
    // These offsets are worked out by hand from the chunk sizes listed above each layout, so a
    // change to a layout's chunks must be carried into them.
    size_t formatEnd;  // the first length that holds the whole format record
    size_t dataStart;  // where the sample bytes start
    // With the data chunk ahead of fmt, formatEnd is the file's full length, so the one accepted
    // cut already holds all four frames.
    bool dataFirst;
  };
  const Fmt stereo = Fmt().Channels(2).Bits(24);
  const Layout layouts[] = {
      // 12 header, 12 odd LIST and its pad, 24 fmt, 8 data header, 24 samples.
      {"LIST, fmt, data",
       WavBuilder().chunk("LIST", {1, 2, 3}).fmt(stereo).data(stereoSamples).bytes(), 48, 56,
       false},
      // 12 header, 8 data header, 24 samples, 24 fmt.
      {"data, fmt", WavBuilder().data(stereoSamples).fmt(stereo).bytes(), 68, 20, true},
      // 12 header, 36 ds64, 24 fmt, 8 data header of size 0xFFFFFFFF, 24 samples.
      {"RF64: ds64, fmt, data",
       test::Rf64(stereoSamples.size()).fmt(stereo).data(stereoSamples, 0xFFFFFFFF).bytes(), 72, 80,
       false},
  };
  for (const Layout& layout : layouts) {
    // Length 0 gives an empty file, and the inclusive bound also tries the uncut one.
    for (size_t length = 0; length <= layout.file.size(); ++length) {
      SCOPED_TRACE(std::string(layout.name) + ", cut at " + std::to_string(length));
      const Bytes cut(layout.file.begin(),
                      layout.file.begin() + static_cast<std::ptrdiff_t>(length));
      auto result = parse(cut);
      if (length < layout.formatEnd) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, invalid);
        continue;
      }
      ASSERT_TRUE(result) << result.error().message;
      size_t frames = stereoMono.size();
      // A frame is two channels of three bytes, and a partial one is dropped: a cut at 67 in the
      // first layout leaves 11 bytes, hence one frame. The test against dataStart also keeps the
      // unsigned subtraction from wrapping.
      if (!layout.dataFirst)
        frames = length < layout.dataStart ? 0 : (length - layout.dataStart) / 6;
      EXPECT_EQ(result->PCMData,
                std::vector<double>(stereoMono.begin(),
                                    stereoMono.begin() + static_cast<std::ptrdiff_t>(frames)));
    }
  }
}

TEST(ParseWAV, SurvivesEverySizeFieldAtItsExtremes) {
  // Header, fmt, a LIST of four bytes, then four 16-bit samples. A size that sends the walk
  // off course or past the end only ends it: the result is what was found by then.
  enum Field { riffSize, fmtSize, listSize, dataSize };
  // One field lies per file and the others keep their true sizes. The bytes present never change:
  // fmt starts at 12, LIST at 36, data at 48, and the file ends at 64.
  const auto build = [](Field field, uint32_t value) {
    WavBuilder b;
    if (field == riffSize) b.riffSize(value);
    b.fmt(Fmt(), field == fmtSize ? std::optional<uint32_t>(value) : std::nullopt);
    b.chunk("LIST", {'I', 'N', 'F', 'O'},
            field == listSize ? std::optional<uint32_t>(value) : std::nullopt);
    b.data(test::Samples16({1, 2, 3, 4}),
           field == dataSize ? std::optional<uint32_t>(value) : std::nullopt);
    return b.bytes();
  };
  // Kept apart from 0, which means an accepted file in which no samples were found.
  constexpr int refused = -1;
  struct Case {
    const char* name;
    Field field;
    uint32_t value;
    int wantSamples;
  };
  // A wrong size shifts where the next header is read. LIST size 0 puts it at offset 44, where
  // "INFO" is the id and "data" the size, far past the end, so the real data chunk is never
  // reached. A data size of 7 holds three whole 16-bit samples, while 17 is limited to the eight
  // bytes present.
  const Case cases[] = {
      {"RIFF size 0", riffSize, 0, refused},
      {"RIFF size 1", riffSize, 1, 4},
      {"RIFF size 17", riffSize, 17, 4},
      {"RIFF size 0x7FFFFFFF", riffSize, 0x7FFFFFFF, 4},
      {"RIFF size 0xFFFFFFFF", riffSize, 0xFFFFFFFF, 4},
      {"fmt size 0", fmtSize, 0, refused},
      {"fmt size 1", fmtSize, 1, refused},
      {"fmt size 17", fmtSize, 17, 0},
      {"fmt size 0x7FFFFFFF", fmtSize, 0x7FFFFFFF, 0},
      {"fmt size 0xFFFFFFFF", fmtSize, 0xFFFFFFFF, 0},
      {"LIST size 0", listSize, 0, 0},
      {"LIST size 1", listSize, 1, 0},
      {"LIST size 17", listSize, 17, 0},
      {"LIST size 0x7FFFFFFF", listSize, 0x7FFFFFFF, 0},
      {"LIST size 0xFFFFFFFF", listSize, 0xFFFFFFFF, 0},
      {"data size 0", dataSize, 0, 0},
      {"data size 1", dataSize, 1, 0},
      {"data size 7", dataSize, 7, 3},
      {"data size 17", dataSize, 17, 4},
      {"data size 0x7FFFFFFF", dataSize, 0x7FFFFFFF, 4},
      {"data size 0xFFFFFFFF", dataSize, 0xFFFFFFFF, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(build(c.field, c.value));
    // Must come before the cast below, which would turn -1 into a huge count.
    if (c.wantSamples == refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, invalid);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->PCMData.size(), static_cast<size_t>(c.wantSamples));
  }
}

// Here the outcome depends on whether the format record was found before the oversized chunk: if
// not, the file is refused; if so, it is accepted with the samples that are present.
TEST(ParseWAV, EndsTheWalkAtSizesDeclaredPastTheEnd) {
  struct Case {
    const char* name;
    Bytes bytes;
    int wantSamples;  // -1: refused as not valid
  };
  // A hundred bytes present make 50 16-bit samples whatever the declared size. The cut lengths add
  // the 12-byte header, an 8-byte chunk header and part of the content: 30 of the 40 extensible
  // bytes stops inside the GUID, and 10 of ds64 stops two bytes into its data size.
  const Case cases[] = {
      {"LIST of 4 GiB before fmt",
       WavBuilder().chunk("LIST", Bytes(100, 0), 0xFFFFFFFF).fmt(Fmt()).data({1, 0}).bytes(), -1},
      {"data of 4 GiB before fmt: the fmt chunk is taken as samples",
       WavBuilder().data(Bytes(100, 0), 0xFFFFFFFF).fmt(Fmt()).bytes(), -1},
      {"data of 2 GiB after fmt holding 100 bytes",
       WavBuilder().fmt(Fmt()).data(Bytes(100, 0), 0x80000000).bytes(), 50},
      {"extensible record cut inside its extension",
       WavBuilder().fmt(Fmt().Extensible(3).Bits(32)).cut(12 + 8 + 30), 0},
      {"extensible record of 40 bytes declared, 16 present",
       WavBuilder().chunk("fmt ", Fmt().Tag(0xFFFE).content(), 40).bytes(), 0},
      {"RF64 data of 2^63 bytes by ds64 holding 100",
       test::Rf64(uint64_t{1} << 63).fmt(Fmt()).data(Bytes(100, 0), 0xFFFFFFFF).bytes(), 50},
      {"RF64 LIST of 0xFFFFFFFF before fmt: to the end of the file",
       test::Rf64(2).chunk("LIST", Bytes(4, 0), 0xFFFFFFFF).fmt(Fmt()).data({1, 0}).bytes(), -1},
      {"RF64 ds64 of 0xFFFFFFFF before fmt",
       WavBuilder()
           .magic("RF64")
           .chunk("ds64", test::Ds64(0, 2, 0), 0xFFFFFFFF)
           .fmt(Fmt())
           .data({1, 0})
           .bytes(),
       -1},
      {"RF64 ds64 cut inside its sizes",
       WavBuilder().magic("RF64").chunk("ds64", test::Ds64(0, 2, 0)).cut(12 + 8 + 10), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.bytes);
    if (c.wantSamples < 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, invalid);
      continue;
    }
    // Fatal on failure, since the next line dereferences the result.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->PCMData.size(), static_cast<size_t>(c.wantSamples));
  }
}

}  // namespace
}  // namespace kestrune::wav
