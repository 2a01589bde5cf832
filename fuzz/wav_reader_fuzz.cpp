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

#include "fuzz/fuzz_support.h"
#include "kestrune/signal.h"
#include "pkg/wav/byte_source.h"
#include "pkg/wav/reader.h"

namespace {

using kestrune::fuzz::check;
using kestrune::fuzz::checkReadOutcome;
using kestrune::fuzz::le32;
using kestrune::fuzz::maxConvertedSamples;

constexpr std::string_view path = "fuzz.wav";

// The most working-rate samples the input can yield: at most one sample per byte, times the
// conversion ratio. The arithmetic is in double: the ratio alone can reach 96000.
double mostSamples(size_t size, uint32_t rate) {
  if (rate == 0 || rate >= kestrune::workingRate) return static_cast<double>(size);
  return static_cast<double>(size) * static_cast<double>(kestrune::workingRate) /
         static_cast<double>(rate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const double bound = mostSamples(size, kestrune::fuzz::lowestDeclaredRate(std::span(data, size)));
  if (bound > static_cast<double>(maxConvertedSamples)) return -1;  // keep out of the corpus

  kestrune::wav::MemorySource source(std::as_bytes(std::span(data, size)));
  checkReadOutcome(kestrune::wav::ParseWAV(source, path), path, bound);
  return 0;
}
