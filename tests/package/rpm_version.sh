#!/bin/sh
# The RPM spec is of the project's version: its Version, and its top
# %changelog entry, of that version and of the date of debian/changelog's.
#   rpm_version.sh SRC VERSION
set -eu
src=$1
version=$2
spec=$src/packaging/rpm/glimmet.spec
fail() { echo "FAIL: $*" >&2; exit 1; }
export LC_ALL=C TZ=UTC
got=$(sed -n 's/^Version:[[:space:]]*//p' "$spec")
[ "$got" = "$version" ] || fail "$spec has Version '$got', not CMakeLists.txt's $version"
day=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)" '+%a %b %d %Y')
top=$(sed -n '/^%changelog/{n;p;q}' "$spec")
case $top in
  "* $day "*" - $version-"[0-9]*) ;;
  *) fail "$spec's %changelog begins '$top', not '* $day ... - $version-RELEASE'" ;;
esac
echo "spec: version $version of $day"
