#!/bin/sh
# A packaged glimmet, GLIMMET, over the bundled capture prints exactly its
# blocks: as root through the autopkgtest's script, which checks too that
# nobody is refused; as another user in a user namespace of its own.
#   capture.sh GLIMMET
set -eu
glimmet=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" = 0 ]; then
  cd "$src" && GLIMMET=$glimmet exec sh debian/tests/capture
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
capture=$src/tests/data/sysfs/basic
unshare --user --map-root-user --mount sh -c 'mount --bind "$1" /sys && exec "$2"' sh "$capture/sys" "$glimmet" \
  >"$tmp/out" 2>"$tmp/err" || fail "$glimmet failed over the capture: $(cat "$tmp/err")"
diff -u "$capture/expected-display.txt" "$tmp/out" >"$tmp/diff" || fail "not the capture's blocks (-) but (+): $(cat "$tmp/diff")"
echo "capture: ok"
