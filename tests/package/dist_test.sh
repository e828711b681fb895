#!/bin/sh
# The release tarballs that dist_build.sh made in OUT: the source tarball
# is, byte for byte, the one made from the checkout SRC itself, and holds
# what git has of it, owned by root, at the changelog's date, and no build
# folder; each binary one holds exactly the stripped static glimmet for its
# machine, its manual page, LICENSE and README, likewise; SHA256SUMS sums all
# five, and the READMEs' command checks a download against it; the amd64
# glimmet prints the bundled capture's blocks and refuses nobody.
#   dist_test.sh SRC OUT VERSION
set -eu
src=$1
out=$2
version=$3
dist=$out/glimmet-$version/build-dist
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
log=$tmp/log
try() { "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }; }
command -v file >/dev/null || fail "no file here: .ci/install test installs it"
export LC_ALL=C TZ=UTC
date=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)" '+%Y-%m-%d %H:%M')

(cd "$dist" && try sha256sum --strict -c SHA256SUMS)
# The sums command of the binary tarballs' README and of the top README, as
# written, where one tarball was downloaded beside SHA256SUMS.
mkdir "$tmp/download"
cp "$dist/SHA256SUMS" "$dist/glimmet-$version-linux-amd64.tar.gz" "$tmp/download/"
for readme in "$src/packaging/tarball/README" "$src/README.md"; do
  sums=$(sh "$src/tests/package/doc_lines.sh" "$readme" "sha256sum ")
  (cd "$tmp/download" && try sh -ec "$sums")
  grep -qx "glimmet-$version-linux-amd64.tar.gz: OK" "$log" || fail "$readme's '$sums' checks nothing: $(cat "$log")"
done
name=glimmet-$version
echo "$name.tar.gz" >"$tmp/sums"
cmp -s "$dist/$name.tar.gz" "$out/$name.tar.gz" ||
  fail "the dist build's $name.tar.gz is not the one made from $src"
(cd "$src" && git ls-files --cached --others --exclude-standard && git ls-files --deleted) | sort | uniq -u |
  sed "s|^|$name/|" >"$tmp/expected"
try tar -tzf "$dist/$name.tar.gz"
sort "$log" >"$tmp/contents"
diff -u "$tmp/expected" "$tmp/contents" >"$log" || fail "$name.tar.gz holds (+) other than (-): $(cat "$log")"
try tar --numeric-owner -tvzf "$dist/$name.tar.gz"
[ "$(awk '{ print $2, $4, $5 }' "$log" | sort -u)" = "0/0 $date" ] || fail "$name.tar.gz has other owners or dates: $(cat "$log")"
try tar --numeric-owner -tvzf "$dist/$name.tar.gz" "$name/debian/rules" "$name/CMakeLists.txt"
grep -q "^-rwxr-xr-x .* $name/debian/rules$" "$log" && grep -q "^-rw-r--r-- .* $name/CMakeLists.txt$" "$log" ||
  fail "$name.tar.gz has other modes: $(cat "$log")"
for machine in amd64:x86-64 arm64:'ARM aarch64' ppc64el:'64-bit PowerPC.*OpenPOWER ELF V2' riscv64:'UCB RISC-V'; do
  arch=${machine%%:*}
  name=glimmet-$version-linux-$arch
  echo "$name.tar.gz" >>"$tmp/sums"
  for entry in 'drwxr-xr-x /' '-rw-r--r-- /LICENSE' '-rw-r--r-- /README' 'drwxr-xr-x /sbin/' \
    '-rwxr-xr-x /sbin/glimmet' 'drwxr-xr-x /share/' 'drwxr-xr-x /share/man/' 'drwxr-xr-x /share/man/man8/' \
    '-rw-r--r-- /share/man/man8/glimmet.8'; do
    echo "${entry% *} 0/0 $date $name${entry#* }"
  done >"$tmp/expected"
  try tar --numeric-owner -tvzf "$dist/$name.tar.gz"
  awk '{ print $1, $2, $4, $5, $6 }' "$log" >"$tmp/contents"
  diff -u "$tmp/expected" "$tmp/contents" >"$log" || fail "$name.tar.gz holds (+) other than (-): $(cat "$log")"
  root=$out/unpacked/$name
  try file "$root/sbin/glimmet"
  grep -q "ELF 64-bit LSB executable, ${machine#*:}.*, statically linked, .*stripped$" "$log" ||
    fail "$name's glimmet is no stripped static program for $arch: $(cat "$log")"
  cmp -s "$root/LICENSE" "$src/LICENSE" || fail "$name's LICENSE is not the checkout's"
  cmp -s "$root/README" "$src/packaging/tarball/README" || fail "$name's README is not packaging/tarball/README"
  try sh "$src/tests/package/manual_test.sh" "$root/share/man/man8/glimmet.8" "$src/debian/changelog"
done
cut -d ' ' -f 3 "$dist/SHA256SUMS" | diff -u "$tmp/sums" - >"$log" || fail "SHA256SUMS sums (+) other than (-): $(cat "$log")"

try sh "$src/tests/package/capture.sh" "$out/unpacked/glimmet-$version-linux-amd64/sbin/glimmet"
echo "tarballs: ok"
