#!/bin/sh
# Makes OUT/glimmet-VERSION.tar.gz, the source tarball of what git has of
# the checkout SRC (its tracked and its new files, changes too, nothing it
# ignores) as the release tarballs' packer makes it, and unpacks it into
# OUT/glimmet-VERSION: the tree the packages' tests build from.
#   source_tar.sh SRC VERSION OUT
set -eu
src=$1
version=$2
out=$3
mkdir -p "$out"
sh "$src/packaging/tarball/pack.sh" "$src" "$out" "$version" >/dev/null
rm "$out/SHA256SUMS"
tar -C "$out" -xzf "$out/glimmet-$version.tar.gz"
