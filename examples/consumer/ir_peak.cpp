// Reads a sweep and its recording, deconvolves them with kestrune's library and prints where
// the impulse response peaks; with a third argument it also writes the IR there (96 kHz, 24-bit).
#include <cmath>
#include <cstdio>
#include <string>

#include "kestrune/convolve.h"
#include "kestrune/expected.h"
#include "kestrune/wav.h"

namespace convolve = kestrune::convolve;
namespace wav = kestrune::wav;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: ir_peak SWEEP.wav RECORDED.wav [IR.wav]\n");
    return 2;
  }
  auto sweep = wav::ReadWAVFile(argv[1]);
  if (!sweep) {
    std::fprintf(stderr, "%s\n", sweep.error().message.c_str());
    return 1;
  }
  auto recorded = wav::ReadWAVFile(argv[2]);
  if (!recorded) {
    std::fprintf(stderr, "%s\n", recorded.error().message.c_str());
    return 1;
  }

  const kestrune::Signal raw = convolve::Deconvolve(sweep->PCMData, recorded->PCMData);
  const kestrune::Signal ir = convolve::Normalize(convolve::TrimSilence(raw, 1e-5), 0.95);
  size_t peak = 0;
  for (size_t i = 0; i < ir.size(); ++i) {
    if (std::abs(ir[i]) > std::abs(ir[peak])) peak = i;
  }
  std::printf("IR: %zu samples at %lld Hz, peak at sample %zu (%.3f ms)\n", ir.size(),
              static_cast<long long>(kestrune::workingRate), peak,
              1000.0 * static_cast<double>(peak) / static_cast<double>(kestrune::workingRate));

  if (argc == 4) {
    if (auto written = wav::WriteWAVFileWithOptions(argv[3], ir, kestrune::workingRate, 24);
        !written) {
      std::fprintf(stderr, "%s\n", written.error().message.c_str());
      return 1;
    }
  }
  return 0;
}
