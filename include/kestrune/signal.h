// A signal is a mono sequence of double samples, full scale at +-1.0.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune {

using Signal = std::vector<double>;

// Every signal between reading and the final resampling is at this rate (Hz).
inline constexpr int64_t workingRate = 96000;

}  // namespace kestrune
