#!/bin/sh
# Writes TAR, a tar of what git has of the checkout SRC (its tracked and its
# new files, changes too, nothing it ignores), every name below PREFIX/.
#   source_tar.sh SRC TAR PREFIX
set -eu
src=$1
tar=$2
prefix=$3
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "FAIL: $src is no git checkout" >&2; exit 1; }
(cd "$src" && git ls-files --cached --others --exclude-standard && git ls-files --deleted) | sort | uniq -u >"$tar.files"
tar -C "$src" --transform "s|^|$prefix/|S" -cf "$tar" -T "$tar.files"
rm "$tar.files"
