#!/bin/sh
# Every file that names the version names CMakeLists.txt's: the top entries
# of debian/changelog, of glimmet.spec's %changelog and of NEWS, glimmet.spec's
# Version and the PKGBUILD's pkgver; and the three entries are of one day.
#   version_test.sh SRC VERSION
set -eu
src=$1
version=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
export LC_ALL=C TZ=UTC

top=$(head -n 1 "$src/debian/changelog")
case $top in
  "glimmet ($version) "*) ;;
  *) fail "debian/changelog begins '$top', not with glimmet ($version)" ;;
esac
when=$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)
day=$(date -d "$when" '+%a %b %d %Y') || fail "no date in debian/changelog's top entry"
iso=$(date -d "$when" '+%Y-%m-%d')

spec=$src/packaging/rpm/glimmet.spec
got=$(sed -n 's/^Version:[[:space:]]*//p' "$spec")
[ "$got" = "$version" ] || fail "glimmet.spec has Version '$got', not $version"
top=$(sed -n '/^%changelog/{n;p;q}' "$spec")
case $top in
  "* $day "*" - $version-"[0-9]*) ;;
  *) fail "glimmet.spec's %changelog begins '$top', not '* $day ... - $version-RELEASE'" ;;
esac

got=$(sed -n 's/^pkgver=//p' "$src/packaging/arch/PKGBUILD")
[ "$got" = "$version" ] || fail "the PKGBUILD has pkgver '$got', not $version"

# NEWS: its first entry is this version, dated, as "VERSION (YYYY-MM-DD)"
# over a line of '='.
top=$(grep -n -B 1 '^===*$' "$src/NEWS" | sed -n '1s/^[0-9]*-//p')
[ "$top" = "$version ($iso)" ] || fail "NEWS's first entry is '$top', not '$version ($iso)'"
echo "version $version of $iso: CMakeLists.txt, debian/changelog, glimmet.spec, PKGBUILD, NEWS"
