// Reading WAV files: the validity rules, decoding by width and encoding, the chunk walk, the
// mix to mono, the conversion to the working rate, and real files and pipes.
#include "pkg/wav/reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/wav.h"
#include "pkg/wav/byte_source.h"
#include "tests/support/byte_sources.h"
#include "tests/support/mono_mix.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"

namespace kestrune::wav {
namespace {

using test::Bytes;
using test::Fmt;
using test::Samples16;
using test::Samples24;
using test::SimpleWav;
using test::ToMono;
using test::WavBuilder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The refusal shared by the validity tests. Its file name has to match the one parse() passes,
// since ParseWAV puts that name into its messages.
constexpr const char* invalid = "file in.wav is not a valid WAV file";

// Runs the reader over bytes in memory, with no file on disk; "in.wav" serves only as the name in
// error messages.
Expected<WAVData> parse(const Bytes& bytes) { return test::ParseBytes(bytes, "in.wav"); }

// The message of a failed read. A success gives "(no error)" instead of reaching for an error that
// is not there, so comparing with an expected message fails with readable text when a file is
// wrongly accepted.
std::string errorOf(const Expected<WAVData>& result) {
  return result ? std::string("(no error)") : result.error().message;
}

TEST(ParseWAV, RefusesFilesThatBreakAValidityRuleAndAcceptsTheRest) {
  const Bytes good = SimpleWav(Samples16({1, 2, 3}));
  // Changes the last letter of the magic only, "RIFF" to "RIFX", so that nothing but the file's
  // first four bytes can be the cause of the refusal.
  Bytes wrongMagic = good;
  wrongMagic[3] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  };
  // Rows change one thing in an otherwise good file. The cut at 12 + 8 + 15 keeps the file header,
  // the chunk header and 15 of the record's 16 bytes. The claimed duration is the RIFF size over
  // the byte rate: 4 / 4294967295 s is about 0.93 ns and is refused, 5 / 4294967295 s is about
  // 1.16 ns and passes. A sample rate of 0 also makes the derived byte rate 0, while a channel
  // count of 0 leaves it at 96000, because Fmt takes an alignment of at least 1 for it.
  const Case cases[] = {
      {"empty file", {}, false},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), false},
      {"first four bytes not RIFF", wrongMagic, false},
      {"form type not WAVE", WavBuilder().formType("WAVX").fmt(Fmt()).data(Samples16({1})).bytes(),
       false},
      {"no fmt chunk", WavBuilder().data(Samples16({1})).bytes(), false},
      {"only the file header", WavBuilder().bytes(), false},
      {"fmt size 14", WavBuilder().chunk("fmt ", Fmt().content(), 14).bytes(), false},
      {"file ends inside the format record", WavBuilder().fmt(Fmt()).cut(12 + 8 + 15), false},
      {"channel count 0", WavBuilder().fmt(Fmt().Channels(0)).data(Samples16({1})).bytes(), false},
      {"4 bits per sample", WavBuilder().fmt(Fmt().Bits(4)).data(Samples16({1})).bytes(), false},
      {"7 bits per sample", WavBuilder().fmt(Fmt().Bits(7)).data(Samples16({1})).bytes(), false},
      {"float claiming 4 bits", WavBuilder().fmt(Fmt().Tag(3).Bits(4)).data(Bytes(4, 0)).bytes(),
       false},
      {"extensible PCM claiming 0 bits",
       WavBuilder().fmt(Fmt().Extensible(1).Bits(0)).data(Bytes(4, 0)).bytes(), false},
      {"RF64 without fmt", test::Rf64(2).data(Samples16({1}), 0xFFFFFFFF).bytes(), false},
      {"RF64 with a RIFF size of 0",
       test::Rf64(2).riffSize(0).fmt(Fmt()).data(Samples16({1}), 0xFFFFFFFF).bytes(), false},
      {"RIFF size 0", WavBuilder().riffSize(0).fmt(Fmt()).data(Samples16({1})).bytes(), false},
      {"byte rate 0", WavBuilder().fmt(Fmt().ByteRate(0)).data(Samples16({1})).bytes(), false},
      {"claimed duration under 1 ns",
       WavBuilder().riffSize(4).fmt(Fmt().ByteRate(0xFFFFFFFF)).data(Samples16({1})).bytes(),
       false},
      {"sample rate 0", WavBuilder().fmt(Fmt().Rate(0)).data(Samples16({1})).bytes(), false},
      // What the rules do not require.
      {"claimed duration just over 1 ns",
       WavBuilder().riffSize(5).fmt(Fmt().ByteRate(0xFFFFFFFF)).data(Samples16({1})).bytes(), true},
      {"RIFF size unlike the file's length",
       WavBuilder().riffSize(7).fmt(Fmt()).data(Samples16({1})).bytes(), true},
      {"fmt size 15, its pad byte completing the record",
       WavBuilder()
           .chunk("fmt ",
                  [] {
                    // Dropping the last byte leaves 15, an odd length, so the builder adds a zero
                    // pad byte. The dropped byte was the high byte of the bit depth 16 (0x10,
                    // 0x00), also zero, so the 16 bytes read in a row are still a correct record.
                    Bytes c = Fmt().content();
                    c.pop_back();
                    return c;
                  }())
           .data(Samples16({1}))
           .bytes(),
       true},
      {"fmt record of 18 bytes",
       WavBuilder()
           .chunk("fmt ",
                  [] {
                    // The two zero bytes make the 18-byte form of the record, whose last field is
                    // an extension size, here 0.
                    Bytes c = Fmt().content();
                    c.insert(c.end(), {0, 0});
                    return c;
                  }())
           .data(Samples16({1}))
           .bytes(),
       true},
      {"block align 0",
       WavBuilder()
           .fmt([] {
             // Fmt has no chained setter for the block align, hence the lambda. The byte rate is
             // set to 96000 * 2 by hand because the one derived from an alignment of 0 would be
             // 96000, and the row is to differ from a good file in its block align alone.
             Fmt f;
             f.blockAlign = 0;
             f.byteRate = 192000;
             return f;
           }())
           .data(Samples16({1}))
           .bytes(),
       true},
      {"no data chunk", WavBuilder().fmt(Fmt()).bytes(), true},
      {"sample rate 1000 Hz", WavBuilder().fmt(Fmt().Rate(1000)).data(Samples16({1})).bytes(),
       true},
      {"RF64, ds64 before fmt", test::Rf64(2).fmt(Fmt()).data(Samples16({1}), 0xFFFFFFFF).bytes(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.bytes);
    if (c.valid) {
      // Accepted rows are checked for success only; what they decode to is the matter of the tests
      // further down.
      EXPECT_TRUE(result) << errorOf(result);
    } else {
      // Whatever rule is broken, the message is the same, so a row cannot tell which rule refused
      // it. That is why its file must break no other rule by accident.
      EXPECT_EQ(errorOf(result), invalid);
    }
  }
}

TEST(ParseWAV, DecodesEachWidthAndEncodingToFullScale) {
  struct Case {
    const char* name;
    Fmt fmt;
    Bytes data;
    // Samples as doubles, compared exactly. Integer codes are divided by a power of two, which a
    // double holds without rounding.
    std::vector<double> want;
  };
  // An integer code is divided by 2^(bits - 1): 0x400000 is 4194304, and over 8388608 gives 0.5.
  // For 8 bits 128 is taken off first, so 0xFF gives 127/128 and 0x00 gives -1. Floats are not
  // clamped to full scale, as -1.5 and 2.0 show. The last row sets the tag 0xFFFE without a
  // sub-format, so Fmt writes just the 16-byte record.
  const Case cases[] = {
      {"8-bit offset binary",
       Fmt().Bits(8),
       test::Samples8({0x80, 0x00, 0xFF, 0x81}),
       {0.0, -1.0, 127.0 / 128.0, 1.0 / 128.0}},
      {"16-bit",
       Fmt().Bits(16),
       Samples16({-32768, 32767, 0, 16384, -1}),
       {-1.0, 32767.0 / 32768.0, 0.0, 0.5, -1.0 / 32768.0}},
      {"24-bit, sign from bit 23",
       Fmt().Bits(24),
       Samples24({-8388608, 8388607, 0x400000, -1}),
       {-1.0, 8388607.0 / 8388608.0, 0.5, -1.0 / 8388608.0}},
      {"32-bit",
       Fmt().Bits(32),
       test::Samples32({-2147483648LL, 2147483647, 1 << 30}),
       {-1.0, 2147483647.0 / 2147483648.0, 0.5}},
      {"32-bit float, as it stands",
       Fmt().Tag(3).Bits(32),
       test::SamplesF32({0.25f, -1.5f, 2.0f}),
       {0.25, -1.5, 2.0}},
      {"64-bit float, as it stands",
       Fmt().Tag(3).Bits(64),
       test::SamplesF64({0.1, -3.0}),
       {0.1, -3.0}},
      {"64-bit float at the largest magnitude taken, 2^960",
       Fmt().Tag(3).Bits(64),
       test::SamplesF64({0x1p960, -0x1p960}),
       {0x1p960, -0x1p960}},
      {"extensible integer PCM",
       Fmt().Bits(24).Extensible(1),
       Samples24({-8388608, 0x400000}),
       {-1.0, 0.5}},
      {"extensible float", Fmt().Bits(32).Extensible(3), test::SamplesF32({0.75f}), {0.75}},
      {"extensible too short for a sub-format: integer PCM",
       Fmt().Tag(0xFFFE).Bits(16),
       Samples16({16384}),
       {0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(WavBuilder().fmt(c.fmt).data(c.data).bytes());
    ASSERT_TRUE(result) << errorOf(result);
    // Fmt's default rate is the working rate already, so no conversion touches the samples and
    // they can be compared exactly.
    EXPECT_EQ(result->SampleRate, 96000);
    // The depth is the file's own, even though the samples are held as doubles.
    EXPECT_EQ(result->BitDepth, c.fmt.bits);
    EXPECT_EQ(result->Channels, 1);
    EXPECT_THAT(result->PCMData, ElementsAreArray(c.want));
  }
}

TEST(ParseWAV, RefusesFormatsAndRatesItCannotReadAfterTheValidityRules) {
  // Common start of the format refusals. The rows for rates spell out their own message, as it
  // begins differently.
  const std::string format = "has an unsupported sample format: ";
  struct Case {
    const char* name;
    Fmt fmt;
    std::string want;  // the message after "file in.wav "
  };
  // The files here pass the validity rules and fail on what the reader can decode. Four bits under
  // tag 2 gets as far as the format message, whereas four bits of integer PCM or float is refused
  // as invalid in the first test. 999 Hz is the nearest rate below 1000 Hz, which that test
  // accepts.
  const Case cases[] = {
      {"12-bit integer", Fmt().Bits(12), format + "12-bit integer PCM"},
      {"40-bit integer", Fmt().Bits(40), format + "40-bit integer PCM"},
      {"16-bit float", Fmt().Tag(3).Bits(16), format + "16-bit IEEE float"},
      {"24-bit float", Fmt().Tag(3).Bits(24), format + "24-bit IEEE float"},
      // A codec is named by its tag, however few bits it claims.
      {"MS ADPCM, 4 bits", Fmt().Tag(2).Bits(4), format + "format tag 2, 4 bits per sample"},
      {"IMA ADPCM, 4 bits", Fmt().Tag(17).Bits(4), format + "format tag 17, 4 bits per sample"},
      {"GSM 6.10, 0 bits", Fmt().Tag(49).Bits(0), format + "format tag 49, 0 bits per sample"},
      {"ADPCM claiming 16 bits", Fmt().Tag(2).Bits(16),
       format + "format tag 2, 16 bits per sample"},
      {"mu-law", Fmt().Tag(7).Bits(8), format + "format tag 7, 8 bits per sample"},
      {"tag 0", Fmt().Tag(0).Bits(16), format + "format tag 0, 16 bits per sample"},
      {"extensible 20-bit integer", Fmt().Bits(20).Extensible(1), format + "20-bit integer PCM"},
      {"extensible 16-bit float", Fmt().Bits(16).Extensible(3), format + "16-bit IEEE float"},
      {"extensible A-law", Fmt().Bits(8).Extensible(6),
       format + "extensible format with sub-format 6, 8 bits per sample"},
      {"extensible ADPCM, 4 bits", Fmt().Bits(4).Extensible(17),
       format + "extensible format with sub-format 17, 4 bits per sample"},
      {"999 Hz", Fmt().Rate(999), "has an unsupported sample rate: 999 Hz"},
      {"1 Hz, 8-bit", Fmt().Rate(1).Bits(8), "has an unsupported sample rate: 1 Hz"},
      {"999 Hz float", Fmt().Rate(999).Tag(3).Bits(32), "has an unsupported sample rate: 999 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is eight zero bytes in every row, which no encoding here turns into a sample that
    // could be refused for its value.
    EXPECT_EQ(errorOf(parse(WavBuilder().fmt(c.fmt).data(Bytes(8, 0)).bytes())),
              "file in.wav " + c.want);
  }
  // The validity rules come first.
  EXPECT_EQ(errorOf(parse(WavBuilder().fmt(Fmt().Tag(2).Channels(0)).bytes())), invalid);
  // A rate of 0 makes the derived byte rate 0 as well, and the refusal is still the one for
  // validity, not the one for the codec or the rate.
  EXPECT_EQ(errorOf(parse(WavBuilder().fmt(Fmt().Tag(2).Rate(0)).bytes())), invalid);
  // Both 999 Hz and the byte rate of 0 are grounds for refusal; the message shows which check runs
  // first.
  EXPECT_EQ(errorOf(parse(WavBuilder().fmt(Fmt().Rate(999).ByteRate(0)).bytes())), invalid);
}

TEST(ParseWAV, RefusesFloatSamplesThatAreNotFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Besides NaN and infinity, finite doubles past 2^960 (about 9.7e288) are refused, so 1e300 and
  // 1.7e308 fail too; 2^960 itself is taken, as the decoding test shows. In the incomplete frame
  // the NaN is a third sample of a two-channel file: the mix would drop it, yet it is still
  // checked. In the row with data before fmt the check has to wait until the format is known.
  const Case cases[] = {
      {"32-bit NaN", WavBuilder()
                         .fmt(Fmt().Tag(3).Bits(32))
                         .data(test::SamplesF32({0.5f, std::nanf("")}))
                         .bytes()},
      {"32-bit infinity", WavBuilder()
                              .fmt(Fmt().Tag(3).Bits(32))
                              .data(test::SamplesF32({static_cast<float>(inf)}))
                              .bytes()},
      {"64-bit minus infinity",
       WavBuilder().fmt(Fmt().Tag(3).Bits(64)).data(test::SamplesF64({0.0, -inf})).bytes()},
      {"NaN in the second channel", WavBuilder()
                                        .fmt(Fmt().Extensible(3).Bits(64).Channels(2))
                                        .data(test::SamplesF64({0.0, nan}))
                                        .bytes()},
      {"NaN in an incomplete last frame", WavBuilder()
                                              .fmt(Fmt().Tag(3).Bits(64).Channels(2))
                                              .data(test::SamplesF64({0.0, 0.0, nan}))
                                              .bytes()},
      {"a sample whose sums would overflow",
       WavBuilder().fmt(Fmt().Tag(3).Bits(64)).data(test::SamplesF64({0.5, 1.7e308})).bytes()},
      {"the first double past 2^960", WavBuilder()
                                          .fmt(Fmt().Tag(3).Bits(64))
                                          .data(test::SamplesF64({-std::nextafter(0x1p960, inf)}))
                                          .bytes()},
      {"a huge sample before the fmt chunk",
       WavBuilder().data(test::SamplesF64({1e300})).fmt(Fmt().Tag(3).Bits(64)).bytes()},
      {"a mix of huge samples that overflows", WavBuilder()
                                                   .fmt(Fmt().Tag(3).Bits(64).Channels(2))
                                                   .data(test::SamplesF64({1e308, 1e308}))
                                                   .bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Values that are finite but too large get this same message, so the wording must not be taken
    // to mean NaN or infinity alone.
    EXPECT_EQ(errorOf(parse(c.bytes)), "file in.wav holds a sample that is not a finite number");
  }
}

TEST(ParseWAV, MixesChannelsOfAFileToMono) {
  // Five samples in two channels: (16384 - 16384) / 2 is 0, (8192 + 8192) / 2 over 32768 is 0.25,
  // and the fifth has no partner.
  auto result = parse(SimpleWav(Samples16({16384, -16384, 8192, 8192, 1}), 16, 2));
  ASSERT_TRUE(result) << errorOf(result);
  EXPECT_THAT(result->PCMData, ElementsAre(0.0, 0.25));  // the half frame is dropped
  EXPECT_EQ(result->Channels, 1);
}

TEST(ParseWAV, MixesFramesThatStraddleTheReadBlocks) {
  // 3 channels do not divide a block of 4096 samples, so frames are split between reads.
  // Every way in (memory, a file on disk whose size bounds what is set aside, a declared size
  // past the end, the data before the fmt chunk) gives the plain mean of each whole frame.
  Bytes samples;
  Signal interleaved;
  // 15002 samples make 5000 whole frames and two samples left over. As 4096 is 3 * 1365 + 1, the
  // first block ends one sample into a frame.
  for (int32_t i = 0; i < 3 * 5000 + 2; ++i) {
    // 7919 is odd, so i * 7919 modulo 65536 does not repeat within these 15002 steps, and a lost,
    // doubled or swapped sample changes the means. The largest product, about 1.19e8, stays within
    // 32 bits.
    const int32_t code = (i * 7919) % 65536 - 32768;
    test::AppendLE(samples, static_cast<uint32_t>(code), 2);
    // The same scaling as the reader's for 16 bits, and exact in a double.
    interleaved.push_back(code / 32768.0);
  }
  const Signal want = ToMono(interleaved, 3);
  // Guards the expectation itself: the two samples left over must not have made a frame.
  ASSERT_EQ(want.size(), 5000u);
  const Fmt fmt = Fmt().Channels(3);
  struct Case {
    const char* name;
    Bytes bytes;
    bool fromDisk;
  };
  const Case cases[] = {
      {"memory", WavBuilder().fmt(fmt).data(samples).bytes(), false},
      {"memory, data before fmt", WavBuilder().data(samples).fmt(fmt).bytes(), false},
      {"disk", WavBuilder().fmt(fmt).data(samples).bytes(), true},
      {"disk, declared past the end", WavBuilder().fmt(fmt).data(samples, 0xFFFFFFF0).bytes(),
       true},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A placeholder that both branches below overwrite. Were one to miss it, the assertion after
    // them would fail with "not read".
    Expected<WAVData> result = Fail("not read");
    if (c.fromDisk) {
      const std::string path = dir.file("straddle.wav");
      // The disk rows share one path; writing truncates it, so nothing of an earlier row's file is
      // left behind.
      test::WriteFileBytes(path, c.bytes);
      result = ReadWAVFile(path);
    } else {
      result = parse(c.bytes);
    }
    ASSERT_TRUE(result) << errorOf(result);
    // Exact equality, so the reader's mean has to round just as ToMono's does, wherever a frame
    // was split.
    EXPECT_EQ(result->PCMData, want);
  }
}

TEST(ParseWAV, ConvertsOtherRatesToTheWorkingRate) {
  const Bytes samples = Samples16({0, 16384, -16384, 8192});
  auto at48k = parse(SimpleWav(samples, 16, 1, 48000));
  ASSERT_TRUE(at48k) << errorOf(at48k);
  EXPECT_EQ(at48k->SampleRate, 96000);
  const std::vector<double> original = {0.0, 0.5, -0.5, 0.25};
  // Doubling the rate doubles the count, 4 samples to 8. Their values are left unchecked, since
  // the abrupt steps between them do not survive band-limiting as simple numbers.
  EXPECT_EQ(at48k->PCMData.size(), 8u);
  // The conversion is band-limited: a 1 kHz tone at 48 kHz comes out as the same tone sampled
  // at 96 kHz, on time (the ends aside, where the tone switches on and off).
  Bytes toneSamples;
  // A tenth of a second: 4800 samples at 48 kHz, hence the 9600 expected at 96 kHz.
  for (int i = 0; i < 4800; ++i) {
    const double x = 16000 * std::sin(2 * M_PI * 1000 * i / 48000.0);
    // Rounding to 16 bits costs at most half a code, about 1.5e-5 of full scale, well inside the
    // tolerance of 1e-4 used below.
    test::AppendLE(toneSamples, static_cast<uint32_t>(std::lround(x)), 2);
  }
  auto tone = parse(SimpleWav(toneSamples, 16, 1, 48000));
  ASSERT_TRUE(tone) << errorOf(tone);
  ASSERT_EQ(tone->PCMData.size(), 9600u);
  // Leaves out 2000 samples, about 21 ms, at each end.
  for (size_t i = 2000; i < 7600; ++i) {
    const double want =
        16000.0 / 32768 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 96000.0);
    // The tolerance checks timing too: one cycle is 96 samples, so a shift by a single sample
    // would cause errors of up to about 0.03. ASSERT stops at the first miss instead of reporting
    // thousands.
    ASSERT_NEAR(tone->PCMData[i], want, 1e-4) << "sample " << i;
  }

  // The same samples at the working rate must come back exactly, with no filter run over them.
  auto at96k = parse(SimpleWav(samples));
  ASSERT_TRUE(at96k);
  EXPECT_EQ(at96k->PCMData, original);
}

TEST(ParseWAV, FindsTheChunksInAnyOrder) {
  const Bytes samples = Samples16({16384, -8192, 1});
  const std::vector<double> want = {0.5, -0.25, 1.0 / 32768};
  // Five bytes, so a pad byte follows. A walk that skipped only the declared size would look for
  // the next chunk id one byte early.
  const Bytes list = {'I', 'N', 'F', 'O', 'x'};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Decoys are made to show if they are used: a second data chunk holds two samples of code 5, and
  // a second fmt chunk of 8 bits would turn the six bytes of data into six samples instead of
  // three.
  const Case cases[] = {
      {"fmt, data", WavBuilder().fmt(Fmt()).data(samples).bytes()},
      {"odd LIST before fmt", WavBuilder().chunk("LIST", list).fmt(Fmt()).data(samples).bytes()},
      {"data before fmt", WavBuilder().data(samples).fmt(Fmt()).bytes()},
      {"data, LIST, fmt", WavBuilder().data(samples).chunk("LIST", list).fmt(Fmt()).bytes()},
      {"odd unknown chunk between fmt and data",
       WavBuilder().fmt(Fmt()).chunk("smpl", {1, 2, 3}).data(samples).bytes()},
      {"a second data chunk is ignored",
       WavBuilder().fmt(Fmt()).data(samples).data(Samples16({5, 5})).bytes()},
      {"data before fmt wins over data after it",
       WavBuilder().data(samples).fmt(Fmt()).data(Samples16({5, 5})).bytes()},
      {"a second fmt chunk is ignored",
       WavBuilder().fmt(Fmt()).chunk("LIST", list).fmt(Fmt().Bits(8)).data(samples).bytes()},
      {"a data chunk inside a skipped LIST is not seen",
       WavBuilder()
           .fmt(Fmt())
           .chunk("LIST",
                  [] {
                    // A complete little data chunk: id, a size of 2, two bytes. If the walk went
                    // into the LIST, this would be met before the real data and give one sample
                    // instead of three.
                    Bytes inner = {'d', 'a', 't', 'a', 2, 0, 0, 0, 9, 9};
                    return inner;
                  }())
           .data(samples)
           .bytes()},
      // RF64: the 32-bit sizes say 0xFFFFFFFF, the ds64 chunk holds the real ones.
      {"RF64, ds64, fmt, data",
       test::Rf64(samples.size()).fmt(Fmt()).data(samples, 0xFFFFFFFF).bytes()},
      {"RF64, a chunk after the data bounded by the ds64 data size",
       test::Rf64(samples.size()).fmt(Fmt()).data(samples, 0xFFFFFFFF).chunk("LIST", list).bytes()},
      {"RF64 whose ds64 data size is 0: the data runs to the end",
       test::Rf64(0).fmt(Fmt()).chunk("JUNK", Bytes(40, 9)).data(samples, 0xFFFFFFFF).bytes()},
      {"RF64, data before fmt",
       test::Rf64(samples.size()).data(samples, 0xFFFFFFFF).fmt(Fmt()).bytes()},
      {"RF64 with real 32-bit sizes and no ds64",
       WavBuilder().magic("RF64").fmt(Fmt()).data(samples).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.bytes);
    ASSERT_TRUE(result) << errorOf(result);
    EXPECT_EQ(result->PCMData, want);
  }
}

TEST(ParseWAV, TakesTheSamplesThatArePresent) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Samples expected. The files are mono at the working rate, so this is the data's whole
    // samples, unchanged by mix or conversion.
    size_t want;
  };
  // Sizes are in bytes, two to a sample in the 16-bit rows: 100 give 50 samples, a declared 10
  // give 5. Five bytes give 2, although the pad byte after them would complete a third if it were
  // counted. The RF64 cut keeps the 12-byte file header, 36 bytes of ds64 chunk, 24 of fmt chunk,
  // the 8-byte data header and 41 bytes of data, which is 20 samples and one byte over. 9000
  // samples take three blocks of 4096.
  const Case cases[] = {
      {"no data chunk", WavBuilder().fmt(Fmt()).chunk("LIST", {1, 2}).bytes(), 0},
      {"empty data chunk", WavBuilder().fmt(Fmt()).data({}).bytes(), 0},
      {"8-bit, odd count: the pad byte is no sample",
       WavBuilder().fmt(Fmt().Bits(8)).data(test::Samples8({1, 2, 3, 4, 5})).bytes(), 5},
      {"trailing part of a sample", WavBuilder().fmt(Fmt()).data({1, 2, 3, 4, 5}).bytes(), 2},
      {"declared far past the end", WavBuilder().fmt(Fmt()).data(Bytes(100, 7), 0xFFFFFFFF).bytes(),
       50},
      {"declared short of the bytes", WavBuilder().fmt(Fmt()).data(Bytes(100, 7), 10).bytes(), 5},
      {"more than one block", SimpleWav(Bytes(2 * 9000, 1)), 9000},
      {"more than one block, before fmt", WavBuilder().data(Bytes(2 * 9000, 1)).fmt(Fmt()).bytes(),
       9000},
      {"RF64 declared by ds64 short of the bytes",
       test::Rf64(10).fmt(Fmt()).data(Bytes(100, 7), 0xFFFFFFFF).bytes(), 5},
      {"RF64 cut short of its ds64 data size",
       test::Rf64(100).fmt(Fmt()).data(Bytes(100, 7), 0xFFFFFFFF).cut(12 + 36 + 24 + 8 + 41), 20},
      {"RF64 data of 0xFFFFFFFF bytes and no ds64: to the end",
       WavBuilder().magic("RF64").fmt(Fmt()).data(Bytes(100, 7), 0xFFFFFFFF).bytes(), 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.bytes);
    ASSERT_TRUE(result) << errorOf(result);
    EXPECT_EQ(result->PCMData.size(), c.want);
  }
}

// A source whose Read runs out of memory on its `failOn`-th call.
class FailingSource final : public ByteSource {
 public:
  // `failOn` counts from 1. AsBytes passes a view of the caller's vector, which the test's table
  // keeps alive while the source is read.
  FailingSource(const Bytes& bytes, int failOn) : inner_(test::AsBytes(bytes)), failOn_(failOn) {}
  Expected<size_t> Read(std::span<std::byte> buffer) override {
    // Throws before the inner source is touched, so the failing call consumes nothing. Only the
    // call whose number matches throws; later ones would go through.
    if (++calls_ == failOn_) throw std::bad_alloc();
    return inner_.Read(buffer);
  }
  // Skips are passed on uncounted, so the number of the failing call depends on the reader's Reads
  // alone.
  Expected<uint64_t> Skip(uint64_t count) override { return inner_.Skip(count); }

 private:
  MemorySource inner_;
  int failOn_;
  int calls_ = 0;
};

TEST(ParseWAV, ReportsAnAllocationFailureWithTheSamplesInHand) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Tied to the order in which the reader issues its Reads, listed beside each row. If the
    // reader comes to group them differently, these numbers have to move with it.
    int failOn;
    const char* want;
  };
  const Case cases[] = {
      // Reads: file header, fmt header, fmt record, data header, first block, second block.
      {"in the second block", SimpleWav(Bytes(2 * 5000, 0)), 6,
       "not enough memory to process 4096 samples"},
      // Reads: file header, data header, the data kept raw. Before the format is known its
      // 10000 bytes count as the fewest samples they could hold, 8 bytes each.
      {"in data before the fmt chunk", WavBuilder().data(Bytes(10000, 0)).fmt(Fmt()).bytes(), 3,
       "not enough memory to process 1250 samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSource source(c.bytes, c.failOn);
    // The exception must not leave ParseWAV: it comes back as an error, and one that does not name
    // the file.
    EXPECT_EQ(errorOf(ParseWAV(source, "in.wav")), c.want);
  }
}

TEST(ParseWAV, AReadErrorEndsTheReadingWithItsCauseWhereverItHits) {
  // Each file is read with a disk that fails at every byte in turn. Where the reader needs
  // that byte the result is the read error, never samples or another refusal; where it does
  // not, the file reads as if nothing had failed.
  const Bytes stereo = Samples16({100, 200, 300, 400, 500, 600, 700});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The stereo samples are seven, so the first file also ends in half a frame. In the last row
  // even the undisturbed file is refused, which lets the loop check that a read error takes the
  // place of that refusal only where the failing byte was needed.
  const Case cases[] = {
      {"LIST, fmt, data, LIST", WavBuilder()
                                    .chunk("LIST", {1, 2, 3})
                                    .fmt(Fmt().Channels(2))
                                    .data(stereo)
                                    .chunk("LIST", {4, 5})
                                    .bytes()},
      {"data before fmt", WavBuilder().data(stereo).fmt(Fmt()).bytes()},
      // A failure inside the extension must not leave the samples read as integers.
      {"extensible float", WavBuilder()
                               .fmt(Fmt().Extensible(3).Bits(32))
                               .data(test::SamplesF32({0.5f, -0.25f}))
                               .bytes()},
      {"RF64", test::Rf64(stereo.size()).fmt(Fmt()).data(stereo, 0xFFFFFFFF).bytes()},
      {"not a WAV file past its header", WavBuilder().fmt(Fmt().Channels(0)).data(stereo).bytes()},
  };
  const std::string readError = "failed to read file in.wav: read in.wav: input/output error";
  for (const Case& c : cases) {
    // The result without any failure, against which each failing position of the same file is
    // held.
    const auto whole = parse(c.bytes);
    // Runs up to and including the file's length, so the last position lies just past the final
    // byte.
    for (size_t failAt = 0; failAt <= c.bytes.size(); ++failAt) {
      SCOPED_TRACE(std::string(c.name) + ", failing at byte " + std::to_string(failAt));
      test::ReadErrorSource source(test::AsBytes(c.bytes), failAt, "in.wav");
      const auto result = ParseWAV(source, "in.wav");
      // The source itself says whether the reader ran into the failure, so the test need not know
      // which bytes the reader asks for or skips.
      if (source.Failed()) {
        EXPECT_EQ(errorOf(result), readError);
      } else if (whole) {
        ASSERT_TRUE(result) << errorOf(result);
        EXPECT_EQ(result->PCMData, whole->PCMData);
      } else {
        EXPECT_EQ(errorOf(result), errorOf(whole));
      }
    }
  }
  // The reader does need the bytes up to the end of the data.
  const Bytes plain = SimpleWav(stereo);
  // The loop above would also pass if no failure were ever reached. Here the failing byte is the
  // last one of the last sample, which has to be read, so the error must appear.
  test::ReadErrorSource source(test::AsBytes(plain), plain.size() - 1, "in.wav");
  EXPECT_EQ(errorOf(ParseWAV(source, "in.wav")), readError);
}

TEST(ParseWAV, AFileThatShrinksWhileItIsReadEndsTheReading) {
  // Six 16-bit samples; the file is cut inside its samples after its size was taken.
  const Bytes file = SimpleWav(Samples16({1, 2, 3, 4, 5, 6}));
  const std::string shrank =
      "failed to read file in.wav: read in.wav: file shrank while being read";
  struct Case {
    const char* name;
    size_t present;    // bytes really there
    uint64_t claimed;  // bytes the file held when it was measured
    std::string want;  // the error, or empty: the samples that are there
  };
  // The file is 44 + 12 = 56 bytes. Its data chunk declares 12 bytes in every row; what decides is
  // whether fewer bytes are present than were measured. Hence 48 present of 56 claimed is an
  // error, even 55 of 56 is one, and 48 of 48 yields the two samples that are there.
  const Case cases[] = {
      {"cut after two samples", 44 + 4, file.size(), shrank},
      {"cut inside a sample", 44 + 5, file.size(), shrank},
      {"cut just before the end", file.size() - 1, file.size(), shrank},
      {"as long as it was", file.size(), file.size(), ""},
      // Shorter than its data chunk says from the start: the samples that are there.
      {"short from the start", 44 + 4, 44 + 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes present(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.present));
    test::ShrinkingSource source(test::AsBytes(present), c.claimed);
    const auto result = ParseWAV(source, "in.wav");
    if (c.want.empty()) {
      ASSERT_TRUE(result) << errorOf(result);
      // Bytes past the 44-byte header, two to a sample: 6 samples for the full file, 2 for the one
      // that was short from the start.
      EXPECT_EQ(result->PCMData.size(), (c.present - 44) / 2);
    } else {
      EXPECT_EQ(errorOf(result), c.want);
    }
  }
}

TEST(ReadWAVFile, ReadsAFileFromDisk) {
  test::TempDir dir;
  const std::string path = dir.file("stereo.wav");
  // Two stereo frames: (0.5 + 0) / 2 is 0.25, and (-0.5 - 0.5) / 2 is -0.5.
  test::WriteFileBytes(path, SimpleWav(Samples24({0x400000, 0, -0x400000, -0x400000}), 24, 2));
  auto result = ReadWAVFile(path);
  ASSERT_TRUE(result) << errorOf(result);
  EXPECT_EQ(result->BitDepth, 24);
  EXPECT_THAT(result->PCMData, ElementsAre(0.25, -0.5));
}

TEST(ReadWAVFile, ReportsFilesItCannotOpenOrRead) {
  test::TempDir dir;
  const std::string missing = dir.file("missing.wav");
  // The file is never created, so the open itself fails; the message says "open" where the
  // directory below gets as far as "read".
  EXPECT_EQ(errorOf(ReadWAVFile(missing)),
            "failed to open file " + missing + ": open " + missing + ": no such file or directory");
  // A directory opens but cannot be read.
  const std::string directory = dir.path().string();
  EXPECT_EQ(errorOf(ReadWAVFile(directory)),
            "failed to read file " + directory + ": read " + directory + ": is a directory");
  const std::string empty = dir.file("empty.wav");
  // An empty file can be opened and read, so it is refused by the validity rules and not reported
  // as a read error.
  test::WriteFileBytes(empty, {});
  EXPECT_EQ(errorOf(ReadWAVFile(empty)), "file " + empty + " is not a valid WAV file");
}

TEST(ReadWAVFile, ReadsAPipeToItsEnd) {
  // Several blocks, handed over in pieces smaller than a chunk header, so that reads come
  // back short while the writer is still going.
  Bytes samples;
  // Codes from -10000 to 9999 in steps of one; as two channels they make 10000 frames whose means
  // all differ.
  for (int32_t i = 0; i < 20000; ++i) test::AppendLE(samples, static_cast<uint32_t>(i - 10000), 2);
  const Bytes bytes =
      WavBuilder().chunk("LIST", Bytes(301, 1)).fmt(Fmt().Channels(2)).data(samples).bytes();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing to a pipe with no reader left raises SIGPIPE, which by default would end the whole
  // test program. Ignored, it makes write() return -1 and the loop below stops.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // The thread holds `bytes` by reference, so it must be joined before that goes out of scope, and
  // its descriptor by value. Closing the write end when done is what gives the reader its end of
  // file.
  std::thread writer([&bytes, fd = fds[1]] {
    // Seven bytes are one fewer than a chunk header. A write this small to a pipe goes through
    // whole or not at all, so the fixed step skips nothing.
    for (size_t at = 0; at < bytes.size(); at += 7) {
      const size_t n = std::min<size_t>(7, bytes.size() - at);
      if (::write(fd, bytes.data() + at, n) < 0) break;  // the reader has gone
    }
    ::close(fd);
  });
  // ReadWAVFile takes a path, and on Linux this one opens the pipe's read end again. The test's
  // own descriptor stays open beside it and has to be closed separately.
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  auto result = ReadWAVFile(path);
  ::close(fds[0]);  // lets the writer finish even if the read stopped early
  // Joined before any assertion, since a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  writer.join();
  // Restored only after the writer has finished, as a late write could still raise the signal.
  std::signal(SIGPIPE, previous);

  ASSERT_TRUE(result) << errorOf(result);
  ASSERT_EQ(result->PCMData.size(), 10000u);
  // The first and last frames pin both ends of the stream: codes -10000 and -9999 at the start,
  // 9998 and 9999 at the end, averaged and divided by 32768.
  EXPECT_EQ(result->PCMData.front(), (-10000.0 + -9999.0) / 2 / 32768);
  EXPECT_EQ(result->PCMData.back(), (9998.0 + 9999.0) / 2 / 32768);
}

}  // namespace
}  // namespace kestrune::wav
