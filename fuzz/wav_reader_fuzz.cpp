// Feeds arbitrary bytes to the WAV reader as if they were a file. The reader must refuse with
// one of its messages or return a mono, finite signal at the working rate, and never allocate
// more than the bytes (and the declared rate conversion) account for.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/signal.h"
#include "pkg/wav/byte_source.h"
#include "pkg/wav/reader.h"

namespace {

constexpr std::string_view path = "fuzz.wav";

// A file at 1 Hz is legitimately converted up by 96000 times, so a few kilobytes may ask for
// hundreds of megabytes of working-rate samples. Such inputs are passed over, not refused.
constexpr uint64_t maxConvertedSamples = uint64_t{1} << 22;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The sample-rate field of the first "fmt " chunk, found by the reader's own walk from offset
// 12 (every chunk before it passed over by its size rounded up to even); 0 when there is none.
uint32_t declaredRate(const uint8_t* data, size_t size) {
  uint64_t at = 12;
  while (at + 8 <= size) {
    const uint32_t chunkSize = le32(data + at + 4);
    if (std::string_view(reinterpret_cast<const char*>(data + at), 4) == "fmt ") {
      return at + 16 <= size ? le32(data + at + 12) : 0;
    }
    at += 8 + uint64_t{chunkSize} + (chunkSize & 1u);
  }
  return 0;
}

// The most working-rate samples the input can yield: at most one sample per byte, times the
// conversion ratio. The arithmetic is in double: the ratio alone can reach 96000.
double mostSamples(size_t size, uint32_t rate) {
  if (rate == 0 || rate >= kestrune::workingRate) return static_cast<double>(size);
  return static_cast<double>(size) * static_cast<double>(kestrune::workingRate) /
         static_cast<double>(rate);
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const double bound = mostSamples(size, declaredRate(data, size));
  if (bound > static_cast<double>(maxConvertedSamples)) return -1;  // keep out of the corpus

  kestrune::wav::MemorySource source(std::as_bytes(std::span(data, size)));
  const auto result = kestrune::wav::ParseWAV(source, path);
  if (!result) {
    const std::string& message = result.error().message;
    const std::string file = "file " + std::string(path) + " ";
    check(message == file + "is not a valid WAV file" ||
              startsWith(message, file + "has an unsupported sample format: ") ||
              startsWith(message, file + "has an unsupported sample rate: ") ||
              message == file + "holds a sample that is not a finite number",
          "a refusal reads as one of the reader's messages");
    return 0;
  }

  const kestrune::wav::WAVData& wav = *result;
  check(wav.SampleRate == kestrune::workingRate, "the signal is at the working rate");
  check(wav.Channels == 1, "the signal is mono");
  check(static_cast<double>(wav.PCMData.size()) <= bound,
        "no more samples than the bytes and the rate account for");
  // Integer codes scale into [-1, 1) and mixing stays inside that range; the band-limited
  // conversion from another rate rings past a step, by far less than the factor 8 allowed here
  // (a scale error of a whole byte would pass 256).
  const bool integerOnly = wav.BitDepth == 8 || wav.BitDepth == 16 || wav.BitDepth == 24;
  constexpr double ringingBound = 8.0;
  for (const double sample : wav.PCMData) {
    check(std::isfinite(sample), "every sample is a finite number");
    if (integerOnly) check(std::fabs(sample) <= ringingBound, "integer samples stay near full scale");
  }
  return 0;
}
