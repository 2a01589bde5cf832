// The WAV reader's seam: parsing from any byte source (tests and the fuzz target feed memory).
#pragma once

#include <string_view>

#include "kestrune/expected.h"
#include "kestrune/wav.h"
#include "pkg/wav/byte_source.h"
#include "pkg/wav/opened_wav.h"

namespace kestrune::wav {

// Reads a whole WAV file from `source` in one forward pass and returns it as a mono signal at
// the working rate. `path` only names the file in messages. Errors are those of ReadWAVFile
// but the open failure, and "not enough memory to process %d samples" when an allocation fails
// (the samples decoded by then). Never allocates from a size the file declares.
[[nodiscard]] Expected<WAVData> ParseWAV(ByteSource& source, std::string_view path);

// Whether OpenWAVFile left the samples of `file` in the file for DecodeInto (a regular file at
// the working rate whose data chunk follows its fmt chunk), rather than reading them.
bool SamplesLeftInFile(const OpenedWAV& file);

}  // namespace kestrune::wav
