#!/bin/sh
# What cmake --install makes of a build, and the Debian packages that
# deb_build.sh made in DEB: lintian's verdict over source and binary, the
# package's control data and contents, its manual page, the one version
# throughout, the autopkgtest's scripts over the packaged glimmet, and
# dpkg's view of installing it.
#   install_test.sh BUILD_DIR VERSION DEB
set -eu
build=$1
version=$2
deb_dir=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Every command's output goes to a file, never into a substitution whose
# failure would end the script without a word.
log=$tmp/log
try() { "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }; }
for tool in groff gzip dpkg-deb lintian; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install test installs it"
done

try cmake --install "$build" --prefix "$tmp/prefix"
(cd "$tmp/prefix" && find . ! -type d | sort) >"$tmp/contents"
printf '%s\n' ./sbin/glimmet ./share/doc/glimmet/changelog ./share/doc/glimmet/copyright \
  ./share/man/man8/glimmet.8 >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/contents" >"$log" || fail "cmake --install puts (+) other files than these (-): $(cat "$log")"
[ -x "$tmp/prefix/sbin/glimmet" ] || fail "sbin/glimmet is no program"

arch=$(dpkg --print-architecture)
deb=$deb_dir/glimmet_${version}_$arch.deb
changes=$deb_dir/glimmet_${version}_$arch.changes
[ -f "$deb" ] && [ -f "$changes" ] || fail "no $deb and $changes; there are: $(ls "$deb_dir")"

# No error or warning over the source and binary packages; the others are
# shown but pass.
lintian --fail-on error,warning --pedantic --info "$changes" >"$log" 2>&1 || {
  grep -v 'running with root privileges' "$log" >&2
  fail "lintian rejects the packages"
}
grep -v 'running with root privileges' "$log" || true

# The C++ runtime is linked in, and Static-Built-Using names the source,
# at its version here, of the package that the compiler took it from.
try dpkg-query -S "$(g++ -print-file-name=libstdc++.a)"
try dpkg-query -W -f '${source:Package} (= ${source:Version})' "$(sed 's/: .*//' "$log")"
using=$(cat "$log")
try dpkg-deb -I "$deb"
for field in "Package: glimmet" "Version: $version" "Architecture: $arch" "Multi-Arch: foreign" "Maintainer: " \
  "Section: admin" "Depends: libc6 ([^,]*)\$" "Static-Built-Using: $using\$" \
  "Description: list the machine's video adapters"; do
  grep -q "^ $field" "$log" || fail "control data lacks '$field': $(cat "$log")"
done
try dpkg-deb -I "$deb_dir/glimmet-dbgsym_${version}_$arch.deb"
! grep -q "Static-Built-Using" "$log" || fail "the debug symbols' control data names the runtime: $(cat "$log")"
try dpkg-deb -c "$deb"
awk '$6 !~ /\/$/ { print $6 }' "$log" >"$tmp/contents"
printf '%s\n' ./usr/sbin/glimmet ./usr/share/doc/glimmet/changelog.gz ./usr/share/doc/glimmet/copyright \
  ./usr/share/lintian/overrides/glimmet ./usr/share/man/man8/glimmet.8.gz >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/contents" >"$log" || fail "the package holds (+) other files than these (-): $(cat "$log")"

try dpkg-deb -x "$deb" "$tmp/root"
try readelf -d "$tmp/root/usr/sbin/glimmet"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$log" | grep -v '^ld-linux' | paste -sd' ')
[ "$needed" = libc.so.6 ] || fail "the packaged glimmet loads $needed, not the C library alone"
gzip -dc "$tmp/root/usr/share/man/man8/glimmet.8.gz" >"$tmp/glimmet.8" || fail "cannot decompress the manual page"
try sh "$src/tests/package/manual_test.sh" "$tmp/glimmet.8" "$src/debian/changelog"
# man renders the packaged page as `man glimmet` does, without a warning.
if command -v man >/dev/null; then
  MANWIDTH=80 man --warnings -l "$tmp/root/usr/share/man/man8/glimmet.8.gz" >/dev/null 2>"$log" ||
    fail "man -l fails: $(cat "$log")"
  [ ! -s "$log" ] || fail "man -l warns: $(cat "$log")"
fi
gzip -dc "$tmp/root/usr/share/doc/glimmet/changelog.gz" | cmp -s - "$src/debian/changelog" ||
  fail "the package's changelog is not debian/changelog"
cmp -s "$tmp/root/usr/share/doc/glimmet/copyright" "$src/debian/copyright" ||
  fail "the package's copyright is not debian/copyright"

# The README's command to see output, and the autopkgtest's own scripts,
# over the packaged glimmet; they mount, change user and read this machine's
# /sys as glimmet does, which takes root.
try sh "$src/tests/package/capture.sh" "$tmp/root/usr/sbin/glimmet"
if [ "$(id -u)" = 0 ]; then
  (cd "$src" && export GLIMMET="$tmp/root/usr/sbin/glimmet" && try sh debian/tests/testbed)
  # Installable here, as far as dpkg can tell without doing it.
  try dpkg --dry-run -i "$deb"
else
  echo "not root: neither the autopkgtest's script nor dpkg --dry-run -i run"
fi
echo "install and package: ok"
