// The minimum-phase transform by the real cepstrum.
#include "pkg/convolve/convolve.h"

namespace kestrune::convolve {

Signal MinimumPhaseTransform(std::span<const double> ir) {
  // Not yet implemented: returns the input unchanged.
  return Signal(ir.begin(), ir.end());
}

}  // namespace kestrune::convolve
