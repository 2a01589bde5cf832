#!/bin/sh
# Runs lintian on both Debian packages: any error or warning fails the test, and so does any
# hardening tag, informational as it is (the release build carries Debian's hardening flags);
# other informational tags are shown, not counted. Exits with 77 (skipped) when lintian is not installed.
# Usage: lintian_test.sh DEB_DIR VERSION
set -eu
dir=$1 version=$2

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (tools/bootstrap installs it): the packages are not checked"
  exit 77
fi
arch=$(dpkg --print-architecture)
status=0
for deb in "$dir/kestrune_${version}_$arch.deb" "$dir/kestrune-dev_${version}_$arch.deb"; do
  [ -f "$deb" ] || { ls "$dir" >&2; echo "FAIL: no $deb" >&2; exit 1; }
  echo "lintian --display-info $(basename "$deb"):"
  lintian --display-info --fail-on error,warning "$deb" >"$dir/lintian.out" 2>&1 || status=1
  # lintian's complaint about running as root is about lintian, not about the package.
  grep -v 'running with root privileges' "$dir/lintian.out" || true
  ! grep -q '^[EW]: ' "$dir/lintian.out" || status=1
  ! grep -q ': hardening-' "$dir/lintian.out" || status=1
done
[ $status -eq 0 ] || { echo "FAIL: lintian reports errors, warnings or hardening tags" >&2; exit 1; }
echo "lintian test passed"
