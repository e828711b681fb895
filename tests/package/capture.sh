#!/bin/sh
# A packaged glimmet, GLIMMET, over the bundled capture prints exactly its
# blocks: by the README's command, and as root also through the
# autopkgtest's script, which checks too that nobody is refused.
#   capture.sh GLIMMET
set -eu
glimmet=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
capture=$src/tests/data/sysfs/basic
# The README's command to see output, as written, with G the glimmet
# installed.
see=$(sh "$src/tests/package/doc_lines.sh" "$src/README.md" "unshare --user --map-root-user --mount ")
(cd "$src" && G=$glimmet sh -ec "$see") >"$tmp/out" 2>"$tmp/err" ||
  fail "the README's '$see' with G=$glimmet failed: $(cat "$tmp/err")"
diff -u "$capture/expected-display.txt" "$tmp/out" >"$tmp/diff" || fail "not the capture's blocks (-) but (+): $(cat "$tmp/diff")"
if [ "$(id -u)" = 0 ]; then
  cd "$src" && GLIMMET=$glimmet exec sh debian/tests/capture
fi
echo "capture: ok"
