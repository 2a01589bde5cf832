// Writes the seed inputs of the fuzz targets: small WAV files, valid and broken; command lines
// as NUL-separated words; short signals with their parameters. Usage: make_fuzz_corpus DIR
// (DIR/<target>/<name> for each seed; the WAV structure target starts from the reader target's).
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"

namespace {

namespace fs = std::filesystem;
using kestrune::test::AppendLE;
using kestrune::test::Bytes;
using kestrune::test::Fmt;
using kestrune::test::WavBuilder;
using kestrune::test::WriteFileBytes;

// One file of the corpus: the bytes are written exactly as held here, under the seed's name, so a
// name has to be a valid file name and unique within its target.
struct Seed {
  const char* name;
  Bytes bytes;
};

std::vector<Seed> wavSeeds() {
  using namespace kestrune::test;
  // Eight 16-bit samples, 16 bytes, with both ends of the range among them. The size() passed to
  // Rf64 below is therefore 16, a count of bytes and not of samples.
  const Bytes ramp16 = Samples16({0, 1000, -1000, 32767, -32768, 12, -12, 0});
  // Six codes make three stereo frames; -0x800000 is the lowest code 24 bits can hold.
  const Bytes stereo24 = Samples24({0x400000, 0, -0x400000, 0x200000, 0x100000, -0x800000});
  // The second argument of data() is the declared size, which may disagree with the bytes present:
  // data_past_end claims 0xFFFFFFF0 for 16 bytes, and RF64 puts 0xFFFFFFFF there because the real
  // size stands in ds64. The cuts count from the file's start: 30 is the 12-byte RIFF header, the
  // 8-byte chunk header and 10 bytes of the format body. The lowest 32-bit sample is spelt
  // -0x7FFFFFFF - 1 because 0x80000000 is an unsigned literal and negating it stays unsigned.
  return {
      {"mono_16bit.wav", SimpleWav(ramp16)},
      {"stereo_24bit_48k.wav", SimpleWav(stereo24, 24, 2, 48000)},
      {"mono_8bit_odd_44k.wav", SimpleWav(Samples8({128, 0, 255}), 8, 1, 44100)},
      {"mono_32bit.wav", SimpleWav(Samples32({0, 0x7FFFFFFF, -0x7FFFFFFF - 1}), 32)},
      {"float32.wav",
       WavBuilder().fmt(Fmt().Tag(3).Bits(32)).data(SamplesF32({0.5f, -0.25f, 1.0f})).bytes()},
      {"float64_stereo.wav",
       WavBuilder().fmt(Fmt().Tag(3).Bits(64).Channels(2)).data(SamplesF64({0.5, -0.5})).bytes()},
      {"extensible_24bit.wav",
       WavBuilder().fmt(Fmt().Extensible(1).Bits(24).Channels(2)).data(stereo24).bytes()},
      {"extensible_float.wav",
       WavBuilder().fmt(Fmt().Extensible(3).Bits(32)).data(SamplesF32({0.125f})).bytes()},
      {"list_and_data_before_fmt.wav",
       WavBuilder().chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'x'}).data(ramp16).fmt(Fmt()).bytes()},
      {"two_fmt_two_data.wav", WavBuilder()
                                   .fmt(Fmt().Bits(16))
                                   .fmt(Fmt().Bits(8))
                                   .data(ramp16)
                                   .data(Samples16({7}))
                                   .bytes()},
      {"no_data.wav", WavBuilder().fmt(Fmt()).bytes()},
      {"data_past_end.wav", WavBuilder().fmt(Fmt()).data(ramp16, 0xFFFFFFF0).bytes()},
      {"odd_chunk_no_pad.wav",
       WavBuilder().chunk("smpl", Bytes{1, 2, 3}, {}, false).fmt(Fmt()).data(ramp16).bytes()},
      {"cut_in_fmt.wav", WavBuilder().fmt(Fmt()).data(ramp16).cut(30)},
      {"zero_channels.wav", WavBuilder().fmt(Fmt().Channels(0)).data(ramp16).bytes()},
      {"zero_byte_rate.wav", WavBuilder().fmt(Fmt().ByteRate(0)).data(ramp16).bytes()},
      {"rate_1hz.wav", SimpleWav(Samples16({1, 2, 3}), 16, 1, 1)},
      {"not_riff.wav", WavBuilder().magic("RIFX").fmt(Fmt()).data(ramp16).bytes()},
      {"rf64.wav", Rf64(ramp16.size()).fmt(Fmt()).data(ramp16, 0xFFFFFFFF).bytes()},
      {"rf64_streamed_trailing_chunk.wav", Rf64(0)
                                               .fmt(Fmt().Channels(2))
                                               .data(ramp16, 0xFFFFFFFF)
                                               .chunk("LIST", Bytes(6, 'x'))
                                               .bytes()},
      {"rf64_data_before_fmt.wav", Rf64(ramp16.size()).data(ramp16, 0xFFFFFFFF).fmt(Fmt()).bytes()},
      {"ima_adpcm_4bit.wav", WavBuilder().fmt(Fmt().Tag(17).Bits(4)).data(Bytes(16, 0x77)).bytes()},
      {"gsm_0bit.wav", WavBuilder().fmt(Fmt().Tag(49).Bits(0)).data(Bytes(65, 1)).bytes()},
      {"pcm_4bit.wav", WavBuilder().fmt(Fmt().Bits(4)).data(Bytes(4, 0x12)).bytes()},
      {"rate_999hz.wav", SimpleWav(ramp16, 16, 1, 999)},
      {"rate_1000hz.wav", SimpleWav(ramp16, 16, 1, 1000)},
      {"extensible_cut_in_extension.wav",
       WavBuilder().fmt(Fmt().Extensible(3).Bits(32)).data(SamplesF32({0.5f})).cut(12 + 8 + 30)},
  };
}

// Joins words as the command line target splits them: it ends a word at each NUL and at the end of
// the input, so a NUL after the last word would add an empty one.
Bytes words(std::initializer_list<std::string_view> list) {
  Bytes out;
  for (const auto word : list) {
    if (!out.empty()) out.push_back('\0');
    out.insert(out.end(), word.begin(), word.end());
  }
  return out;
}

// The target puts the program name in front itself, so no seed carries one.
std::vector<Seed> commandLineSeeds() {
  // The numbers in all_options vary in notation: 0xBB80 is 48000, 0o20 is 16 and -0x1p-1 is -0.5.
  return {
      {"capture", words({"--sweep", "s.wav", "--recorded", "r.wav", "--output", "o.wav"})},
      {"all_options", words({"-sweep=s.wav", "-recorded", "-r.wav", "--output=o.wav", "--mpt",
                             "--sample-rate", "0xBB80", "-bit-depth=0o20", "--normalize=-0x1p-1",
                             "--trim-threshold", "1e-3", "--length-ms=1_000.5"})},
      {"help", words({"-h"})},
      {"help_command_topic", words({"-sweep=", "-recorded=", "-output=", "help", "nosuch"})},
      {"help_twice", words({"-h", "--help"})},
      {"bad_values", words({"--sample-rate=096000", "--mpt=maybe", "--normalize", "nan"})},
      {"bad_syntax", words({"---sweep", "-=x", "--Sweep", "-"})},
      {"needs_argument", words({"--sweep"})},
      {"positional_first", words({"x", "--sweep", "a", "--recorded", "b", "--output", "c"})},
      {"empty_words", words({"", "--", "", "h", "h"})},
  };
}

// Mode byte, target length (2), from rate (3), to rate (3), threshold, peak, sweep share, then
// 16-bit samples; raw mode (bit 0) takes 8-byte doubles instead, the long mode (bits 2 to 4)
// repeats the recording to the length the transforms run on threads.
std::vector<Seed> signalSeeds() {
  // Rates are stored less one, 48000 as 47999, so a written rate must be at least 1: 0 would wrap
  // round to the largest value.
  const auto header = [](uint8_t mode, uint16_t target, uint32_t from, uint32_t to) {
    Bytes out{mode};
    AppendLE(out, target, 2);
    AppendLE(out, from - 1, 3);
    // Mode bit 1 leaves the second rate out, which shortens the header from 12 bytes to 9 and
    // moves everything after it.
    if ((mode & 2u) == 0) AppendLE(out, to - 1, 3);
    out.insert(out.end(), {16, 60, 128});
    return out;
  };
  // Two equal impulses, at samples 0 and 5 of eight.
  Bytes dirac = header(0, 6, 48000, 96000);
  for (const unsigned s : {8192u, 0u, 0u, 0u, 0u, 8192u, 0u, 0u}) AppendLE(dirac, s, 2);
  // Mode 2 has bit 1 set, so the 0 passed as the second rate is never written.
  Bytes longer = header(2, 3, 44100, 0);
  // The last value, 63 * 977 = 61551, still fits 16 bits; read as signed, the ramp turns negative
  // from i = 34 (33218).
  for (int i = 0; i < 64; ++i) AppendLE(longer, static_cast<uint64_t>(i) * 977u, 2);
  Bytes special = header(1, 9, 96000, 88200);
  // 1e-310 is subnormal, and two values of 1e308 already add up to infinity.
  for (const double x : {0.0, 1.0, -1.0, 1e-310, 1e308, -1e308, 0.5, 0.25}) {
    // The bit pattern is stored, not a converted number, so each double arrives exactly.
    AppendLE(special, std::bit_cast<uint64_t>(x), 8);
  }
  Bytes silent = header(0, 0, 1, 3);
  // Sixteen zero bytes after the header are eight silent 16-bit samples.
  silent.resize(silent.size() + 16, 0);
  // 0x1C sets bits 2 to 4 and leaves bits 0 and 1 clear: long mode, 16-bit samples, both rates
  // present.
  Bytes longDirac = header(0x1C, 777, 96000, 96000);
  for (const unsigned s : {0u, 8192u, 0u, 0u, 0u, 0u, 4096u, 100u, 0u, 65000u}) {
    AppendLE(longDirac, s, 2);
  }
  // 0x1D is the same mode with bit 0 added, hence doubles.
  Bytes longRaw = header(0x1D, 4095, 48000, 96000);
  for (const double x : {0.5, -0.25, 1e-300, 0.0, 3.0, -1.0}) {
    AppendLE(longRaw, std::bit_cast<uint64_t>(x), 8);
  }
  // The seed named empty has no header at all, not even a mode byte.
  return {{"dirac", dirac},
          {"long_threaded", longDirac},
          {"long_threaded_raw", longRaw},
          {"ramp_to_working_rate", longer},
          {"extreme_values", special},
          {"silence", silent},
          {"empty", Bytes{}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
    return 2;
  }
  const fs::path root(argv[1]);
  // The first member names the directory under DIR, so a new seed set needs a row here to be
  // written.
  const std::pair<const char*, std::vector<Seed>> targets[] = {
      {"wav_reader_fuzz", wavSeeds()},
      {"command_line_fuzz", commandLineSeeds()},
      {"signal_fuzz", signalSeeds()},
  };
  for (const auto& [target, seeds] : targets) {
    // Existing directories are kept and nothing is cleared, so a seed that is renamed or dropped
    // leaves its old file behind from an earlier run.
    fs::create_directories(root / target);
    for (const auto& seed : seeds) WriteFileBytes((root / target / seed.name).string(), seed.bytes);
  }
  return 0;
}
