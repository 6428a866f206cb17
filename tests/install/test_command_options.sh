#!/usr/bin/env bash
# The test command's own options: --help lists the tiers and runs nothing,
# --only runs just the tiers named, and a name that is no tier is refused
# (it would otherwise run nothing and pass).
#   tests/install/test_command_options.sh SOURCE_DIR
set -uo pipefail
test_command=$(realpath "${1:?usage: test_command_options.sh SOURCE_DIR}")/scripts/test.sh
out=$(mktemp "${TMPDIR:-/tmp}/dido-testcmd.XXXXXX")
trap 'rm -f "$out"' EXIT
status=0
fail() { echo "FAIL $*"; sed 's/^/     /' "$out" | tail -n 20; status=1; }

"$test_command" --help >"$out" 2>&1 || fail "--help ends with status $?"
grep -q '^Usage: scripts/test.sh' "$out" || fail "--help prints no usage line"
for tier in plain asan tsan style fuzz vm vm-pca953x vm-rt vm-pca953x-rt release bench; do
  grep -Eq "^  $tier +[^ ]" "$out" || fail "--help does not list the tier $tier"
done
! grep -q '^===' "$out" || fail "--help started a tier"

"$test_command" --only nosuch >"$out" 2>&1
[ $? -eq 2 ] || fail "--only nosuch does not end with status 2"
grep -q "no tier 'nosuch'; the tiers: plain, asan, tsan" "$out" || fail "--only nosuch does not name the tiers"

"$test_command" --frobnicate >"$out" 2>&1
[ $? -eq 2 ] || fail "an unknown option does not end with status 2"

# The style tier is the quickest real one: it runs, and nothing else does.
"$test_command" --only style >"$out" 2>&1 || fail "--only style ends with status $?"
[ "$(grep -c '^=== ' "$out")" = 1 ] && grep -q '^=== style: ' "$out" || fail "--only style ran other tiers or none"

[ $status -eq 0 ] && echo "test command options: ok"
exit $status
