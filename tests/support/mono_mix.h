// The mix of interleaved channels to mono, written the plain way, as the expectation for what
// the reader forms while it decodes without holding the interleaved samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrune/signal.h"

namespace kestrune::test {

// The mean of each frame of `channels` interleaved samples, summed in channel order; an
// incomplete last frame is dropped. `data` itself when `channels` is 1 or less.
inline Signal ToMono(Signal data, int64_t channels) {
  if (channels <= 1) return data;
  const auto width = static_cast<size_t>(channels);
  const size_t frames = data.size() / width;
  Signal mono(frames);
  for (size_t frame = 0; frame < frames; ++frame) {
    double sum = 0.0;
    for (size_t c = 0; c < width; ++c) sum += data[frame * width + c];
    mono[frame] = sum / static_cast<double>(channels);
  }
  return mono;
}

}  // namespace kestrune::test
