#!/bin/sh
# The fortify level of the flags a build is given holds: where CXXFLAGS
# name one (as Fedora's and Arch's do, at 3, in either spelling), no unit is
# compiled with another after it; where they name none, the release build
# fortifies at 2. Configured only, as the program alone.
#   fortify_test.sh SRC WORK
set -eu
src=$1
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
n=0
while IFS='|' read -r flags want; do
  n=$((n + 1))
  dir=$work/$n
  CXXFLAGS=$flags cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir.log" 2>&1 || fail "configure with CXXFLAGS='$flags': $(cat "$dir.log")"
  grep '"command":' "$dir/compile_commands.json" >"$dir.commands" || fail "no unit to compile"
  # The last word that sets or unsets the level is the one that holds.
  while read -r line; do
    last=$(printf '%s\n' "$line" | grep -oE -- '-[UD]_FORTIFY_SOURCE(=[0-9]+)?' | tail -n 1)
    [ "$last" = "-D_FORTIFY_SOURCE=$want" ] ||
      fail "with CXXFLAGS='$flags' the level that holds is '$last', not $want: $line"
  done <"$dir.commands"
  echo "CXXFLAGS='$flags': $(wc -l <"$dir.commands") units at level $want"
done <<'CASES'
-O2 -D_FORTIFY_SOURCE=3|3
-O2 -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3|3
-O2 -D_FORTIFY_SOURCE=1|1
|2
CASES
rm -rf "$work"
