#!/bin/sh
# Packs what git has of the checkout SRC (its tracked and its new files,
# changes too, nothing it ignores) into OUT/glimmet-VERSION.tar.gz, each
# build's stripped glimmet and manual page, with LICENSE and README, into
# OUT/glimmet-VERSION-linux-ARCH.tar.gz, and the sums of them all into
# OUT/SHA256SUMS. The same bytes from every build of one commit: the files
# in name order, owned by root, with fixed modes and the time of the
# changelog's top entry, and no name or time in the gzip header. $CMAKE
# (cmake by default) installs the builds.
#   pack.sh SRC OUT VERSION [ARCH=BUILD...]
set -eu
src=$1
out=$2
version=$3
shift 3
fail() { echo "FAIL: $*" >&2; exit 1; }
export LC_ALL=C TZ=UTC
epoch=$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)
epoch=$(date -d "$epoch" +%s) || fail "no date in the trailer line of $src/debian/changelog"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# pack DIR TARBALL NAME...: the names below DIR, or those listed in the file
# that -T names, into TARBALL.
pack() {
  dir=$1
  tarball=$2
  shift 2
  tar -C "$dir" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX \
    --mtime="@$epoch" -cf "$tmp/tar" "$@"
  gzip -9n <"$tmp/tar" >"$tarball"
}
rm -f "$out/glimmet-$version.tar.gz" "$out"/glimmet-*-linux-*.tar.gz "$out/SHA256SUMS"

# The top of a checkout, not a folder inside another.
[ "$(git -C "$src" rev-parse --show-prefix 2>/dev/null || echo none)" = "" ] ||
  fail "$src is not the top of a git checkout: the source tarball is what git has of one"
name=glimmet-$version
(cd "$src" && git ls-files -z --cached --others --exclude-standard && git ls-files -z --deleted) |
  sort -z | uniq -zu >"$tmp/files"
pack "$src" "$out/$name.tar.gz" --transform "s|^|$name/|S" --null -T "$tmp/files"
made=$name.tar.gz

for build in "$@"; do
  arch=${build%%=*}
  name=glimmet-$version-linux-$arch
  "${CMAKE:-cmake}" --install "${build#*=}" --strip --prefix "$tmp/$arch" >"$tmp/log" 2>&1 || {
    cat "$tmp/log" >&2
    fail "cannot install the $arch build"
  }
  mkdir -p "$tmp/$name/sbin" "$tmp/$name/share/man/man8"
  cp "$tmp/$arch/sbin/glimmet" "$tmp/$name/sbin/"
  cp "$tmp/$arch/share/man/man8/glimmet.8" "$tmp/$name/share/man/man8/"
  cp "$src/LICENSE" "$src/packaging/tarball/README" "$tmp/$name/"
  pack "$tmp" "$out/$name.tar.gz" "$name"
  made="$made $name.tar.gz"
done
(cd "$out" && sha256sum $made >SHA256SUMS)  # no name has a space
cat "$out/SHA256SUMS"
