#!/bin/sh
# What cmake --install and cpack -G DEB make of a build: the layout, the
# manual page (rendered with every groff warning on), the package's control
# data and contents, the one version throughout, and lintian's verdict.
#   install_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Every command's output goes to a file, never into a substitution whose
# failure would end the script without a word.
log=$tmp/log
try() { "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }; }
for tool in groff gzip cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install test installs it"
done

try cmake --install "$build" --prefix "$tmp/prefix"
[ -x "$tmp/prefix/sbin/glimmet" ] || fail "no sbin/glimmet"
man=$tmp/prefix/share/man/man8/glimmet.8.gz
[ -f "$man" ] || fail "no share/man/man8/glimmet.8.gz"
for doc in changelog.gz copyright; do
  [ -f "$tmp/prefix/share/doc/glimmet/$doc" ] || fail "no share/doc/glimmet/$doc"
done

gzip -dc "$man" >"$tmp/glimmet.8" || fail "cannot decompress $man"
try groff -man -ww -z "$tmp/glimmet.8"
[ ! -s "$log" ] || fail "groff warns: $(cat "$log")"
grep -q "^\.TH GLIMMET 8 .*\"glimmet $version\"" "$tmp/glimmet.8" || fail "manual page is not of version $version"
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS FILES "SEE ALSO"; do
  grep -q "^\.SH \"*$section\"*\$" "$tmp/glimmet.8" || fail "manual page has no $section"
done

(cd "$tmp" && try cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg")
deb=$tmp/pkg/glimmet_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$tmp/pkg")"
try dpkg-deb -I "$deb"
for field in "Package: glimmet" "Version: $version" "Maintainer: " "Section: admin" "Depends: .*libc6" \
  "Description: list the machine's video adapters"; do
  grep -q "^ $field" "$log" || fail "control data lacks '$field': $(cat "$log")"
done
try dpkg-deb -c "$deb"
awk '$6 !~ /\/$/ { print $6 }' "$log" >"$tmp/contents"
printf '%s\n' ./usr/sbin/glimmet ./usr/share/doc/glimmet/changelog.gz ./usr/share/doc/glimmet/copyright \
  ./usr/share/man/man8/glimmet.8.gz >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/contents" >"$log" || fail "the package holds (+) other files than these (-): $(cat "$log")"

# No error or warning; informational tags are shown but pass.
lintian --fail-on error,warning --info "$deb" >"$log" 2>&1 || {
  grep -v 'running with root privileges' "$log" >&2
  fail "lintian rejects the package"
}
grep -v 'running with root privileges' "$log" || true
# Installable here, as far as dpkg can tell without doing it.
if [ "$(id -u)" = 0 ]; then
  try dpkg --dry-run -i "$deb"
fi
echo "install and package: ok"
