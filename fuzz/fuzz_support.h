// Pieces every fuzz target shares: the check that ends a run on a broken property, the
// little-endian field read and the walk over the chunks of the WAV targets, and what any outcome of
// reading a WAV file must look like.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "kestrune/expected.h"
#include "kestrune/signal.h"
#include "kestrune/wav.h"

namespace kestrune::fuzz {

// Ends the run with the broken property's name, so that the fuzzer keeps the input.
inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The lowest sample-rate field of anything in the file that could be read as a "fmt " chunk,
// or 0 when there is none (a rate of 0 is refused by the reader and bounds nothing). Every offset
// is looked at, not only those of a chunk walk from offset 12: a data chunk that runs "to the end"
// but is bounded by its ds64 size, for one, puts the next chunk where a walk by declared sizes
// never comes. So the bound holds whichever chunk the reader takes its format from.
inline uint32_t lowestDeclaredRate(std::span<const uint8_t> file) {
  uint32_t lowest = 0;
  for (size_t at = 0; at + 16 <= file.size(); ++at) {
    if (std::string_view(reinterpret_cast<const char*>(file.data() + at), 4) != "fmt ") continue;
    const uint32_t rate = le32(file.data() + at + 12);
    if (rate != 0 && (lowest == 0 || rate < lowest)) lowest = rate;
  }
  return lowest;
}

// Inputs whose conversion to the working rate could yield more samples than this are passed
// over: a slow file converted up is costly, not interesting.
inline constexpr uint64_t maxConvertedSamples = uint64_t{1} << 22;

// A read of the file named `path` either refuses it with one of the reader's format messages
// or yields a mono working-rate signal of at most `mostSamples` finite samples. Integer codes
// scale into [-1, 1) and mixing stays inside that range; the band-limited conversion from
// another rate rings past a step, by far less than the factor 8 allowed (a scale error of a
// whole byte would pass 256).
inline void checkReadOutcome(const Expected<wav::WAVData>& result, std::string_view path,
                             double mostSamples) {
  if (!result) {
    const std::string& message = result.error().message;
    const std::string file = "file " + std::string(path) + " ";
    const auto startsWith = [&message](const std::string& prefix) {
      return message.compare(0, prefix.size(), prefix) == 0;
    };
    check(message == file + "is not a valid WAV file" ||
              startsWith(file + "has an unsupported sample format: ") ||
              startsWith(file + "has an unsupported sample rate: ") ||
              message == file + "holds a sample that is not a finite number",
          "a refusal reads as one of the reader's messages");
    return;
  }
  const wav::WAVData& wav = *result;
  check(wav.SampleRate == workingRate, "the signal is at the working rate");
  check(wav.Channels == 1, "the signal is mono");
  check(static_cast<double>(wav.PCMData.size()) <= mostSamples,
        "no more samples than the bytes and the rate account for");
  const bool integerOnly = wav.BitDepth == 8 || wav.BitDepth == 16 || wav.BitDepth == 24;
  constexpr double ringingBound = 8.0;
  for (const double sample : wav.PCMData) {
    check(std::isfinite(sample), "every sample is a finite number");
    if (integerOnly)
      check(std::fabs(sample) <= ringingBound, "integer samples stay near full scale");
  }
}

}  // namespace kestrune::fuzz
