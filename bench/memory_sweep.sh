#!/usr/bin/env bash
# The out-of-memory sweep: runs BIN on a recording of 2^24 + 1 samples (8-bit mono, 96 kHz,
# 16 MiB of file) under every address-space limit (ulimit -v) from 300 to 1450 MiB in 25 MiB
# steps, plain and with --mpt. Each run must end in success or with status 1 and one
# "not enough memory to process N samples" line last; anything else (a signal, another status,
# another last line, a hang past 120 s) is listed. Prints the counts and exits 1 when any run
# is neither.
#
#   bench/memory_sweep.sh BIN [FIRST_MIB LAST_MIB STEP_MIB]
set -euo pipefail
bin=$(realpath "${1:?usage: $0 BIN [FIRST_MIB LAST_MIB STEP_MIB]}")
first=${2:-300} last=${3:-1450} step=${4:-25}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$(dirname "$0")/make_memory_inputs.py" "$dir"

success=0 oneline=0 other=0
for mode in plain mpt; do
  # A failing run writes no file, except that with --mpt the IR may be written before the
  # companion fails: then only the companion must be missing.
  extra=() output=ir.wav
  [ "$mode" = mpt ] && extra=(--mpt) output=ir_mpt.wav
  for ((mib = first; mib <= last; mib += step)); do
    rm -f "$dir/ir.wav" "$dir/ir_mpt.wav"
    set +e
    (ulimit -v $((mib * 1024)); exec timeout -s KILL 120 "$bin" --sweep "$dir/sweep.wav" \
      --recorded "$dir/recorded.wav" --output "$dir/ir.wav" "${extra[@]}") 2>"$dir/err" >/dev/null
    status=$?
    set -e
    lastLine=$(tail -n 1 "$dir/err")
    lines=$(grep -c "not enough memory" "$dir/err" || true)
    if [ "$status" -eq 0 ] && [ "$lastLine" != "${lastLine%Impulse response generated successfully!}" ]; then
      success=$((success + 1))
    elif [ "$status" -eq 1 ] && [ "$lines" -eq 1 ] &&
         [[ "$lastLine" =~ ^[0-9/]+\ [0-9:]+\ not\ enough\ memory\ to\ process\ [0-9]+\ samples$ ]] &&
         [ ! -e "$dir/$output" ]; then
      oneline=$((oneline + 1))
    else
      other=$((other + 1))
      echo "$mode ${mib} MiB: status $status, last line: $lastLine"
    fi
  done
done
echo "$(basename "$bin") $first..$last MiB step $step, plain and --mpt:" \
  "success $success, not-enough-memory line $oneline, other $other"
[ "$other" -eq 0 ]
