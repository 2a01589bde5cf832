// The WAV reader's seams: parsing from any byte source (tests and the fuzz target feed memory),
// and the mix of interleaved channels to mono.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/expected.h"
#include "pkg/base/signal.h"
#include "pkg/wav/byte_source.h"
#include "pkg/wav/wav.h"

namespace kestrune::wav {

// Reads a whole WAV file from `source` in one forward pass and returns it as a mono signal at
// the working rate. `path` only names the file in messages. Errors are those of ReadWAVFile
// but the open failure, and "not enough memory to process %d samples" when an allocation fails
// (the samples decoded by then). Never allocates from a size the file declares.
[[nodiscard]] Expected<WAVData> ParseWAV(ByteSource& source, std::string_view path);

// The mean of each frame of `channels` interleaved samples, summed in channel order; an
// incomplete last frame is dropped. `data` itself when `channels` is 1 or less. The reader
// forms the same sums while it decodes, without holding the interleaved samples.
Signal toMono(Signal data, int64_t channels);

}  // namespace kestrune::wav
