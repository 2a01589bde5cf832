#!/bin/sh
# Installs the build tree into a temporary prefix, checks the installed command, manual page and
# README, then builds examples/consumer against the installed CMake package and runs it on the
# example measurement.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR CXX_COMPILER [CONFIG]
set -eu
cmake=$1 build=$2 source=$3 cxx=$4 config=${5:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" ${config:+--config "$config"} >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install"; }

for f in bin/kestrune share/man/man1/kestrune.1 share/doc/kestrune/README.md \
         include/kestrune/pkg/base/expected.h include/kestrune/pkg/base/signal.h \
         include/kestrune/pkg/convolve/convolve.h include/kestrune/pkg/wav/wav.h; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/bin/kestrune" ] || fail "bin/kestrune is not executable"
libdir=$(dirname "$(find "$prefix" -name libkestrune.a | head -n 1)")
[ -f "$libdir/libkestrune.a" ] || fail "libkestrune.a is not installed"
[ -f "$libdir/cmake/kestrune/kestrune-config.cmake" ] || fail "kestrune-config.cmake is not installed"
# Internal headers stay in the source tree.
[ ! -e "$prefix/include/kestrune/pkg/convolve/internal.h" ] || fail "internal.h is installed"

# The installed page renders with neither groff nor man warning about it.
page=$prefix/share/man/man1/kestrune.1
groff -ww -man -z "$page" 2>"$tmp/groff.err" || fail "groff failed on the installed page"
[ ! -s "$tmp/groff.err" ] || { cat "$tmp/groff.err" >&2; fail "groff warns about the installed page"; }
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$tmp/man.txt" 2>"$tmp/man.err" ||
  fail "man -l failed on the installed page"
[ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err" >&2; fail "man -l warns about the installed page"; }
grep -q '^KESTRUNE(1)' "$tmp/man.txt" || fail "man -l output lacks the KESTRUNE(1) heading"
grep -q 'trim-threshold' "$tmp/man.txt" || fail "man -l output lacks the options"

# The installed command runs from its new place.
"$prefix/bin/kestrune" --help >/dev/null || fail "installed kestrune --help failed"

# A project outside the tree finds the package and links kestrune::kestrune.
"$cmake" -S "$source/examples/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" ${config:+-DCMAKE_BUILD_TYPE="$config"} >"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log" >&2; fail "the consumer project does not configure"; }
"$cmake" --build "$tmp/consumer" >"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log" >&2; fail "the consumer project does not build"; }

sweep=$source/examples/sweep.wav recorded=$source/examples/recorded.wav
if [ ! -f "$sweep" ] || [ ! -f "$recorded" ]; then
  echo "examples/sweep.wav or recorded.wav is absent: the consumer was built but not run"
  exit 0
fi
"$tmp/consumer/ir_peak" "$sweep" "$recorded" "$tmp/ir.wav" >"$tmp/consumer.out" ||
  fail "the consumer failed on the example files"
cat "$tmp/consumer.out"
grep -q '^IR: [1-9][0-9]* samples at 96000 Hz' "$tmp/consumer.out" || fail "the consumer found no IR"
[ "$(head -c 4 "$tmp/ir.wav")" = RIFF ] || fail "the consumer's IR is not a RIFF file"

# The installed command on the same files.
"$prefix/bin/kestrune" --sweep "$sweep" --recorded "$recorded" --output "$tmp/cli.wav" 2>"$tmp/cli.err" ||
  { cat "$tmp/cli.err" >&2; fail "installed kestrune failed on the example files"; }
[ "$(head -c 4 "$tmp/cli.wav")" = RIFF ] || fail "installed kestrune wrote no RIFF file"
echo "install test passed"
