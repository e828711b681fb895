#!/bin/sh
# The release tarballs that dist_build.sh made in OUT: the source tarball
# is, byte for byte, the one made from the checkout SRC itself, and holds
# what git has of it, owned by root, at the changelog's date, and no build
# folder; each binary one holds exactly the stripped static glimmet for its
# machine and its ABI, its manual page, LICENSE and README, likewise;
# SHA256SUMS sums them all; each glimmet prints the bundled capture's blocks
# and refuses nobody, under qemu-user (qemu-ARCH, run by hand, so that no
# binfmt handler is needed) where it is not this machine's.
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
command -v readelf >/dev/null || fail "no readelf here: install Debian's package binutils"
export LC_ALL=C TZ=UTC
date=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)" '+%Y-%m-%d %H:%M')

(cd "$dist" && try sha256sum --strict -c SHA256SUMS)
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
# ARCH:QEMU:FILE:FLAGS: qemu-user's name for the machine (none for this
# one), what file says of its program, and what readelf says of its ABI.
for machine in amd64::'64-bit LSB executable, x86-64':'' arm64:aarch64:'64-bit LSB executable, ARM aarch64':'' \
  ppc64el:ppc64le:'64-bit LSB executable, 64-bit PowerPC.*OpenPOWER ELF V2':'' \
  riscv64:riscv64:'64-bit LSB executable, UCB RISC-V':'' i386:i386:'32-bit LSB executable, Intel 80386':'' \
  armhf:arm:'32-bit LSB executable, ARM, EABI5':'Version5 EABI, hard-float ABI' \
  armel:arm:'32-bit LSB executable, ARM, EABI5':'Version5 EABI, soft-float ABI' \
  s390x:s390x:'64-bit MSB executable, IBM S/390':''; do
  arch=${machine%%:*}
  rest=${machine#*:}
  qemu=${rest%%:*}
  rest=${rest#*:}
  kind=${rest%%:*}
  flags=${rest#*:}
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
  grep -q "ELF $kind.*, statically linked, .*stripped$" "$log" ||
    fail "$name's glimmet is no stripped static program for $arch: $(cat "$log")"
  if [ -n "$flags" ]; then
    try readelf -h "$root/sbin/glimmet"
    grep -q "^ *Flags: .*$flags\$" "$log" || fail "$name's glimmet is not of the $flags: $(grep Flags "$log")"
  fi
  cmp -s "$root/LICENSE" "$src/LICENSE" || fail "$name's LICENSE is not the checkout's"
  cmp -s "$root/README" "$src/packaging/tarball/README" || fail "$name's README is not packaging/tarball/README"
  try sh "$src/tests/package/manual_test.sh" "$root/share/man/man8/glimmet.8" "$src/debian/changelog"
  # Over the bundled capture, through a program that starts it under
  # qemu-user where it is another machine's.
  if [ -n "$qemu" ]; then
    command -v "qemu-$qemu" >/dev/null || fail "no qemu-$qemu to run the $arch glimmet: install Debian's package qemu-user"
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$(command -v "qemu-$qemu")" "$root/sbin/glimmet" >"$tmp/glimmet-$arch"
    chmod 755 "$tmp/glimmet-$arch"
    try sh "$src/tests/package/capture.sh" "$tmp/glimmet-$arch"
  else
    try sh "$src/tests/package/capture.sh" "$root/sbin/glimmet"
  fi
  echo "$name: $(tail -n 1 "$log")"
done
cut -d ' ' -f 3 "$dist/SHA256SUMS" | diff -u "$tmp/sums" - >"$log" || fail "SHA256SUMS sums (+) other than (-): $(cat "$log")"

echo "tarballs: ok"
