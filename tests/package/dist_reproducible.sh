#!/bin/sh
# Makes the release tarballs again from the source tarball that
# dist_build.sh made in OUT, in another git checkout, in another folder at another depth, later and a year and
# more ahead on the clock, with another umask, locale and time zone: every
# tarball and SHA256SUMS must be byte for byte those of the first build.
# diffoscope, where it is installed, says how they differ.
#   dist_reproducible.sh VERSION OUT
set -eu
version=$1
first=$2/glimmet-$version/build-dist
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v faketime >/dev/null || fail "no faketime here: .ci/install test installs it"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/another/place"
tar -C "$tmp/another/place" -xzf "$2/glimmet-$version.tar.gz"

cd "$tmp/another/place/glimmet-$version"
git init -q && git add -A
umask 077
export LC_ALL=C LANG=POSIX TZ=Pacific/Kiritimati
if ! faketime -f +400d cmake --workflow --preset dist >"$tmp/build.log" 2>&1; then
  tail -n 60 "$tmp/build.log" >&2
  fail "the second cmake --workflow --preset dist failed"
fi
second=$PWD/build-dist

(cd "$first" && ls glimmet-*.tar.gz SHA256SUMS) >"$tmp/first"
(cd "$second" && ls glimmet-*.tar.gz SHA256SUMS) >"$tmp/second"
cmp -s "$tmp/first" "$tmp/second" || fail "the builds made other files: $(cat "$tmp/first") and $(cat "$tmp/second")"
differ=0
while read -r name; do
  if ! cmp -s "$first/$name" "$second/$name"; then
    differ=1
    echo "FAIL: $name differs between $first and $second" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope --no-progress --text - "$first/$name" "$second/$name" >&2 || true
    fi
  fi
done <"$tmp/first"
[ $differ = 0 ] || exit 1
echo "reproducible: $(wc -l <"$tmp/first") files the same"
