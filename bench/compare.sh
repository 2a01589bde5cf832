#!/usr/bin/env bash
# Times kestrune against the numpy/soundfile script on the same measurement, alternating the
# runs, first on every core and then all of it again on two (taskset -c 0-1), and prints for
# plain and --mpt the median wall time and peak resident memory of each, the ratios (script's
# time / kestrune's, kestrune's memory / the script's) and kestrune's peak memory in bytes per
# point of its transform (the fftLen it logs).
#
# usage: bench/compare.sh [SECONDS=60] [RUNS=5]
# KESTRUNE_THREADS, when set, is passed on to kestrune: the most threads its transforms and
# passes use (each uses fewer where its length does not pay for more).
# KESTRUNE_BIN, when set, names an already built kestrune to time instead of building
# build/release (for comparing two builds, or a build directory of one's own).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-5}

# The packages come from tools/bootstrap; this script installs nothing. Without the script's
# Python modules only kestrune is timed.
[ -x /usr/bin/time ] || { echo "compare.sh: /usr/bin/time is missing (tools/bootstrap installs it)" >&2; exit 1; }
script=1
if ! /usr/bin/python3 -c 'import numpy, scipy, soundfile' 2>/dev/null; then
  echo "numpy, scipy or soundfile missing (tools/bootstrap installs them): timing kestrune alone" >&2
  script=0
fi
kestrune=${KESTRUNE_BIN:-build/release/kestrune}
if [ -z "${KESTRUNE_BIN:-}" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target kestrune >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/make_inputs.py "$seconds" "$work"
echo "input: ${seconds} s at 96000 Hz, 24-bit mono; $(nproc) cores; $(lscpu | sed -n 's/^Model name: *//p')"

# shellcheck source=bench/timing.sh
source bench/timing.sh

# The transform length, from kestrune's first deconvolution line.
fft_len=$("$kestrune" --sweep "$work/sweep.wav" --recorded "$work/recorded.wav" \
  --output "$work/k.wav" 2>&1 >/dev/null | sed -n 's/.*\[deconvolve\] sweep: .*fftLen: \([0-9]*\).*/\1/p' | head -n 1)
echo "fftLen: $fft_len points"

for cores in "$(nproc)" 2; do
  pin=(); [ "$cores" = 2 ] && pin=(taskset -c 0-1)
  for mode in plain mpt; do
    flag=(); [ "$mode" = mpt ] && flag=(--mpt)
    : > "$work/k.$mode"; : > "$work/p.$mode"
    for _ in $(seq "$runs"); do
      measure "$work/k.$mode" "${pin[@]}" "$kestrune" --sweep "$work/sweep.wav" \
        --recorded "$work/recorded.wav" --output "$work/k.wav" "${flag[@]}"
      if [ "$script" = 1 ]; then
        measure "$work/p.$mode" "${pin[@]}" /usr/bin/python3 bench/reference.py "$work/sweep.wav" \
          "$work/recorded.wav" "$work/p.wav" "${flag[@]}"
      fi
    done
    kt=$(cut -d' ' -f1 "$work/k.$mode" | median); km=$(cut -d' ' -f2 "$work/k.$mode" | median)
    if [ "$script" = 0 ]; then
      awk -v cores="$cores" -v mode="$mode" -v kt="$kt" -v km="$km" -v points="$fft_len" 'BEGIN {
        printf "%-3s cores %-5s kestrune %6.3f s %7.1f MiB %5.1f B/point\n",
          cores, mode, kt, km / 1024, km * 1024 / points }'
      continue
    fi
    pt=$(cut -d' ' -f1 "$work/p.$mode" | median); pm=$(cut -d' ' -f2 "$work/p.$mode" | median)
    awk -v cores="$cores" -v mode="$mode" -v kt="$kt" -v km="$km" -v pt="$pt" -v pm="$pm" \
      -v points="$fft_len" 'BEGIN {
      printf "%-3s cores %-5s kestrune %6.3f s %7.1f MiB %5.1f B/point | script %6.3f s %7.1f MiB | %.2fx faster, %.2f of the memory\n",
        cores, mode, kt, km / 1024, km * 1024 / points, pt, pm / 1024, pt / kt, km / pm }'
  done
done
