#!/bin/sh
# Installs the build tree into a temporary prefix and builds examples/consumer there with
# `pkg-config --cflags --libs kestrune`, whose paths must be plain ones under that prefix. Then
# moves the installed tree elsewhere, as a user unpacking it under another prefix would, checks
# the installed command, plot tool, manual pages, completion, licence, README and examples, and
# builds examples/consumer against the moved tree with CMake through find_package(kestrune).
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR CXX_COMPILER [CONFIG]
set -eu
cmake=$1 build=$2 source=$3 cxx=$4 config=${5:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
first=$tmp/first
prefix=$tmp/moved/to/here

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$first" ${config:+--config "$config"} >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install"; }

# kestrune.pc names the prefix installed to, in plain paths. The same program built with
# pkg-config alone, without CMake.
pcdir=$(dirname "$(find "$first" -name kestrune.pc | head -n 1)")
[ -f "$pcdir/kestrune.pc" ] || fail "kestrune.pc is not installed"
libdir_first=$(dirname "$pcdir")
cflags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags kestrune) || fail "pkg-config does not find kestrune.pc"
case " $cflags " in
  *" -I$first/include "*) ;;
  *) fail "pkg-config --cflags kestrune gives: $cflags" ;;
esac
libs=$(PKG_CONFIG_PATH=$pcdir pkg-config --libs kestrune)
case " $libs " in
  *" -L$libdir_first -lkestrune "*) ;;
  *) fail "pkg-config --libs kestrune gives: $libs" ;;
esac
case "$cflags $libs" in *..*) fail "pkg-config gives paths with ..: $cflags $libs" ;; esac
echo "pkg-config --cflags --libs kestrune: $cflags $libs"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++20 -o "$tmp/ir_peak_pc" "$source/examples/consumer/ir_peak.cpp" $cflags $libs \
  >"$tmp/pc.log" 2>&1 || { cat "$tmp/pc.log" >&2; fail "the consumer does not build with pkg-config"; }

# Each public header compiles on its own with nothing but the installed tree: none leans on a
# header that was not installed or on another one included first.
for header in convolve expected log signal wav; do
  # shellcheck disable=SC2086 # the flags are words
  echo "#include \"kestrune/$header.h\"" | "$cxx" -std=c++20 -fsyntax-only -Wall -Werror -x c++ - $cflags \
    >"$tmp/header.log" 2>&1 || { cat "$tmp/header.log" >&2; fail "kestrune/$header.h does not compile alone"; }
done

mkdir -p "$(dirname "$prefix")"
mv "$first" "$prefix"

for f in bin/kestrune bin/kestrune-plot share/man/man1/kestrune.1.gz \
         share/man/man1/kestrune-plot.1.gz share/doc/kestrune/README.md share/doc/kestrune/measuring.md \
         share/doc/kestrune/examples/sweep.wav share/doc/kestrune/examples/recorded.wav \
         share/doc/kestrune-dev/examples/consumer/ir_peak.cpp \
         share/doc/kestrune/copyright share/doc/kestrune/changelog.gz \
         share/bash-completion/completions/kestrune \
         include/kestrune/convolve.h include/kestrune/expected.h include/kestrune/log.h \
         include/kestrune/signal.h include/kestrune/wav.h; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/bin/kestrune" ] || fail "bin/kestrune is not executable"
[ -x "$prefix/bin/kestrune-plot" ] || fail "bin/kestrune-plot is not executable"
cmp -s "$prefix/share/doc/kestrune/examples/sweep.wav" "$source/examples/sweep.wav" ||
  fail "the installed example sweep differs from examples/sweep.wav"
libdir=$(dirname "$(find "$prefix" -name libkestrune.a | head -n 1)")
[ -f "$libdir/libkestrune.a" ] || fail "libkestrune.a is not installed"
[ -f "$libdir/cmake/kestrune/kestrune-config.cmake" ] || fail "kestrune-config.cmake is not installed"
[ -f "$libdir/pkgconfig/kestrune.pc" ] || fail "kestrune.pc is not installed"
# Only the public headers are installed; the library's own (the worker pool, descriptors,
# temporary files, the transform buffers...) stay in the source tree.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./kestrune/convolve.h ./kestrune/expected.h ./kestrune/log.h ./kestrune/signal.h ./kestrune/wav.h " ] ||
  fail "the installed headers are: $headers"
grep -q 'MIT' "$prefix/share/doc/kestrune/copyright" || fail "the copyright file names no licence"

# Nothing installed but kestrune.pc names the place it was installed to, and nothing names the
# build or the source tree, or a library path of this machine: the CMake package must work
# wherever it is moved or unpacked.
if grep -rIl --exclude=kestrune.pc -e "$first" -e "$build" -e "$source" "$prefix" >"$tmp/paths" ||
   grep -l -e "$build" -e "$source" "$libdir/pkgconfig/kestrune.pc" >>"$tmp/paths"; then
  cat "$tmp/paths" >&2
  fail "installed files name the install, build or source directory"
fi
if grep -rlE -e '(^|[ ;"=(])/[^ ;"]*\.(so|a)(\.[0-9]+)*([ ;")]|$)' -e '_GLIBCXX_ASSERTIONS' \
  "$libdir/cmake" "$libdir/pkgconfig" >"$tmp/forced"; then
  cat "$tmp/forced" >&2
  fail "the exported package names a library path or forces a definition on its users"
fi

# The installed pages render with neither groff nor man warning about them.
for name in kestrune-plot kestrune; do
  page=$prefix/share/man/man1/$name.1.gz
  gzip -dc "$page" | groff -ww -man -z 2>"$tmp/groff.err" || fail "groff failed on $name.1.gz"
  [ ! -s "$tmp/groff.err" ] || { cat "$tmp/groff.err" >&2; fail "groff warns about $name.1.gz"; }
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$tmp/man.txt" 2>"$tmp/man.err" ||
    fail "man -l failed on $name.1.gz"
  [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err" >&2; fail "man -l warns about $name.1.gz"; }
  heading=$(echo "$name" | tr a-z A-Z)
  grep -q "^$heading(1)" "$tmp/man.txt" || fail "man -l output lacks the $heading(1) heading"
done
grep -q 'trim-threshold' "$tmp/man.txt" || fail "man -l output of kestrune lacks the options"

# bash-completion finds the installed script by the command's name under the prefix's share/
# (its loader returns 124, "try again", once it has loaded a script).
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ] && command -v bash >/dev/null; then
  XDG_DATA_DIRS=$prefix/share bash -c '. "$1"; _completion_loader kestrune; complete -p kestrune' \
    sh "$loader" >"$tmp/complete.out" 2>&1 || { cat "$tmp/complete.out" >&2; fail "bash-completion"; }
  grep -q -- '-F _kestrune kestrune' "$tmp/complete.out" ||
    { cat "$tmp/complete.out" >&2; fail "bash-completion does not load the installed script"; }
else
  echo "bash-completion is absent: its loading of the installed script is not checked"
fi

# The installed command runs from its new place.
"$prefix/bin/kestrune" --help >/dev/null || fail "installed kestrune --help failed"

# A project outside the tree finds the package and links kestrune::kestrune. It is a Debug
# build, whose compile lines must carry only its own definitions.
"$cmake" -S "$source/examples/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log" >&2; fail "the consumer project does not configure"; }
"$cmake" --build "$tmp/consumer" >"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log" >&2; fail "the consumer project does not build"; }
! grep -q '_GLIBCXX_ASSERTIONS' "$tmp/consumer/compile_commands.json" ||
  fail "the package forces _GLIBCXX_ASSERTIONS on the consumer's Debug build"

sweep=$source/examples/sweep.wav recorded=$source/examples/recorded.wav
if [ ! -f "$sweep" ] || [ ! -f "$recorded" ]; then
  echo "examples/sweep.wav or recorded.wav is absent: the consumers were built but not run"
  exit 0
fi
for consumer in "$tmp/consumer/ir_peak" "$tmp/ir_peak_pc"; do
  "$consumer" "$sweep" "$recorded" "$tmp/ir.wav" >"$tmp/consumer.out" ||
    fail "$consumer failed on the example files"
  cat "$tmp/consumer.out"
  grep -q '^IR: [1-9][0-9]* samples at 96000 Hz' "$tmp/consumer.out" || fail "$consumer found no IR"
  [ "$(head -c 4 "$tmp/ir.wav")" = RIFF ] || fail "the IR of $consumer is not a RIFF file"
done

# The installed command on the same files.
"$prefix/bin/kestrune" --sweep "$sweep" --recorded "$recorded" --output "$tmp/cli.wav" 2>"$tmp/cli.err" ||
  { cat "$tmp/cli.err" >&2; fail "installed kestrune failed on the example files"; }
[ "$(head -c 4 "$tmp/cli.wav")" = RIFF ] || fail "installed kestrune wrote no RIFF file"
echo "install test passed"
