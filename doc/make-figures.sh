#!/usr/bin/env bash
# Makes again what the documentation shows of the example measurement: prints the worked
# example's run and log (README.md) and kestrune-plot's report on the IR of the same recording
# started half a second early (doc/measuring.md), and draws doc/example-ir.png from the example's
# IR and its minimum-phase companion. Paste the printed blocks where they stand.
#
#   doc/make-figures.sh [BUILD_DIR]     BUILD_DIR holds the kestrune binary (default: build/release)
#
# Needs sox, and python3 with numpy and matplotlib (tools/bootstrap --dev installs them).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
kestrune=$(cd "${1:-$src/build/release}" && pwd)/kestrune
[ -x "$kestrune" ] || { echo "no kestrune binary at $kestrune" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The run as README.md shows it, from a directory whose examples/ is the source tree's.
mkdir "$tmp/plain" "$tmp/early"
ln -s "$src/examples" "$tmp/plain/examples"
run=(--sweep examples/sweep.wav --recorded examples/recorded.wav --output ir.wav)
echo "--- README.md, the worked example:"
echo "\$ build/release/kestrune ${run[*]}"
(cd "$tmp/plain" && "$kestrune" "${run[@]}" 2>&1)

# The same recording with half a second of silence before it: a recording started first.
sox "$src/examples/recorded.wav" "$tmp/early/recorded.wav" pad 0.5
(cd "$tmp/early" &&
  "$kestrune" --sweep "$src/examples/sweep.wav" --recorded recorded.wav --output ir.wav 2>/dev/null)
echo "--- doc/measuring.md, an IR whose recording started 500 ms early:"
echo "\$ kestrune-plot ir.wav"
(cd "$tmp/early" && "$src/tools/plot-ir" ir.wav)

# The picture: the example's IR and its companion.
(cd "$tmp/plain" && "$kestrune" "${run[@]}" --mpt 2>/dev/null &&
  MPLCONFIGDIR=$tmp/mpl "$src/tools/plot-ir" ir.wav ir_mpt.wav -o "$src/doc/example-ir.png" \
    --ms 10 --smooth >/dev/null)
echo "--- drew $src/doc/example-ir.png"
