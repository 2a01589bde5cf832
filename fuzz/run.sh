#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang-14, ASan and UBSan) and runs each one for
# a bounded time on a working copy of its seeds and past crashes in the build tree. Fails when
# any target crashes, leaks, times out or runs out of memory; the input is left under
# build/fuzz/fuzz-run/artifacts/<target>/ to become a regression.
# Usage: fuzz/run.sh [SECONDS]   (default $FUZZ_SECONDS, else 20; FUZZ_SECONDS=3600 for an hour)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-20}}
case $seconds in
  '' | *[!0-9]*) echo "fuzz/run.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "${FUZZ_JOBS:-$(nproc)}" \
  --target wav_reader_fuzz wav_structure_fuzz command_line_fuzz signal_fuzz

build=build/fuzz
work=$build/fuzz-run
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Options beyond the shared ones. A WAV file converted up from a tiny rate may legitimately
# need many times its size; the target itself passes over inputs that would need more than
# 32 MiB of samples, so any allocation above 64 MiB is a fault.
options_for() {
  case $1 in
    wav_reader_fuzz | wav_structure_fuzz) echo "-max_len=65536 -malloc_limit_mb=64" ;;
    signal_fuzz) echo "-max_len=16384 -malloc_limit_mb=256" ;;
    *) echo "-malloc_limit_mb=256" ;;
  esac
}

failed=()
for target in wav_reader_fuzz wav_structure_fuzz command_line_fuzz signal_fuzz; do
  corpus=$work/corpus/$target
  artifacts=$work/artifacts/$target
  log=$work/$target.log
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*
  # The working corpus keeps what earlier runs found; the committed inputs are added to it.
  # The structure target starts from the reader target's WAV seeds.
  seeds=$target
  [ "$target" = wav_structure_fuzz ] && seeds=wav_reader_fuzz
  for dir in fuzz/corpus/$seeds fuzz/regressions/$target; do
    [ -d "$dir" ] || continue
    find "$dir" -maxdepth 1 -type f ! -name '.*' -exec cp -f {} "$corpus"/ \;
  done

  echo "fuzzing $target for ${seconds}s" >&2
  # shellcheck disable=SC2046 # the options are words on purpose
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      $(options_for "$target") -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" >"$log" 2>&1; then
    status=0
  else
    status=$?
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$artifacts" -type f | wc -l)
  echo "$target: ${runs:-?} runs in ${seconds}s, exit $status, $found artifact(s)" >&2
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    tail -n 60 "$log" >&2
    find "$artifacts" -type f >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz/run.sh: failures in ${failed[*]} (logs in $work)" >&2
  exit 1
fi
echo "fuzz/run.sh: all targets clean" >&2
