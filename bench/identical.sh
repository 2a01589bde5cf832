#!/usr/bin/env bash
# Checks that two builds of kestrune write the same bytes and log the same lines: on the
# example sweep and recording and on a generated measurement of SECONDS seconds, plain and
# with --mpt, in a few output formats, at KESTRUNE_THREADS 1, 2 and unset (every core).
# Every output file is compared with cmp, the log lines with their date and time cut off,
# and the exit statuses. Then the same under address-space limits (ulimit -v) from 300 to
# 1450 MiB in steps of 50, plain and with --mpt, where memory runs out at every stage.
#
# usage: bench/identical.sh BEFORE_BIN AFTER_BIN [SECONDS=60]
# EXCITATION=noise measures with white noise instead of a sine sweep (make_inputs.py), and
# leaves the example pair out: the input to compare builds on when one of them changes only
# what a sine sweep goes through.
# Exits 0 when every run matches; otherwise names each run that differs and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BIN AFTER_BIN [SECONDS]" >&2; exit 2; }
before=$(realpath "$1")
after=$(realpath "$2")
seconds=${3:-60}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/long"
/usr/bin/python3 bench/make_inputs.py "$seconds" "$work/long" "${EXCITATION:-sweep}"

inputs=("$work/long/sweep.wav $work/long/recorded.wav")
# The example pair is a sine sweep: measured only with the sweep.
[ "${EXCITATION:-sweep}" != sweep ] || inputs=("examples/sweep.wav examples/recorded.wav" "${inputs[@]}")
formats=("" "--sample-rate 48000 --bit-depth 16" "--length-ms 500 --bit-depth 32 --normalize 0.5")

# Runs one build with the rest as its arguments, writing into $work/out (the same path for
# both builds, so that the lines naming it match), and moves the result to the folder $1: the
# files, the exit status and the log lines without their "YYYY/MM/DD HH:MM:SS " prefix.
run() {
  local dest=$1; shift
  rm -rf "$work/out" "$dest"
  mkdir "$work/out"
  local status=0
  "$@" --output "$work/out/ir.wav" 2>"$work/log.raw" >/dev/null || status=$?
  { echo "status $status"
    sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##' "$work/log.raw"
  } > "$work/out/log"
  mv "$work/out" "$dest"
}

failed=0
runs=0
# Runs both builds with the rest as the command's words ("BIN" standing for the build) and
# counts the run as differing, named $1, unless files, status and log lines all match.
compare() {
  local what=$1; shift
  local words=("$@")
  run "$work/a" "${words[@]/#BIN/$before}"
  run "$work/b" "${words[@]/#BIN/$after}"
  runs=$((runs + 1))
  if ! diff -r "$work/a" "$work/b" >/dev/null; then
    echo "DIFFERS: $what"
    diff -r "$work/a" "$work/b" | head -n 5 || true
    failed=$((failed + 1))
  fi
}
for input in "${inputs[@]}"; do
  read -r sweep recorded <<<"$input"
  for format in "${formats[@]}"; do
    for mpt in "" "--mpt"; do
      for threads in 1 2 all; do
        env=(env -u KESTRUNE_THREADS)
        [ "$threads" = all ] || env=(env KESTRUNE_THREADS="$threads")
        # shellcheck disable=SC2206  # the format's words are separate arguments
        args=(--sweep "$sweep" --recorded "$recorded" $format $mpt)
        compare "$(basename "$(dirname "$sweep")")/$(basename "$sweep") [${format:-defaults}] ${mpt:-plain} threads=$threads" \
          "${env[@]}" BIN "${args[@]}"
      done
    done
  done
done
# Under memory limits: the inputs of bench/memory_sweep.sh.
mkdir -p "$work/memory"
/usr/bin/python3 bench/make_memory_inputs.py "$work/memory"
for limit in $(seq 300 50 1450); do
  for mpt in "" "--mpt"; do
    args=(--sweep "$work/memory/sweep.wav" --recorded "$work/memory/recorded.wav" $mpt)
    compare "ulimit -v $limit MiB ${mpt:-plain}" \
      bash -c 'ulimit -v $0; exec "$@"' $((limit * 1024)) BIN "${args[@]}"
  done
done

echo "$runs runs, $failed differ ($seconds s ${EXCITATION:-sweep} measurement and memory limits; files compared byte for byte, logs without timestamps)"
[ "$failed" -eq 0 ]
