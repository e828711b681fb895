#!/bin/sh
# Builds the source package that deb_build.sh made in DEB again, from its
# .dsc, in another folder at another depth, later and a year and more ahead
# on the clock, with another umask, locale, time zone and parallelism: the
# binary packages must be byte for byte those of the first build.
# diffoscope, where it is installed, says how they differ.
#   reproducible_test.sh DEB
set -eu
first=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg-source dpkg-buildpackage faketime; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install test installs it"
done
dsc=$(ls "$first"/glimmet_*.dsc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
second=$tmp/another/place
mkdir -p "$second"
dpkg-source -x "$dsc" "$second/glimmet" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "dpkg-source -x failed"; }

cd "$second/glimmet"
umask 077
export LC_ALL=C LANG=POSIX TZ=Pacific/Kiritimati DEB_BUILD_OPTIONS=parallel=3
if ! faketime -f +400d dpkg-buildpackage -us -uc -b >"$tmp/build.log" 2>&1; then
  tail -n 60 "$tmp/build.log" >&2
  fail "the second dpkg-buildpackage failed"
fi

differ=0
n=0
for deb in "$first"/*.deb; do
  name=$(basename "$deb")
  n=$((n + 1))
  [ -f "$second/$name" ] || fail "the second build made no $name: $(ls "$second")"
  if ! cmp -s "$deb" "$second/$name"; then
    differ=1
    echo "FAIL: $name differs between $first and $second" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope --no-progress --text - "$deb" "$second/$name" >&2 || true
    fi
  fi
done
[ $n -gt 0 ] || fail "no .deb in $first"
[ "$(ls "$second"/*.deb | wc -l)" = $n ] || fail "the builds made other packages: $(ls "$first") and $(ls "$second")"
[ $differ = 0 ] || exit 1
echo "reproducible: $n packages the same"
