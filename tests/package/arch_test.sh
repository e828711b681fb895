#!/bin/sh
# The Arch Linux package built by makepkg from the release's source tarball
# TARBALL and the PKGBUILD it holds, by docs/packaging.md's commands, as
# another user than root (makepkg
# refuses root; as root this takes nobody, in a temporary folder, since
# nobody may not reach OUT), the package and makepkg's output then in OUT,
# build-time tests
# included (Arch's dependencies unresolved: --nodeps): the package holds
# /usr/bin/glimmet, taking the C++ runtime from the system's libraries, its
# manual page, the licence and the README, and no Debian file, and its
# glimmet prints the bundled capture's blocks.
#   arch_test.sh SRC TARBALL OUT VERSION
set -eu
src=$1
tarball=$2
out=$3
version=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
log=$out/log
try() { "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }; }
for tool in makepkg bsdtar fakeroot readelf; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install test installs it"
done
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$tarball" "$work/"
# docs/packaging.md's route on Debian, as written there.
route=$(sh "$src/tests/package/doc_lines.sh" "$src/docs/packaging.md" "tar -xzf glimmet-" "makepkg --nodeps")
as_user=
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$work"
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
# The flags of Arch's makepkg.conf, which Debian's leaves unset. As another
# user than root the tests that take root skip, as in any user's build:
# GLIMMET_NO_SKIP is the suite's, not this build's.
st=0
(cd "$work" && HOME=$work CXXFLAGS='-O2 -pipe' CTEST_PARALLEL_LEVEL=2 $as_user env -u GLIMMET_NO_SKIP sh -ec "$route" \
  >"$work/build.log" 2>&1) || st=$?
cp "$work/build.log" "$out/"
if [ $st != 0 ]; then
  tail -n 60 "$out/build.log" >&2
  fail "makepkg failed; all of it in $out/build.log"
fi
grep -q 'Starting check()' "$out/build.log" || fail "makepkg ran no check(): $out/build.log"
cp "$work"/glimmet-"$version"-1-*.pkg.tar.* "$out/"
pkg=$(ls "$out"/glimmet-"$version"-1-*.pkg.tar.*)

try bsdtar -xOf "$pkg" .PKGINFO
for field in "pkgname = glimmet" "pkgver = $version-1" "arch = $(uname -m)" "license = MIT" "depend = gcc-libs" \
  "depend = glibc"; do
  grep -qx "$field" "$log" || fail ".PKGINFO lacks '$field': $(cat "$log")"
done
try bsdtar -tf "$pkg"
grep -v -e '/$' -e '^\.' "$log" | sort >"$out/contents"
printf '%s\n' usr/bin/glimmet usr/share/doc/glimmet/README.md usr/share/licenses/glimmet/LICENSE \
  usr/share/man/man8/glimmet.8.gz >"$out/expected"
diff -u "$out/expected" "$out/contents" >"$log" || fail "the package holds (+) other files than these (-): $(cat "$log")"

mkdir "$out/root"
try bsdtar -C "$out/root" -xf "$pkg"
try readelf -d "$out/root/usr/bin/glimmet"
grep -q 'NEEDED.*\[libstdc++\.so\.6\]' "$log" || fail "its glimmet does not take libstdc++ from the system: $(cat "$log")"
gzip -dc "$out/root/usr/share/man/man8/glimmet.8.gz" >"$out/glimmet.8" || fail "cannot decompress the manual page"
try sh "$src/tests/package/manual_test.sh" "$out/glimmet.8" "$src/debian/changelog"
try sh "$src/tests/package/capture.sh" "$out/root/usr/bin/glimmet"
echo "arch: ok"
