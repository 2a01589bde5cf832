// Placeholder until the writer lands.
#include "pkg/wav/wav.h"

namespace kestrune::wav {
int64_t MaxSamples(int64_t bitDepth) { return (4294967295 - 36) / (bitDepth / 8); }
Expected<> WriteWAVFileWithOptions(std::string_view, std::span<const double>, int64_t, int64_t) {
  return {};
}
}  // namespace kestrune::wav
