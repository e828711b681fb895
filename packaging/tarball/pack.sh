#!/bin/sh
# Packs each build's stripped glimmet and manual page, with LICENSE and
# README, into OUT/glimmet-VERSION-linux-ARCH.tar.gz, and their sums into
# OUT/SHA256SUMS. The same bytes from every build of one commit: the files
# in name order, owned by root, with fixed modes and the time of the
# changelog's top entry, and no name or time in the gzip header.
#   pack.sh CMAKE SRC OUT VERSION ARCH=BUILD...
set -eu
cmake=$1
src=$2
out=$3
version=$4
shift 4
fail() { echo "FAIL: $*" >&2; exit 1; }
export LC_ALL=C TZ=UTC
epoch=$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)
epoch=$(date -d "$epoch" +%s) || fail "no date in the trailer line of $src/debian/changelog"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -f "$out"/glimmet-*-linux-*.tar.gz "$out/SHA256SUMS"
for build in "$@"; do
  arch=${build%%=*}
  name=glimmet-$version-linux-$arch
  "$cmake" --install "${build#*=}" --strip --prefix "$tmp/$arch" >"$tmp/log" 2>&1 || {
    cat "$tmp/log" >&2
    fail "cannot install the $arch build"
  }
  mkdir -p "$tmp/$name/sbin" "$tmp/$name/share/man/man8"
  cp "$tmp/$arch/sbin/glimmet" "$tmp/$name/sbin/"
  cp "$tmp/$arch/share/man/man8/glimmet.8" "$tmp/$name/share/man/man8/"
  cp "$src/LICENSE" "$src/packaging/tarball/README" "$tmp/$name/"
  tar -C "$tmp" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX \
    --mtime="@$epoch" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
done
(cd "$out" && sha256sum glimmet-*-linux-*.tar.gz >SHA256SUMS)
cat "$out/SHA256SUMS"
