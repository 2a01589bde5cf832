#!/bin/sh
# Makes the Debian packages with CPack into OUT_DIR (emptied first), for the package tests.
# Usage: make_debs.sh CPACK BUILD_DIR OUT_DIR [CONFIG]
set -eu
cpack=$1 build=$2 out=$3 config=${4:-}

rm -rf "$out"
mkdir -p "$out"
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out" ${config:+-C "$config"} \
  >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls "$out"
