# The timing helpers of compare.sh and ab.sh, sourced by both; they need $work, a scratch
# folder.

# Runs one command, appending "wall_seconds max_rss_kb" to the file $1: the wall time from the
# shell's microsecond clock (time's own is in hundredths), the peak memory from time.
measure() {
  local out=$1; shift
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$work/t" "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/t")" >> "$out"
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
