#!/bin/sh
# The commands a document gives, as written: for each PREFIX the first line
# of its indented blocks that begins with it, without the indent. A prefix
# that no line begins with fails: the document lost a command a test runs.
#   doc_lines.sh DOC PREFIX...
set -eu
doc=$1
shift
for prefix in "$@"; do
  awk -v p="    $prefix" 'index($0, p) == 1 { print substr($0, 5); found = 1; exit } END { exit !found }' "$doc" ||
    { echo "FAIL: $doc gives no command that begins '$prefix'" >&2; exit 1; }
done
