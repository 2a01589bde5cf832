// Makes the example measurement: examples/sweep.wav, a one-second exponential sine sweep, and
// examples/recorded.wav, that sweep played through a known system and recorded with its tail.
//
// The sweep runs from 20 Hz nearly to the Nyquist frequency, so that the example IR is
// measured over the whole band the file can carry, up to 47.5 kHz.
//
// The system: 2 ms of delay, then the direct sound plus 600 early and late reflections whose
// level falls by 60 dB over 200 ms, all through a second-order low-pass at 6 kHz. Everything
// is computed from fixed constants and a fixed-seed generator, so every run writes the same
// bytes. Both files are 96000 Hz, 24-bit, mono.
//
// Usage: make_examples [output directory]   (default: the directory of this source file)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "kestrune/signal.h"
#include "kestrune/wav.h"

namespace {

constexpr int64_t sampleRate = 96000;
constexpr int64_t bitDepth = 24;

constexpr double sweepSeconds = 1.0;
constexpr double startHz = 20.0;
constexpr double endHz = 47500.0;
constexpr double sweepLevel = 0.5;
constexpr double fadeSeconds = 0.005;

constexpr double delaySeconds = 0.002;
constexpr double tailSeconds = 0.2;
constexpr int reflections = 600;
constexpr double firstReflectionSeconds = 0.003;
constexpr double reflectionLevel = 0.5;
constexpr double lowPassHz = 6000.0;
constexpr double recordedPeak = 0.7;

constexpr double pi = std::numbers::pi;

int64_t samplesOf(double seconds) {
  return static_cast<int64_t>(std::llround(seconds * static_cast<double>(sampleRate)));
}

// An exponential sweep (its frequency rises by the same ratio every second), faded in and out
// over a few milliseconds by half cosines so that it starts and ends without a click.
kestrune::Signal makeSweep() {
  const int64_t n = samplesOf(sweepSeconds);
  const int64_t fade = samplesOf(fadeSeconds);
  const double rate = std::log(endHz / startHz);
  kestrune::Signal sweep(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(sampleRate);
    const double phase =
        2.0 * pi * startHz * sweepSeconds / rate * (std::exp(t / sweepSeconds * rate) - 1.0);
    double gain = sweepLevel;
    const int64_t edge = std::min(i, n - 1 - i);
    if (edge < fade) {
      gain *= 0.5 - 0.5 * std::cos(pi * static_cast<double>(edge) / static_cast<double>(fade));
    }
    sweep[static_cast<size_t>(i)] = gain * std::sin(phase);
  }
  return sweep;
}

// splitmix64: a small generator whose output is the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  double uniform() {  // in [0, 1)
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
  }

 private:
  uint64_t state_;
};

struct Tap {
  int64_t delay;
  double gain;
};

// The direct sound and the reflections: gains fall exponentially, by 60 dB over the tail,
// with random signs and times.
std::vector<Tap> makeTaps() {
  const double decay = tailSeconds / std::log(1000.0);  // time constant of the envelope
  std::vector<Tap> taps = {{samplesOf(delaySeconds), 1.0}};
  Random random(20240611);
  for (int k = 0; k < reflections; ++k) {
    const double t =
        firstReflectionSeconds + (tailSeconds - firstReflectionSeconds) * random.uniform();
    const double sign = random.uniform() < 0.5 ? -1.0 : 1.0;
    taps.push_back({samplesOf(delaySeconds + t), sign * reflectionLevel * std::exp(-t / decay)});
  }
  return taps;
}

// A second-order Butterworth low-pass (the bilinear-transform biquad), run in place.
void lowPass(kestrune::Signal& x, double cutoffHz) {
  const double w = 2.0 * pi * cutoffHz / static_cast<double>(sampleRate);
  const double q = 1.0 / std::numbers::sqrt2;
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  const double b0 = (1.0 - std::cos(w)) / 2.0 / a0, b1 = (1.0 - std::cos(w)) / a0, b2 = b0;
  const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& s : x) {
    const double y = b0 * s + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = s;
    y2 = y1;
    y1 = y;
    s = y;
  }
}

// The sweep through the system, long enough to hold the whole tail, with its peak at
// `recordedPeak`.
kestrune::Signal record(const kestrune::Signal& sweep) {
  const std::vector<Tap> taps = makeTaps();
  int64_t longest = 0;
  for (const Tap& tap : taps) longest = std::max(longest, tap.delay);
  // A few milliseconds more let the low-pass ring out.
  const auto length = static_cast<int64_t>(sweep.size()) + longest + samplesOf(0.005);
  kestrune::Signal out(static_cast<size_t>(length), 0.0);
  for (const Tap& tap : taps) {
    for (size_t i = 0; i < sweep.size(); ++i)
      out[i + static_cast<size_t>(tap.delay)] += tap.gain * sweep[i];
  }
  lowPass(out, lowPassHz);
  double peak = 0.0;
  for (const double s : out) peak = std::max(peak, std::fabs(s));
  for (double& s : out) s *= recordedPeak / peak;
  return out;
}

bool write(const std::filesystem::path& path, const kestrune::Signal& signal) {
  const auto written =
      kestrune::wav::WriteWAVFileWithOptions(path.string(), signal, sampleRate, bitDepth);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return false;
  }
  std::printf("wrote %s (%zu samples)\n", path.string().c_str(), signal.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [output directory]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir =
      argc == 2 ? std::filesystem::path(argv[1]) : std::filesystem::path(__FILE__).parent_path();
  const kestrune::Signal sweep = makeSweep();
  const kestrune::Signal recorded = record(sweep);
  return write(dir / "sweep.wav", sweep) && write(dir / "recorded.wav", recorded) ? 0 : 1;
}
