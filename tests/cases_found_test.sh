#!/bin/sh
# Cases that came after the build was configured: ctest, as it starts, finds
# every .expect file of the folder and runs each case, and a wrong one fails.
# Run over the build's own list of cases (cases.cmake), given a folder of
# cases of its own.
#   cases_found_test.sh CTEST CASES_CMAKE CASES
set -eu
ctest=$1
script=$2
cases=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$tmp/cases" "$tmp/run"
echo "include(\"$script\")" >"$tmp/run/CTestTestfile.cmake"
for name in new-right new-wrong new-no-status; do cp "$cases/empty.json" "$tmp/cases/$name.json"; done
cp "$cases/empty.expect" "$tmp/cases/new-right.expect"
printf 'status 0\n--- stdout\na block that is not printed\n' >"$tmp/cases/new-wrong.expect"
printf '# no status\n' >"$tmp/cases/new-no-status.expect"

st=0
GLIMMET_CASES=$tmp/cases "$ctest" --test-dir "$tmp/run" >"$tmp/out" 2>&1 || st=$?
[ $st != 0 ] || fail "ctest passed with wrong cases: $(cat "$tmp/out")"
awk '/ Test +#[0-9]+: / { r = $(NF - 2); sub(/^[.]*/, "", r); print $4, r }' "$tmp/out" | LC_ALL=C sort >"$tmp/ran"
# Where the cases cannot run here, they skip, and so does this, with their
# reason (GLIMMET_NO_SKIP turns theirs into failures, which the diff shows).
if grep -qx 'Cases/TreeCase.Output/new_right \*\*\*Skipped' "$tmp/ran"; then
  echo "the cases skip here: $(grep -A 1 ': Skipped$' "$tmp/run/Testing/Temporary/LastTest.log" | sed -n 2p)"
  exit 77
fi
printf '%s\n' 'Cases/TreeCase.Output/new_no_status ***Failed' 'Cases/TreeCase.Output/new_right Passed' \
  'Cases/TreeCase.Output/new_wrong ***Failed' >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/ran" || fail "ctest did not run the new cases as expected (-): $(cat "$tmp/out")"
