#!/bin/sh
# Builds the Debian source and binary packages as dpkg-buildpackage does,
# tests included, from the source tarball of the checkout SRC unpacked in
# OUT/glimmet-VERSION (source_tar.sh); the packages land in OUT.
#   deb_build.sh SRC OUT
set -eu
src=$1
out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in git dpkg-buildpackage dpkg-checkbuilddeps; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install package installs it"
done
dpkg-checkbuilddeps "$src/debian/control" || fail "build dependencies missing: .ci/install package installs them"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -SVersion)

rm -rf "$out"
tree=$out/glimmet-$version
sh "$(dirname "$0")/source_tar.sh" "$src" "$version" "$out"

# The conditions that reproducible_test.sh changes, set here so that the
# two builds differ in them wherever this runs.
cd "$tree"
umask 022
export LC_ALL=C.UTF-8 TZ=UTC DEB_BUILD_OPTIONS=parallel=2
if ! dpkg-buildpackage -us -uc >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  fail "dpkg-buildpackage failed; all of it in $out/build.log"
fi
