#!/bin/sh
# The RPM packages built from packaging/rpm/glimmet.spec and a tarball of
# what git has of the checkout SRC, as rpmbuild -ba builds them in OUT
# (build dependencies unresolved: --nodeps), build-time tests included:
# rpmlint finds no error over glimmet.spec and the packages; the binary package
# holds glimmet and its manual page where the Debian package has them, and
# its glimmet prints the bundled capture's blocks.
#   rpm_test.sh SRC OUT VERSION
set -eu
src=$1
out=$2
version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
log=$out/log
try() { "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }; }
for tool in rpmbuild rpmlint rpm2cpio cpio; do
  command -v $tool >/dev/null || fail "no $tool here: .ci/install test installs it"
done
rm -rf "$out"
mkdir -p "$out/SOURCES"
sh "$(dirname "$0")/source_tar.sh" "$src" "$out/source.tar" "glimmet-$version"
gzip -n <"$out/source.tar" >"$out/SOURCES/glimmet-$version.tar.gz"
rm "$out/source.tar"
spec=$src/packaging/rpm/glimmet.spec
if ! rpmbuild -ba --nodeps --define "_topdir $out" "$spec" >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  fail "rpmbuild -ba failed; all of it in $out/build.log"
fi
srpm=$(ls "$out"/SRPMS/glimmet-"$version"-*.src.rpm)
rpm=$(ls "$out"/RPMS/*/glimmet-"$version"-*.rpm)

# No error; the warnings are shown but pass.
rpmlint -r "$src/packaging/rpm/glimmet.rpmlintrc" "$spec" "$srpm" "$rpm" >"$log" 2>&1 || {
  cat "$log" >&2
  fail "rpmlint finds errors"
}
grep ': [WE]: ' "$log" || true

try rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm"
grep -v -e '^d' -e ' /usr/lib/\.build-id/' "$log" >"$out/contents" || true
printf '%s\n' "-rwxr-xr-x /usr/sbin/glimmet" "-rw-r--r-- /usr/share/doc/glimmet/changelog" \
  "-rw-r--r-- /usr/share/doc/glimmet/copyright" "-rw-r--r-- /usr/share/licenses/glimmet-$version/LICENSE" \
  "-rw-r--r-- /usr/share/man/man8/glimmet.8" >"$out/expected"
diff -u "$out/expected" "$out/contents" >"$log" || fail "the package holds (+) other files than these (-): $(cat "$log")"

mkdir "$out/root"
(cd "$out/root" && rpm2cpio "$rpm" | cpio -idm --quiet) || fail "cannot unpack $rpm"
try sh "$src/tests/manual_test.sh" "$out/root/usr/share/man/man8/glimmet.8" "$src/debian/changelog"
if [ "$(id -u)" = 0 ]; then
  (cd "$src" && export GLIMMET="$out/root/usr/sbin/glimmet" && try sh debian/tests/capture)
fi
echo "rpm: ok"
