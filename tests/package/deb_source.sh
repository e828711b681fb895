#!/bin/sh
# The Debian source package, as dpkg-source -b builds it (and so
# dpkg-buildpackage), of a clone of the checkout SRC that holds the build
# folders of every CMake preset and of debhelper is, byte for byte, that of
# a clean one, and holds what the source tarball of SRC holds but
# .gitignore (dpkg-source leaves out version control's files).
#   deb_source.sh SRC OUT
set -eu
src=$1
out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
log=$out/log
try() { "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }; }
for tool in git dpkg-source dpkg-architecture; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install package installs it"
done
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -SVersion)
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
export SOURCE_DATE_EPOCH
rm -rf "$out"
sh "$(dirname "$0")/source_tar.sh" "$src" "$version" "$out/clean"
sh "$(dirname "$0")/source_tar.sh" "$src" "$version" "$out/built"

tree=$out/built/glimmet-$version
try git -C "$tree" init
try git -C "$tree" add -A
folders=$(sed -n 's|.*"binaryDir": *"${sourceDir}/\([^"]*\)".*|\1|p' "$src/CMakePresets.json")
[ -n "$folders" ] || fail "no binaryDir in CMakePresets.json"
for folder in $folders obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE); do
  mkdir -p "$tree/$folder/bin"
  echo built >"$tree/$folder/CMakeCache.txt"
  echo built >"$tree/$folder/bin/glimmet"
done

for copy in clean built; do
  (cd "$out/$copy" && try dpkg-source -b "glimmet-$version")
done
for file in "glimmet_$version.dsc" "glimmet_$version.tar.xz"; do
  cmp -s "$out/clean/$file" "$out/built/$file" || fail "$file of a clone with build folders is not that of a clean one"
done
try tar -tzf "$out/clean/glimmet-$version.tar.gz"
grep -vx "glimmet-$version/\.gitignore" "$log" | sort >"$out/expected"
try tar -tJf "$out/clean/glimmet_$version.tar.xz"
grep -v '/$' "$log" | sort >"$out/contents"
diff -u "$out/expected" "$out/contents" >"$log" || fail "the source package holds (+) other than the source tarball (-): $(cat "$log")"
echo "source package: ok"
