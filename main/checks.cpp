// The measurement checks: figures from the raw IR and the recording, and their warning lines.
#include "main/checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrune/signal.h"
#include "pkg/base/parallel.h"

namespace kestrune::main {
namespace {

constexpr double samplesPerMs = static_cast<double>(workingRate) / 1000.0;

// A sample of the sweep over this magnitude sounds (-100 dBFS).
constexpr double sweepSilence = 1e-5;

// Late start: what lies in the 50 ms before time 0 is looked at. A sound measurement holds
// noise there (harmonics lie further back: a second harmonic lies T ln 2 / ln(f_hi / f_lo)
// before time 0, 100 ms for a 1 s sweep over 20 Hz - 20 kHz), and the pre-ringing of the
// band's high edge for a system that starts at sample 0: 35 dB under the IR's peak or more in
// the tests' simulated captures. A response that arrived before the recording started lies
// there 28 dB over the IR's peak or more.
constexpr double earlyWindowMs = 50;
constexpr double earlyLimitDb = -15;

// Clipping: a peak that reaches full scale once is no clipping; a second sample there is.
constexpr int64_t clippedLimit = 2;

// Stopped early: the level of the last 20 ms of the part of the IR that every frequency of the
// sweep reaches (the recording's length past the sweep's end) against the noise floor, taken
// from 50 to 5 ms before time 0, where nothing but noise lies. A response still this far over
// it, still falling there and not yet this far under the IR's peak is cut off by the
// recording's end (a room ringing for 1 s, recorded 0.1 s past the sweep: 47 dB over the floor,
// 42 dB under the peak). With no noise at all the floor is next to nothing, so a tail far over
// it but more than 60 dB under the peak is no response cut off.
constexpr double tailWindowMs = 20;
constexpr double floorFromMs = 50, floorToMs = 5;
constexpr double tailOverFloorDb = 20;
constexpr double tailUnderPeakDb = -60;

// The wrong sweep: the strongest sample from 50 ms before time 0 on holds 0.1 % of the energy
// there or less. A cabinet or a room holds several per cent in it (13 % or more in the tests'
// simulated captures, 2 % for the example's reflections); a recording of another sweep
// deconvolved gives a chirp spread over the whole IR (0.0045 % for a 50 Hz - 10 kHz 5 s sweep
// played for a 20 Hz - 20 kHz 3 s one).
constexpr double dominanceLimitDb = -30;

// The length: the IR written must keep at least this much after the response's peak.
constexpr double keptAfterPeakMs = 10;
// The response starts where the IR first comes within onsetUnderPeakDb of its peak.
const double onsetUnderPeak = std::pow(10.0, -onsetUnderPeakDb / 20);

double dB(double ratio) { return 20 * std::log10(ratio); }

// %.2g: a share that is a few per cent at best needs no more.
std::string twoDigits(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2g", value);
  return text.data();
}

std::string wholeMs(double samples) {
  return std::to_string(std::max<long>(1, std::lround(samples / samplesPerMs)));
}

SignalPeak peakOfBlock(std::span<const double> x) {
  SignalPeak p;
  for (size_t i = 0; i < x.size(); ++i) {
    const double m = std::fabs(x[i]);
    if (m > p.magnitude) p.magnitude = m, p.at = i;
    p.energy += x[i] * x[i];
  }
  return p;
}

// The blocks of PeakOf.
constexpr size_t peakBlock = size_t{1} << 16;

double rms(std::span<const double> x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (const double v : x) sum += v * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

size_t samplesOfMs(double ms) { return static_cast<size_t>(std::lround(ms * samplesPerMs)); }

// The last `ms` of `x`, or all of it.
std::span<const double> lastMs(std::span<const double> x, double ms) {
  return x.last(std::min(x.size(), samplesOfMs(ms)));
}

void lateStart(const Measurement& m, const SignalPeak& peak, const SignalPeak& early,
               std::vector<std::string>& out) {
  if (early.magnitude == 0 || dB(early.magnitude / peak.magnitude) <= earlyLimitDb) return;
  const size_t window = lastMs(m.beforeTimeZero, earlyWindowMs).size();
  out.push_back("Warning: the recording seems to start about " +
                wholeMs(static_cast<double>(window - early.at)) +
                " ms after the sweep: the start of the response is lost; start the recording "
                "before the sweep (or, if the two files are given the other way round, swap "
                "--sweep and --recorded)");
}

void clipping(const Measurement& m, std::vector<std::string>& out) {
  if (m.clippedSamples < clippedLimit) return;
  out.push_back("Warning: " + std::to_string(m.clippedSamples) +
                " samples of the recording are at full scale: it clipped, and the clipper's "
                "distortion is in the IR; record with less gain");
}

void stoppedEarly(const Measurement& m, const SignalPeak& peak, std::vector<std::string>& out) {
  const auto irSamples = static_cast<int64_t>(m.ir.size());
  const int64_t whole = irSamples - m.sweepSamples;
  if (whole <= 0) {
    out.push_back(
        "Warning: the recording ends before the sweep does: the end of the response "
        "is lost; record until the sound has died away after the sweep");
    return;
  }
  const auto window = std::min(samplesOfMs(tailWindowMs), static_cast<size_t>(whole) / 4);
  if (window == 0) return;
  const auto end = static_cast<size_t>(whole);
  const double tail = rms(m.ir.subspan(end - window, window));
  const double middle = rms(m.ir.subspan(end / 2, window));
  const std::span<const double> early = lastMs(m.beforeTimeZero, floorFromMs);
  const double floor =
      rms(early.first(early.size() - std::min(early.size(), samplesOfMs(floorToMs))));
  const double overFloor = floor > 0 ? dB(tail / floor) : 1000.0;
  if (tail == 0 || overFloor < tailOverFloorDb || !(tail < middle) ||
      dB(tail / peak.magnitude) < tailUnderPeakDb) {
    return;
  }
  out.push_back("Warning: the recording seems to stop before the response has died away: " +
                wholeMs(static_cast<double>(whole)) + " ms after the sweep it is still " +
                std::to_string(std::lround(overFloor)) +
                " dB over the noise floor and falling; record longer after the sweep");
}

// Whether the strongest sample of the deconvolution from 50 ms before time 0 on, `strongest`,
// holds too small a share of its energy; logs the warning then.
bool noDominantArrival(double strongest, double energy, std::vector<std::string>& out) {
  const double share = strongest * strongest / energy;
  if (10 * std::log10(share) > dominanceLimitDb) return false;
  out.push_back("Warning: the IR has no dominant arrival (its peak holds " +
                twoDigits(share * 100) +
                " % of its energy): the sweep given may not be the one that was played");
  return true;
}

void lengthKeepsNone(const Measurement& m, const SignalPeak& peak, std::vector<std::string>& out) {
  if (!(m.lengthMs > 0)) return;
  const auto start = static_cast<size_t>(m.trimmedStart);
  if (peak.at < start) return;
  const double peakMs = static_cast<double>(peak.at - start) / samplesPerMs;
  if (m.lengthMs >= peakMs + keptAfterPeakMs) return;
  size_t onset = start;
  while (std::fabs(m.ir[onset]) < onsetUnderPeak * peak.magnitude) ++onset;
  out.push_back("Warning: the response starts about " +
                wholeMs(static_cast<double>(onset - start)) +
                " ms into the IR, and the length asked for keeps little or none of it; cut the "
                "pre-delay first (kestrune-plot prints the onset), or ask for a longer length");
}

}  // namespace

void SignalPeak::add(const SignalPeak& next, size_t offset) {
  if (next.magnitude > magnitude) magnitude = next.magnitude, at = offset + next.at;
  energy += next.energy;
}

SignalPeak PeakOf(std::span<const double> x) {
  const size_t block = peakBlock;
  std::vector<SignalPeak> blocks((x.size() + block - 1) / block);
  const auto count = static_cast<int64_t>(x.size());
  parallelFor(static_cast<int64_t>(blocks.size()), threadsFor(count),
              [x, block, &blocks](int64_t begin, int64_t end) {
                for (auto b = static_cast<size_t>(begin); b < static_cast<size_t>(end); ++b) {
                  blocks[b] =
                      peakOfBlock(x.subspan(b * block, std::min(block, x.size() - b * block)));
                }
              });
  SignalPeak p;
  for (size_t b = 0; b < blocks.size(); ++b) p.add(blocks[b], b * block);
  return p;
}

std::vector<std::string> MeasurementWarnings(const Measurement& m, const SignalPeak& peak) {
  std::vector<std::string> out;
  clipping(m, out);
  // Besides the IR, only the 50 ms before it are read: further back lie only noise and
  // harmonics.
  const SignalPeak early = PeakOf(lastMs(m.beforeTimeZero, earlyWindowMs));
  if (peak.magnitude == 0) return out;
  // Without a dominant arrival, or with the response before time 0, the IR's end and the
  // length kept say nothing more.
  if (noDominantArrival(std::max(peak.magnitude, early.magnitude), peak.energy + early.energy,
                        out)) {
    return out;
  }
  const size_t before = out.size();
  lateStart(m, peak, early, out);
  if (out.size() > before) return out;
  stoppedEarly(m, peak, out);
  lengthKeepsNone(m, peak, out);
  return out;
}

int64_t SoundingLength(std::span<const double> sweep) {
  size_t n = sweep.size();
  while (n > 0 && !(std::fabs(sweep[n - 1]) > sweepSilence)) --n;
  return static_cast<int64_t>(n);
}

}  // namespace kestrune::main
