#!/bin/sh
# Makes the release tarballs as users do, cmake --workflow --preset dist,
# in a git checkout of the source tarball of the checkout SRC
# (OUT/glimmet-VERSION, from OUT/glimmet-VERSION.tar.gz, which
# dist_reproducible.sh builds again: source_tar.sh), and unpacks each binary
# tarball into OUT/unpacked for the tests that run it.
#   dist_build.sh SRC VERSION OUT
set -eu
src=$1
version=$2
out=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in git tar gzip sha256sum; do
  command -v $tool >/dev/null || fail "no $tool here"
done
rm -rf "$out"
sh "$(dirname "$0")/source_tar.sh" "$src" "$version" "$out"
mkdir "$out/unpacked"

# The conditions that dist_reproducible.sh changes, set here so that the
# two builds differ in them wherever this runs.
cd "$out/glimmet-$version"
git init -q && git add -A
umask 022
export LC_ALL=C.UTF-8 TZ=UTC
if ! cmake --workflow --preset dist >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  fail "cmake --workflow --preset dist failed; all of it in $out/build.log"
fi
for t in build-dist/glimmet-*-linux-*.tar.gz; do
  tar -C "$out/unpacked" -xzf "$t" || fail "cannot unpack $t"
done
