#!/usr/bin/env bash
# Times kestrune against the numpy/soundfile script on the same measurement, alternating the
# runs, and prints the median wall time and peak resident memory of each and their ratios.
#
# usage: bench/compare.sh [SECONDS=60] [RUNS=5]
# KESTRUNE_THREADS, when set, is passed on to kestrune (the FFT thread count).
# KESTRUNE_BIN, when set, names an already built kestrune to time instead of building
# build/release (for comparing two builds, or a build directory of one's own).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-5}

need=()
for p in python3-numpy python3-scipy python3-soundfile time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -q >/dev/null && "${as_root[@]}" apt-get install -y -q "${need[@]}" >/dev/null
fi
kestrune=${KESTRUNE_BIN:-build/release/kestrune}
if [ -z "${KESTRUNE_BIN:-}" ]; then
  tools/bootstrap
  cmake --preset release >/dev/null && cmake --build --preset release --target kestrune >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/make_inputs.py "$seconds" "$work"
echo "input: ${seconds} s at 96000 Hz, 24-bit mono; $(nproc) cores; $(lscpu | sed -n 's/^Model name: *//p')"

# Runs one command, appending "wall_seconds max_rss_kb" to the file $1.
measure() {
  local out=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null 2>&1
  cat "$work/t" >> "$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

for mode in plain mpt; do
  flag=(); [ "$mode" = mpt ] && flag=(--mpt)
  : > "$work/k.$mode"; : > "$work/p.$mode"
  for _ in $(seq "$runs"); do
    measure "$work/k.$mode" "$kestrune" --sweep "$work/sweep.wav" \
      --recorded "$work/recorded.wav" --output "$work/k.wav" "${flag[@]}"
    measure "$work/p.$mode" /usr/bin/python3 bench/reference.py "$work/sweep.wav" \
      "$work/recorded.wav" "$work/p.wav" "${flag[@]}"
  done
  kt=$(cut -d' ' -f1 "$work/k.$mode" | median); km=$(cut -d' ' -f2 "$work/k.$mode" | median)
  pt=$(cut -d' ' -f1 "$work/p.$mode" | median); pm=$(cut -d' ' -f2 "$work/p.$mode" | median)
  awk -v mode="$mode" -v kt="$kt" -v km="$km" -v pt="$pt" -v pm="$pm" 'BEGIN {
    printf "%-5s kestrune %6.3f s %7.1f MB | script %6.3f s %7.1f MB | %.2fx faster, %.2f of the memory\n",
      mode, kt, km / 1024, pt, pm / 1024, pt / kt, km / pm }'
done
