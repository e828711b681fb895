#!/bin/sh
# The manual page: groff renders it with every warning on without a word (and
# so does mandoc's lint, where installed), at every width from 40 to
# 120 columns no path is broken by a hyphen, it has its sections in the
# order of man-pages(7), it names no file of the source but SECURITY.md,
# and its date is that of the changelog's top entry, its version that
# entry's.
#   manual_test.sh PAGE CHANGELOG
set -eu
page=$1
changelog=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v groff >/dev/null || fail "no groff here: .ci/install test installs it"

groff -man -ww -z "$page" >"$tmp/log" 2>&1 || fail "groff fails: $(cat "$tmp/log")"
[ ! -s "$tmp/log" ] || fail "groff warns: $(cat "$tmp/log")"
# mandoc's lint too, style included, where it is installed.
if command -v mandoc >/dev/null; then
  mandoc -T lint -W all "$page" >"$tmp/log" 2>&1 || true
  [ ! -s "$tmp/log" ] || fail "mandoc -T lint finds: $(cat "$tmp/log")"
fi

# A line that ends in a hyphen after a word with a slash in it is a path
# broken in two.
width=40
while [ $width -le 120 ]; do
  groff -man -Tutf8 -P-cbou -rLL=${width}n "$page" >"$tmp/text" 2>&1 || fail "groff -Tutf8 fails"
  if grep -n '/[^ ]*[-‐]$' "$tmp/text" >"$tmp/broken"; then
    fail "at $width columns a path is hyphenated: $(cat "$tmp/broken")"
  fi
  width=$((width + 1))
done

sections=$(sed -n 's/^\.SH "*\([^"]*\)"*$/\1/p' "$page" | tr '\n' '|')
[ "$sections" = "NAME|SYNOPSIS|DESCRIPTION|OUTPUT|SYSFS|EXIT STATUS|DIAGNOSTICS|FILES|NOTES|EXAMPLES|AUTHORS|REPORTING BUGS|SEE ALSO|" ] ||
  fail "sections are not in the order of man-pages(7): $sections"

# The page is whole without the source, which no package ships: it sends
# readers to no file of it but SECURITY.md, whose address it gives.
if sed 's/SECURITY\.md//g' "$page" | grep -n -E '(docs|tests|debian|packaging)/|\.md\b|README' >"$tmp/named"; then
  fail "the page sends readers to the source: $(cat "$tmp/named")"
fi

top=$(head -n1 "$changelog")
version=$(echo "$top" | sed -n 's/^glimmet (\([^)]*\)).*/\1/p')
date=$(sed -n 's/^ -- .*>  [A-Z][a-z][a-z], \([0-9]* [A-Z][a-z][a-z] [0-9]*\) .*/\1/p' "$changelog" | head -n1)
date=$(date -d "$date" +%Y-%m-%d) || fail "no date in the changelog's top entry"
th=$(grep '^\.TH ' "$page")
[ "$th" = ".TH GLIMMET 8 \"$date\" \"glimmet $version\" \"System Administration\"" ] ||
  fail "title line '$th', not of $date and glimmet $version"
echo "manual page: ok"
