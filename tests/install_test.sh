#!/bin/sh
# What cmake --install and cpack -G DEB make of a build: the layout, the
# manual page (rendered with every groff warning on), the package's control
# data and contents, and the one version throughout.
#   install_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
[ -x "$tmp/prefix/sbin/glimmet" ] || fail "no sbin/glimmet"
man="$tmp/prefix/share/man/man8/glimmet.8"
[ -f "$man" ] || fail "no share/man/man8/glimmet.8"

warnings=$(groff -man -ww -z "$man" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
grep -q "^\.TH GLIMMET 8 .*\"glimmet $version\"" "$man" || fail "manual page is not of version $version"
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS FILES "SEE ALSO"; do
  grep -q "^\.SH \"*$section\"*\$" "$man" || fail "manual page has no $section"
done

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/*.deb)
[ "$(basename "$deb")" = "glimmet_${version}_$(dpkg --print-architecture).deb" ] || fail "package named $deb"
info=$(dpkg-deb -I "$deb")
for field in "Package: glimmet" "Version: $version" "Maintainer: " "Section: admin" "Depends: .*libc6" \
  "Description: list the machine's video adapters"; do
  echo "$info" | grep -q "^ $field" || fail "control data lacks '$field': $info"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
[ "$(echo "$contents" | grep -v '/$')" = "./usr/sbin/glimmet
./usr/share/man/man8/glimmet.8" ] || fail "package holds: $contents"
# Installable here, as far as dpkg can tell without doing it.
if [ "$(id -u)" = 0 ]; then
  dpkg --dry-run -i "$deb" >/dev/null || fail "dpkg would not install it"
fi
echo "install and package: ok"
