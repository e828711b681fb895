#!/bin/sh
# What an administrator sees of the confinement (README, "Its own
# confinement"): under strace -e trace=prctl,capset,landlock_restrict_self,
# no_new_privs, capset to nothing, landlock_restrict_self where the kernel
# has Landlock and the filter, each = 0, before anything of /sys is opened
# to be read; over the bundled capture, in a mount namespace of its own.
#   confine_seen.sh GLIMMET CAPTURE
set -eu
glimmet=$1
capture=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v strace >/dev/null || fail "no strace here: .ci/install test installs it"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ns="unshare --mount"
[ "$(id -u)" = 0 ] || ns="unshare --user --map-root-user --mount"
$ns sh -c 'mount --bind "$0" /sys && exec strace -o "$1" -e trace=prctl,capset,landlock_restrict_self,landlock_create_ruleset,openat "$2"' \
  "$capture/sys" "$tmp/trace" "$glimmet" >"$tmp/out" 2>"$tmp/err" || fail "glimmet under strace failed: $(cat "$tmp/err")"
cmp -s "$tmp/out" "$capture/expected-display.txt" || fail "not the capture's blocks under strace: $(cat "$tmp/out")"
# Landlock where the kernel has it: its version query answers a number.
landlock=no
grep -q '^landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION) = [0-9]' "$tmp/trace" && landlock=yes
steps="prctl(PR_SET_NO_NEW_PRIVS, 1.*= 0|capset(.*effective=0, permitted=0, inheritable=0}) = 0"
[ $landlock = no ] || steps="$steps|landlock_restrict_self(.*= 0"
steps="$steps|prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, .*= 0"
rest=$tmp/trace
echo "$steps" | tr '|' '\n' >"$tmp/steps"
while IFS= read -r step; do
  n=$(grep -n -m 1 -- "^$step" "$rest" | cut -d: -f1) || true
  [ -n "$n" ] || fail "no '$step' after the steps before it: $(grep -v "^openat(" "$tmp/trace")"
  tail -n +"$((n + 1))" "$rest" >"$tmp/left"
  mv "$tmp/left" "$tmp/rest"
  rest=$tmp/rest
done <"$tmp/steps"
# Nothing of /sys is opened to be read before the filter (Landlock's rule
# takes it as a path alone).
filter=$(grep -n -m 1 '^prctl(PR_SET_SECCOMP' "$tmp/trace" | cut -d: -f1)
first=$(grep -n '^openat(.*"/sys' "$tmp/trace" | grep -v O_PATH | head -n 1 | cut -d: -f1)
[ -n "$first" ] && [ "$first" -gt "$filter" ] || fail "/sys opened to be read before the filter: $(head -n 80 "$tmp/trace")"
# Past the last capability there is, and the version query without Landlock,
# are the only calls that may fail.
if grep -v '^openat(' "$tmp/trace" | grep -e '= -1' | grep -v -e '^prctl(PR_CAPBSET_DROP, .* EINVAL' \
  -e '^landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION) = -1' | grep -q .; then
  fail "a step failed: $(grep -v "^openat(" "$tmp/trace")"
fi
echo "confinement seen under strace: ok (Landlock: $landlock)"
