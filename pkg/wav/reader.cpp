// Placeholder until the reader lands.
#include "pkg/wav/wav.h"

namespace kestrune::wav {
Expected<WAVData> ReadWAVFile(std::string_view filePath) {
  return Fail("file " + std::string(filePath) + " is not a valid WAV file");
}
}  // namespace kestrune::wav
