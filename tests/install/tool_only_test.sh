#!/bin/sh
# `cmake --install` after building the kestrune target alone: every file that the install rules
# take from the build tree and that a build step makes must be made on the way to kestrune.
# Reads the install scripts and Ninja's build graph; changes nothing.
# Usage: tool_only_test.sh NINJA BUILD_DIR
set -eu
ninja=$1 build=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-tool-only-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$build"

# Paths relative to the build tree.
relative() { sed -e "s|^$build/||" | LC_ALL=C sort -u; }
find . -name cmake_install.cmake -exec grep -ho "\"$build/[^\"\$]*\"" {} + | tr -d '"' |
  relative >"$tmp/installed"
"$ninja" -t targets all | sed 's/: [^:]*$//' | relative >"$tmp/outputs"
"$ninja" -t graph kestrune | sed -n 's/.*label="\([^"]*\)".*/\1/p' | relative >"$tmp/for_kestrune"

LC_ALL=C comm -12 "$tmp/installed" "$tmp/outputs" >"$tmp/made"
for f in kestrune libkestrune.a doc/kestrune.1.gz; do
  grep -qx "$f" "$tmp/made" || { cat "$tmp/made" >&2; echo "FAIL: $f is not among the installed build files" >&2; exit 1; }
done
LC_ALL=C comm -23 "$tmp/made" "$tmp/for_kestrune" >"$tmp/missing"
if [ -s "$tmp/missing" ]; then
  echo "FAIL: installed, but not built with the kestrune target:" >&2
  cat "$tmp/missing" >&2
  exit 1
fi
echo "installed from the build tree: $(tr '\n' ' ' <"$tmp/made")"
echo "tool-only install test passed"
