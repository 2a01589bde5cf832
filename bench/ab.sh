#!/usr/bin/env bash
# Times two builds of kestrune against each other on one generated measurement, alternating
# their runs so that both meet the same load, on every core and then under taskset -c 0,1,
# plain and with --mpt, and prints the median wall time and peak resident memory of each and
# the second's time over the first's.
#
# usage: bench/ab.sh A_BIN B_BIN [SECONDS=60] [RUNS=9]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 A_BIN B_BIN [SECONDS] [RUNS]" >&2; exit 2; }
a=$(realpath "$1")
b=$(realpath "$2")
seconds=${3:-60}
runs=${4:-9}
[ -x /usr/bin/time ] || { echo "ab.sh: /usr/bin/time is missing (tools/bootstrap installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/make_inputs.py "$seconds" "$work"
echo "input: ${seconds} s at 96000 Hz, 24-bit mono; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"

# shellcheck source=bench/timing.sh
source bench/timing.sh

for cores in "$(nproc)" 2; do
  pin=(); [ "$cores" = 2 ] && pin=(taskset -c 0,1)
  for mode in plain mpt; do
    flag=(); [ "$mode" = mpt ] && flag=(--mpt)
    : > "$work/a.t"; : > "$work/b.t"
    for _ in $(seq "$runs"); do
      for which in a b; do
        bin=$a; [ "$which" = b ] && bin=$b
        measure "$work/$which.t" "${pin[@]}" "$bin" --sweep "$work/sweep.wav" \
          --recorded "$work/recorded.wav" --output "$work/$which.wav" "${flag[@]}"
      done
    done
    at=$(cut -d' ' -f1 "$work/a.t" | median); am=$(cut -d' ' -f2 "$work/a.t" | median)
    bt=$(cut -d' ' -f1 "$work/b.t" | median); bm=$(cut -d' ' -f2 "$work/b.t" | median)
    awk -v c="$cores" -v m="$mode" -v at="$at" -v am="$am" -v bt="$bt" -v bm="$bm" 'BEGIN {
      printf "%-3s cores %-5s A %6.3f s %7.1f MiB | B %6.3f s %7.1f MiB | B/A time %.3f\n",
        c, m, at, am / 1024, bt, bm / 1024, bt / at }'
  done
done
