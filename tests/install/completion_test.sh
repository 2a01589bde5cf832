#!/usr/bin/env bash
# Sources the bash completion script and checks what Tab offers for a table of command lines,
# in a directory holding WAV files in both cases, another file and a subdirectory.
# Usage: completion_test.sh COMPLETION_SCRIPT
set -euo pipefail
script=$1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-completion-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/takes" "$tmp/takes/old"
touch "$tmp/takes/sweep.wav" "$tmp/takes/Room.WAV" "$tmp/takes/notes.txt" "$tmp/takes/sweep.flac"
cd "$tmp"

# shellcheck source=/dev/null
source "$script"
[[ $(complete -p kestrune) == 'complete -F _kestrune kestrune' ]] ||
  { echo "FAIL: the script does not register _kestrune for kestrune" >&2; exit 1; }

failures=0
# check EXPECTED WORD...: completes the last WORD of "kestrune WORD..." and compares the sorted
# offers, one line each, with EXPECTED ("" for none).
check() {
  local expected=$1
  shift
  COMP_WORDS=(kestrune "$@")
  COMP_CWORD=$#
  COMP_LINE="kestrune $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _kestrune
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
  got=${got% }
  if [[ $got != "$expected" ]]; then
    echo "FAIL: kestrune $* <Tab>: expected [$expected], got [$got]" >&2
    failures=$((failures + 1))
  fi
}

# Options, two dashes and one.
check "--sweep" --sw
check "-sweep" -sw
check "--sample-rate --sweep" --s
check "-h -help" --sweep a.wav -h
check "--help" --h
check "-recorded" --mpt -rec
check "--length-ms" --len
check "" --nosuch
# The values of the rate and the depth, as the next word and after "=".
check "44100 48000 88200 96000" --sample-rate ""
check "44100 48000" --sample-rate 4
check "88200" -sample-rate 8
check "16 24 32" --bit-depth ""
check "24" -bit-depth 2
check "16 24 32" --bit-depth =
check "32" --bit-depth = 3
check "--bit-depth=32" --bit-depth=3
check "-sample-rate=96000" -sample-rate=9
# Numbers without a list: nothing, not file names.
check "" --normalize ""
check "" --length-ms ""
# WAV files (any case) and directories after the three paths.
check "takes" --sweep ""
check "takes/Room.WAV takes/old takes/sweep.wav" --sweep takes/
check "takes/sweep.wav" --recorded takes/s
check "takes/Room.WAV takes/old takes/sweep.wav" --output = takes/
check "-output=takes/Room.WAV" -output=takes/R
# The help command and its topic.
check "help" he
check "help" help ""

[[ $failures -eq 0 ]] || exit 1
echo "completion test passed"
