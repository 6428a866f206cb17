#!/usr/bin/env bash
# The demo's progress lines: a step that runs for a while reports how far the
# build has got, and the step's exit status comes back unchanged.
set -euo pipefail
. "$1"
note() { printf '             %s\n' "$*"; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

step() { echo "[ 10%] Building A"; sleep 0.5; echo "[ 55%] Building B"; sleep 0.5; exit "$1"; }
PROGRESS_EVERY=0.2
out=$(run_with_progress building "$log" step 0) || fail "a step that succeeds returned $?"
grep -q '^             \.\.\. building: 10% done ([0-9]* s)$' <<<"$out" || fail "no 10% line in: $out"
grep -q '^             \.\.\. building: 55% done' <<<"$out" || fail "no 55% line in: $out"
grep -q 'Building B' "$log" || fail "the step's output is not in its log"

status=0
run_with_progress building "$log" step 3 >/dev/null || status=$?
[ "$status" -eq 3 ] || fail "a failing step returned $status, not 3"

out=$(run_with_progress installing "$log" sleep 0.5)
grep -q '^             \.\.\. installing ([0-9]* s)$' <<<"$out" || fail "no progress line without a percentage: $out"
echo "demo progress: ok"
