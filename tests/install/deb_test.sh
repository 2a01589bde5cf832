#!/bin/sh
# Checks the control fields and contents of the Debian packages that make_debs.sh made in
# DEB_DIR; the command in the runtime package must start from its unpacked tree.
# Usage: deb_test.sh DEB_DIR VERSION SOURCE_DIR
set -eu
dir=$1 version=$2 source=$3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

arch=$(dpkg --print-architecture)
deb=$dir/kestrune_${version}_$arch.deb
dev=$dir/kestrune-dev_${version}_$arch.deb
[ -f "$deb" ] || { ls "$dir" >&2; fail "no kestrune_${version}_$arch.deb"; }
[ -f "$dev" ] || { ls "$dir" >&2; fail "no kestrune-dev_${version}_$arch.deb"; }

field() { dpkg-deb -f "$1" "$2"; }
# names FIELD_TEXT: the package names of a Depends field, each between spaces.
names() { echo " $(echo "$1" | sed 's/([^)]*)//g' | tr ',|' '  ' | tr -s ' ') "; }
# holders PATTERN: the installed packages that hold a file matching PATTERN, one a line.
holders() { dpkg -S "$1" 2>/dev/null | sed 's/: \/.*//' | tr ',' '\n' | sed 's/^ *//; s/:.*//' | sort -u; }
# needs PACKAGE NAMES WHAT PATTERN: NAMES (from names) holds one of the packages that hold the
# file PATTERN matches, WHAT.
needs() {
  holding=$(holders "$4")
  [ -n "$holding" ] || fail "no installed package holds $4 ($3), which $1 needs"
  for holder in $holding; do
    case $2 in *" $holder "*) return 0 ;; esac
  done
  fail "$1 depends on none of $(echo "$holding" | tr '\n' ' ')(which hold $3)"
}

[ "$(field "$deb" Package)" = kestrune ] || fail "Package is not kestrune"
[ "$(field "$deb" Version)" = "$version" ] || fail "Version is not $version"
maintainer="kestrune maintainers <maintainers@kestrune.invalid>"
for p in "$deb" "$dev"; do
  [ "$(field "$p" Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field "$p" Maintainer)"
done
depends=$(field "$deb" Depends)
echo "Depends: $depends"
! echo "$depends" | grep -q -- '-dev' || fail "Depends names a -dev package"
dpkg-deb -I "$deb" | grep -q '^ Description: ' || fail "no Description"
echo "$depends" | grep -Eq '(^|, )python3( |,|$)' || fail "Depends lacks python3 (kestrune-plot)"
# sox, which the documented workflows use, and numpy, which kestrune-plot prints its figures
# with, are recommended; matplotlib, whose recommendations pull in a compiler, only suggested.
[ "$(field "$deb" Recommends)" = "sox, python3-numpy" ] ||
  fail "Recommends: $(field "$deb" Recommends)"
[ "$(field "$deb" Suggests)" = "python3-matplotlib" ] || fail "Suggests: $(field "$deb" Suggests)"
# Each package says in its own summary line what it is.
summary() { dpkg-deb -f "$1" Description | head -n 1; }
[ "$(summary "$deb")" != "$(summary "$dev")" ] || fail "both packages' summary: $(summary "$deb")"
case $(summary "$dev") in *[Ll]ibrary*) ;; *) fail "kestrune-dev's summary: $(summary "$dev")" ;; esac
! dpkg-deb -f "$dev" Description | grep -q 'built using CMake' || fail "kestrune-dev has CPack's default summary"

dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/files"
for f in ./usr/bin/kestrune ./usr/bin/kestrune-plot ./usr/share/man/man1/kestrune.1.gz \
         ./usr/share/man/man1/kestrune-plot.1.gz ./usr/share/doc/kestrune/README.md \
         ./usr/share/doc/kestrune/measuring.md \
         ./usr/share/doc/kestrune/examples/sweep.wav ./usr/share/doc/kestrune/examples/recorded.wav \
         ./usr/share/doc/kestrune/copyright ./usr/share/doc/kestrune/changelog.gz \
         ./usr/share/bash-completion/completions/kestrune; do
  grep -qx -- "$f" "$tmp/files" || { cat "$tmp/files" >&2; fail "$f is not in the package"; }
done
! grep -q -e '^./usr/include' -e '\.a$' "$tmp/files" || fail "development files in the runtime package"

dpkg-deb -c "$dev" | awk '{print $NF}' >"$tmp/devfiles"
for f in include/kestrune/wav.h libkestrune.a cmake/kestrune/kestrune-config.cmake \
         pkgconfig/kestrune.pc doc/kestrune-dev/copyright doc/kestrune-dev/changelog.gz; do
  grep -q -- "$f\$" "$tmp/devfiles" || { cat "$tmp/devfiles" >&2; fail "$f is not in kestrune-dev"; }
done
# The headers it holds are the public ones, and only those.
headers=$(grep '^\./usr/include/.*[^/]$' "$tmp/devfiles" | sort | tr '\n' ' ')
[ "$headers" = "./usr/include/kestrune/convolve.h ./usr/include/kestrune/expected.h ./usr/include/kestrune/log.h ./usr/include/kestrune/signal.h ./usr/include/kestrune/wav.h " ] ||
  fail "kestrune-dev holds the headers: $headers"

# The packaged command is whole: unpacked, it prints its help screen. The packaged changelog's
# latest entry is this version, and the copyright file carries LICENSE's text.
dpkg-deb -x "$deb" "$tmp/root"
# Every shared library the command loads is in a package that Depends names.
needed=$(readelf -d "$tmp/root/usr/bin/kestrune" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || fail "readelf finds no shared library that the packaged kestrune loads"
for soname in $needed; do
  needs kestrune "$(names "$depends")" "$soname, which kestrune loads" "*/$soname"
done
top=$(gzip -dc "$tmp/root/usr/share/doc/kestrune/changelog.gz" | head -n 1)
case $top in "kestrune ($version) "*) ;; *) fail "the changelog starts with: $top" ;; esac
first=$(sed -n '/^Permission/{p;q}' "$source/LICENSE")
grep -qxF " $first" "$tmp/root/usr/share/doc/kestrune/copyright" ||
  fail "the copyright file lacks LICENSE's text"
"$tmp/root/usr/bin/kestrune" --help >/dev/null || fail "the packaged kestrune does not run"

# The packaged documents are written for an installed command: every file they link to is in
# the package beside them, and none tells the reader to build from the source tree.
docdir=$tmp/root/usr/share/doc/kestrune
for md in "$docdir"/*.md; do
  grep -o '](\([^)]*\))' "$md" | sed 's/^](//; s/)$//; s/#.*//' | grep -v -e '^$' -e '^[a-z]*:' |
    while read -r target; do
      [ -e "$docdir/$target" ] || fail "$(basename "$md") links to $target, which the package lacks"
    done
  ! grep -n -e 'tools/bootstrap' -e 'build/release' -e 'cmake --' "$md" ||
    fail "$(basename "$md") shows commands of the source tree"
done

# The development package's kestrune.pc names /usr, the prefix the package installs to.
dpkg-deb -x "$dev" "$tmp/dev"
pc=$(find "$tmp/dev" -name kestrune.pc)
grep -qx 'prefix=/usr' "$pc" || { cat "$pc" >&2; fail "kestrune.pc does not name the prefix /usr"; }
# kestrune-dev depends on what a program built against it needs: the package of each pkg-config
# module its kestrune.pc requires and of each library its Libs name, tl::expected, which the
# public headers include, and pkg-config, with which its CMake package finds the modules.
dev_names=$(names "$(field "$dev" Depends)")
echo "kestrune-dev Depends:$dev_names"
requires=$(sed -n 's/^Requires: *//p' "$pc" | tr ',' ' ')
[ -n "$requires" ] || { cat "$pc" >&2; fail "kestrune.pc requires no module"; }
for module in $requires; do
  case $module in [\<\>=0-9]*) continue ;; esac
  pcfile=$(pkg-config --variable=pcfiledir "$module")/$module.pc ||
    fail "pkg-config does not find $module, which kestrune.pc requires"
  needs kestrune-dev "$dev_names" "the pkg-config module $module" "$pcfile"
done
# shellcheck disable=SC2013 # the flags of Libs are words
for word in $(sed -n 's/^Libs: *//p' "$pc"); do
  case $word in
    -lkestrune) ;;
    -l*)
      lib=lib${word#-l}
      if [ -n "$(holders "*/$lib.so")" ]; then
        needs kestrune-dev "$dev_names" "$lib.so ($word in kestrune.pc)" "*/$lib.so"
      else
        needs kestrune-dev "$dev_names" "$lib.a ($word in kestrune.pc)" "*/$lib.a"
      fi ;;
  esac
done
needs kestrune-dev "$dev_names" "tl/expected.hpp, which the public headers include" "*/tl/expected.hpp"
case $dev_names in *" pkg-config "*) ;; *) fail "kestrune-dev does not depend on pkg-config" ;; esac
echo "deb test passed"
