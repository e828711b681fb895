#!/bin/sh
# The RPM packages built from the release's source tarball TARBALL, as the
# docs/packaging.md builds them on Debian (rpmbuild -ta --nodeps, with the
# glimmet.spec that the tarball holds), in OUT (the documentation in
# Fedora's folders), build-time tests included: rpmlint finds nothing over
# glimmet.spec and the packages but what Debian's rpm and rpmlint differ
# in (rpm_debian.rpmlintrc); the binary
# package takes the C++ runtime from the system's libraries, holds glimmet
# and its manual page where the Debian package has them, the licence and the
# README, and no Debian file, and its glimmet prints the bundled capture's
# blocks.
#   rpm_test.sh SRC TARBALL OUT VERSION
set -eu
src=$1
tarball=$2
out=$3
version=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
log=$out/log
try() { "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }; }
for tool in rpmbuild rpmlint rpm2cpio cpio; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install test installs it"
done
rm -rf "$out"
mkdir -p "$out/home" "$out/from"
# docs/packaging.md's command on Debian, as written there, in a folder with
# the tarball and with a home of its own, whose ~/rpmbuild is the tree and
# whose macros name the documentation's folder as Fedora does.
route=$(sh "$src/tests/package/doc_lines.sh" "$src/docs/packaging.md" "rpmbuild -ta --nodeps")
cp "$tarball" "$out/from/"
echo '%_docdir_fmt %%{NAME}' >"$out/home/.rpmmacros"
if ! (cd "$out/from" && HOME=$out/home sh -ec "$route") >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  fail "rpmbuild -ta failed; all of it in $out/build.log"
fi
srpm=$(ls "$out"/home/rpmbuild/SRPMS/glimmet-"$version"-*.src.rpm)
rpm=$(ls "$out"/home/rpmbuild/RPMS/*/glimmet-"$version"-*.rpm)

cat "$src/packaging/rpm/glimmet.rpmlintrc" "$(dirname "$0")/rpm_debian.rpmlintrc" >"$out/rpmlintrc"
rpmlint -r "$out/rpmlintrc" "$src/packaging/rpm/glimmet.spec" "$srpm" "$rpm" >"$log" 2>&1 || {
  cat "$log" >&2
  fail "rpmlint finds errors"
}
if grep ': [WE]: ' "$log"; then
  fail "rpmlint warns"
fi

try rpm -qp --requires "$rpm"
grep -q '^libstdc++\.so\.6' "$log" || fail "the package does not take libstdc++ from the system: $(cat "$log")"
try rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm"
grep -v -e '^d' -e ' /usr/lib/\.build-id/' "$log" >"$out/contents" || true
printf '%s\n' "-rwxr-xr-x /usr/sbin/glimmet" "-rw-r--r-- /usr/share/doc/glimmet/README.md" \
  "-rw-r--r-- /usr/share/licenses/glimmet/LICENSE" "-rw-r--r-- /usr/share/man/man8/glimmet.8" >"$out/expected"
diff -u "$out/expected" "$out/contents" >"$log" || fail "the package holds (+) other files than these (-): $(cat "$log")"

mkdir "$out/root"
(cd "$out/root" && rpm2cpio "$rpm" | cpio -idm --quiet) || fail "cannot unpack $rpm"
try sh "$src/tests/package/manual_test.sh" "$out/root/usr/share/man/man8/glimmet.8" "$src/debian/changelog"
try sh "$src/tests/package/capture.sh" "$out/root/usr/sbin/glimmet"
echo "rpm: ok"
