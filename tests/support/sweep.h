// The one sweep generator of the tests: an exponential sweep as sox's
// `synth <seconds> sine <start>/<end>` makes it, or a linear one, optionally with half-sine fades
// in and out (sox's `fade h <in> -0 <out>`), a start phase (a DAW's generator may start at a
// peak), silence around it and the quantum of a file's depth.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kestrune::test {

enum class SweepLaw { exponential, linear };

struct SweepParams {
  int64_t rate = 96000;
  double seconds = 1.0;
  double startHz = 20.0;
  double endHz = 20000.0;  // 0: the rate's Nyquist frequency
  double fadeIn = 0.0;     // seconds
  double fadeOut = 0.0;    // seconds
  double level = 0.5;
  SweepLaw law = SweepLaw::exponential;
  double startPhase = 0.0;  // radians
  double silence = 0.0;     // seconds of zeros before and after
  int bits = 0;             // rounded to the quantum of this many bits; 0: not rounded
};

// level · sin(startPhase + phase(t)), with the phase of an exponential sweep
// 2 pi f0 T / ln(f1/f0) (exp(t/T ln(f1/f0)) - 1), of a linear one 2 pi (f0 t + (f1 - f0) t^2 / 2T).
inline std::vector<double> makeSweep(const SweepParams& s) {
  const double rate = static_cast<double>(s.rate);
  const double endHz = s.endHz > 0 ? s.endHz : rate / 2;
  const auto n = static_cast<size_t>(std::llround(s.seconds * rate));
  const auto quiet = static_cast<size_t>(std::llround(s.silence * rate));
  const double k = std::log(endHz / s.startHz);
  const double quantum = s.bits > 0 ? std::ldexp(1.0, 1 - s.bits) : 0.0;
  std::vector<double> out(n + 2 * quiet, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase =
        s.law == SweepLaw::exponential
            ? 2 * std::numbers::pi * s.startHz * s.seconds / k * (std::exp(t / s.seconds * k) - 1)
            : 2 * std::numbers::pi *
                  (s.startHz * t + (endHz - s.startHz) * t * t / (2 * s.seconds));
    double gain = s.level;
    if (s.fadeIn > 0 && t < s.fadeIn) gain *= std::sin(std::numbers::pi / 2 * t / s.fadeIn);
    const double left = s.seconds - t;
    if (s.fadeOut > 0 && left < s.fadeOut) {
      gain *= std::sin(std::numbers::pi / 2 * std::max(0.0, left) / s.fadeOut);
    }
    const double x = gain * std::sin(s.startPhase + phase);
    out[quiet + i] = quantum > 0 ? std::round(x / quantum) * quantum : x;
  }
  return out;
}

}  // namespace kestrune::test
