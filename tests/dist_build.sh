#!/bin/sh
# Makes the release tarballs as users do, cmake --workflow --preset dist,
# in a copy of what git has of the checkout SRC (OUT/glimmet, whose tar
# OUT/source.tar dist_reproducible.sh builds again), and unpacks each into
# OUT/unpacked for the tests that run it.
#   dist_build.sh SRC OUT
set -eu
src=$1
out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in git tar gzip sha256sum; do
  command -v $tool >/dev/null || fail "no $tool here"
done
rm -rf "$out"
mkdir -p "$out/unpacked"
sh "$(dirname "$0")/source_tar.sh" "$src" "$out/source.tar" glimmet
tar -C "$out" -xf "$out/source.tar"

# The conditions that dist_reproducible.sh changes, set here so that the
# two builds differ in them wherever this runs.
cd "$out/glimmet"
umask 022
export LC_ALL=C.UTF-8 TZ=UTC
if ! cmake --workflow --preset dist >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  fail "cmake --workflow --preset dist failed; all of it in $out/build.log"
fi
for t in build-dist/glimmet-*.tar.gz; do
  tar -C "$out/unpacked" -xzf "$t" || fail "cannot unpack $t"
done
