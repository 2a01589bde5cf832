// Runs every signal function on short signals made from arbitrary bytes and checks what each
// promises: the length of its result, the samples it keeps, and that no input is written.
// Input: one mode byte, the parameters, then the samples of the sweep and of the recording.
// In the long mode (bits 2, 3 and 4 of the mode byte all set) the samples are repeated into one
// recording of at least 2^17 samples, the length from which the transforms split their work over
// threads, and only the two transforms are run.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kestrune/convolve.h"
#include "kestrune/log.h"
#include "kestrune/signal.h"

namespace {

using kestrune::Signal;
namespace convolve = kestrune::convolve;

// Longer conversions are passed over: they prove nothing more and cost time.
constexpr int64_t maxResampled = int64_t{1} << 20;
// The tool raises a rate at most 96 times (inputs under 1000 Hz are refused, and no output rate
// is above 96 kHz). A very high quality filter for a far larger ratio takes minutes to design
// and run, so such pairs are passed over too.
constexpr int64_t maxUpsampling = 96;
// The length from which the transforms run on several threads.
constexpr size_t threadedLength = size_t{1} << 17;
// The mode bits that ask for one long recording: one input in eight, as each costs as much as
// hundreds of short ones.
constexpr uint64_t longMode = 0x1C;

using kestrune::fuzz::check;

// Takes little-endian numbers off the front of the input; zeros once it runs out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint64_t Take(size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count && at_ < size_; ++i, ++at_) {
      value |= uint64_t{data_[at_]} << (8 * i);
    }
    return value;
  }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Either 16-bit codes scaled to +-4 (ordinary signals), or raw doubles: any bit pattern,
// NaN, infinities and subnormals included.
Signal takeSignal(Bytes& bytes, size_t count, bool raw) {
  Signal out(count);
  for (auto& x : out) {
    x = raw ? std::bit_cast<double>(bytes.Take(8))
            : static_cast<double>(static_cast<int16_t>(bytes.Take(2))) / 8192.0;
  }
  return out;
}

bool sameBits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

bool allFinite(std::span<const double> s) {
  return std::all_of(s.begin(), s.end(), [](double x) { return std::isfinite(x); });
}

int logLines = 0;

void checkTrimSilence(const Signal& data, double threshold) {
  const auto kept = convolve::TrimSilence(data, threshold);
  if (kept.empty()) return;
  check(data.size() >= 2, "a signal of fewer than two samples trims to nothing");
  check(kept.data() >= data.data() && kept.data() + kept.size() <= data.data() + data.size(),
        "TrimSilence returns a view into its input");
  const auto loud = [threshold](double x) { return std::fabs(x) > threshold; };
  if (std::any_of(data.begin(), data.end(), loud)) {
    check(loud(kept.front()) && loud(kept.back()), "TrimSilence keeps loud ends");
  } else {
    check(kept.size() == data.size(), "a signal without a loud sample is kept whole");
  }
}

void checkNormalize(const Signal& data, double targetPeak) {
  const Signal scaled = convolve::Normalize(data, targetPeak);
  check(scaled.size() == data.size(), "Normalize keeps the length");
  double peak = 0.0;
  for (const double x : data) peak = std::max(peak, std::fabs(x));
  if (peak == 0.0) {
    check(sameBits(scaled, data), "a silent signal comes back unchanged");
    return;
  }
  // A subnormal peak makes the factor overflow; that scale is outside what can be met.
  if (!allFinite(data) || peak < DBL_MIN || !allFinite(scaled)) return;
  double scaledPeak = 0.0;
  for (const double x : scaled) scaledPeak = std::max(scaledPeak, std::fabs(x));
  check(std::fabs(scaledPeak - std::fabs(targetPeak)) <= 1e-12 * std::fabs(targetPeak),
        "Normalize reaches the target peak");
}

void checkTrimOrPad(const Signal& data, int64_t targetSamples) {
  const Signal fitted = convolve::TrimOrPad(data, targetSamples);
  check(static_cast<int64_t>(fitted.size()) == targetSamples, "TrimOrPad gives targetSamples");
  const size_t kept = std::min(data.size(), fitted.size());
  check(sameBits(std::span(fitted).first(kept), std::span(data).first(kept)),
        "TrimOrPad keeps the leading samples");
  check(std::all_of(fitted.begin() + static_cast<std::ptrdiff_t>(kept), fitted.end(),
                    [](double x) { return x == 0.0; }),
        "TrimOrPad pads with zeros");
}

void checkResample(const Signal& data, int64_t fromRate, int64_t toRate) {
  const double ratio = static_cast<double>(toRate) / static_cast<double>(fromRate);
  const auto want = static_cast<int64_t>(ratio * static_cast<double>(data.size()));
  if (want > maxResampled || toRate > maxUpsampling * fromRate) return;
  const Signal out = convolve::Resample(data, fromRate, toRate);
  check(static_cast<int64_t>(out.size()) == std::max<int64_t>(want, 0),
        "Resample gives trunc(ratio x length) samples");
  if (fromRate == toRate) {
    check(sameBits(out, data), "equal rates give a copy");
    return;
  }
  if (data.empty() || !allFinite(data)) return;
  // A band-limiting filter overshoots at steps, but its taps' magnitudes sum to a few units:
  // the output stays finite and within ten times the input's peak.
  double peak = 0.0;
  for (const double x : data) peak = std::max(peak, std::fabs(x));
  if (!std::isfinite(10 * peak)) return;
  for (const double x : out) {
    check(std::fabs(x) <= 10 * peak, "Resample stays within ten times the input's peak");
  }
}

Signal checkDeconvolve(const Signal& sweep, const Signal& recorded) {
  logLines = 0;
  Signal ir = convolve::Deconvolve(sweep, recorded);
  check(ir.size() == recorded.size(), "Deconvolve gives len(recorded) samples");
  check(logLines == 3, "Deconvolve logs three lines");
  return ir;
}

void checkMinimumPhase(const Signal& ir) {
  logLines = 0;
  const Signal out = convolve::MinimumPhaseTransform(ir);
  check(out.size() == ir.size(), "MinimumPhaseTransform keeps the length");
  check(logLines == (ir.empty() ? 0 : 1), "MinimumPhaseTransform logs one line");
  if (allFinite(ir) && !ir.empty()) {
    // Ordinary samples (16-bit codes) give an ordinary result, however the work was split.
    double peak = 0.0;
    for (const double x : ir) peak = std::max(peak, std::fabs(x));
    if (peak <= 4.0) check(allFinite(out), "MinimumPhaseTransform of ordinary samples is finite");
  }
}

// `samples` repeated, and cut, to `length` samples; zeros when there are none.
Signal repeated(const Signal& samples, size_t length) {
  Signal out(length, 0.0);
  if (samples.empty()) return out;
  for (size_t i = 0; i < length; ++i) out[i] = samples[i % samples.size()];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sinkInstalled = [] {
    kestrune::SetLogSink([](std::string_view) { ++logLines; });
    return true;
  }();
  (void)sinkInstalled;

  Bytes bytes(data, size);
  const auto mode = bytes.Take(1);
  const bool raw = (mode & 1u) != 0;
  const auto targetSamples = static_cast<int64_t>(bytes.Take(2));
  const auto fromRate = static_cast<int64_t>(bytes.Take(3)) + 1;
  const auto toRate =
      (mode & 2u) != 0 ? kestrune::workingRate : static_cast<int64_t>(bytes.Take(3)) + 1;
  const double threshold = static_cast<double>(bytes.Take(1)) / 256.0;
  const double targetPeak = static_cast<double>(static_cast<int8_t>(bytes.Take(1))) / 64.0;
  const auto sweepShare = bytes.Take(1);

  const size_t sampleBytes = raw ? 8 : 2;
  const size_t samples = bytes.Left() / sampleBytes;
  const size_t sweepLength = samples * sweepShare / 256;
  const Signal sweep = takeSignal(bytes, sweepLength, raw);
  const Signal recorded = takeSignal(bytes, samples - sweepLength, raw);
  const Signal sweepCopy = sweep, recordedCopy = recorded;

  if ((mode & longMode) == longMode) {
    // One long measurement: the recording at the threaded length or a little above, so that
    // lengths that are no power of two are met too; the sweep as it came.
    const size_t length = threadedLength + static_cast<size_t>(targetSamples % 4096);
    const Signal longRecording = repeated(recorded, length);
    const Signal longCopy = longRecording;
    const Signal ir = checkDeconvolve(sweep, longRecording);
    if (!raw) check(allFinite(ir), "Deconvolve of ordinary samples is finite");
    checkMinimumPhase(longRecording);
    check(sameBits(longRecording, longCopy) && sameBits(sweep, sweepCopy), "no input is written");
    return 0;
  }

  checkTrimSilence(recorded, threshold);
  checkNormalize(recorded, targetPeak);
  checkTrimOrPad(recorded, targetSamples);
  checkResample(recorded, fromRate, toRate);
  (void)checkDeconvolve(sweep, recorded);
  checkMinimumPhase(recorded);

  check(sameBits(sweep, sweepCopy) && sameBits(recorded, recordedCopy), "no input is written");
  return 0;
}
