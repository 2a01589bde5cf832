#!/bin/sh
# Builds the Debian packages with CPack into a temporary directory and checks their control fields
# and contents; the command in the runtime package must start from its unpacked tree.
# Usage: deb_test.sh CPACK BUILD_DIR VERSION [CONFIG]
set -eu
cpack=$1 build=$2 version=$3 config=${4:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" ${config:+-C "$config"} \
  >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB"; }

arch=$(dpkg --print-architecture)
deb=$tmp/kestrune_${version}_$arch.deb
dev=$tmp/kestrune-dev_${version}_$arch.deb
[ -f "$deb" ] || { ls "$tmp" >&2; fail "no kestrune_${version}_$arch.deb"; }
[ -f "$dev" ] || { ls "$tmp" >&2; fail "no kestrune-dev_${version}_$arch.deb"; }

field() { dpkg-deb -f "$1" "$2"; }

[ "$(field "$deb" Package)" = kestrune ] || fail "Package is not kestrune"
[ "$(field "$deb" Version)" = "$version" ] || fail "Version is not $version"
[ "$(field "$deb" Maintainer)" = "kestrune developers" ] || fail "Maintainer: $(field "$deb" Maintainer)"
depends=$(field "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -Eq '(^|, )libfftw3-double3( |,|$)' || fail "Depends lacks libfftw3-double3"
! echo "$depends" | grep -q -- '-dev' || fail "Depends names a -dev package"
dpkg-deb -I "$deb" | grep -q '^ Description: ' || fail "no Description"

dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/files"
for f in ./usr/bin/kestrune ./usr/share/man/man1/kestrune.1 ./usr/share/doc/kestrune/README.md; do
  grep -qx -- "$f" "$tmp/files" || { cat "$tmp/files" >&2; fail "$f is not in the package"; }
done
! grep -q -e '^./usr/include' -e '\.a$' "$tmp/files" || fail "development files in the runtime package"

dpkg-deb -c "$dev" | awk '{print $NF}' >"$tmp/devfiles"
for f in include/kestrune/pkg/wav/wav.h libkestrune.a cmake/kestrune/kestrune-config.cmake; do
  grep -q -- "$f\$" "$tmp/devfiles" || { cat "$tmp/devfiles" >&2; fail "$f is not in kestrune-dev"; }
done
field "$dev" Depends | grep -q 'libfftw3-dev' || fail "kestrune-dev does not depend on libfftw3-dev"

# The packaged command is whole: unpacked, it prints its help screen.
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/kestrune" --help >/dev/null || fail "the packaged kestrune does not run"
echo "deb test passed"
