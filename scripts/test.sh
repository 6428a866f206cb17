#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the plain, ASan+UBSan and TSan
# configurations and runs every test in each. Ends non-zero on any failure.
#   scripts/test.sh [--only TIER[,TIER...]] [--help]
# A whole run takes about half an hour on 2 cores (README.md).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
failed=()
failed_logs=()
tier_logs=$root/build/tier-logs
tiers_run=0

usage() {
  cat <<'TEXT'
Usage: scripts/test.sh [--only TIER[,TIER...]] [--help]

Sets up this Debian 12 machine (scripts/setup.sh), builds the plain, asan and
tsan configurations under build/, runs every test in each and then the further
tiers below, in this order. Ends non-zero on any failure.

  --only TIER[,TIER...]  run only these tiers (again: --only a --only b); the
                         tiers after the three builds use build/plain, so build
                         it first (--only plain) when it is missing
  --help                 this text

Tiers:
TEXT
}

# listing: print each tier's name and what it runs instead of running it.
# only: the tiers asked for with --only, space-separated (empty: all).
listing=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) listing=1 ;;
    --only)
      [ $# -ge 2 ] || { echo "test: --only needs a tier name (see --help)" >&2; exit 2; }
      only="$only $2"
      shift
      ;;
    --only=*) only="$only ${1#--only=}" ;;
    *) echo "test: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
only=${only//,/ }

# tier_name "NAME: what it runs": a tier's name, the text before its colon.
tier_name() { echo "${1%%:*}"; }
# wanted NAME: whether --only asked for this tier (or for none).
wanted() { [ -z "$only" ] || [[ " $only " == *" $1 "* ]]; }

# elapsed: how far into the run this is (bash counts SECONDS from the script's
# start), so that a slow tier shows in the log.
elapsed() { printf '%dm%02ds' $((SECONDS / 60)) $((SECONDS % 60)); }

# failed_test_names BUILD_DIR: the tests CTest's last run in BUILD_DIR failed, comma-separated.
failed_test_names() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && cut -d: -f2- "$log" | paste -sd, - | sed 's/,/, /g'
}

run_suite() {
  local config=$1
  if [ "$listing" -eq 1 ]; then
    printf '  %-14s %s\n' "$config" "the $config build and its CTest tests"
    return
  fi
  wanted "$config" || return 0
  echo "=== $config: build (at $(elapsed))"
  if ! scripts/build.sh "$config"; then
    failed+=("$config build")
    return
  fi
  echo "=== $config: tests (at $(elapsed))"
  # The thread sanitizer needs a fixed address layout on kernels with high mmap entropy.
  local prefix=()
  [ "$config" = tsan ] && prefix=(setarch "$(uname -m)" -R)
  if ! "${prefix[@]}" ctest --test-dir "build/$config" -j "$jobs" --output-on-failure --timeout 600; then
    # Name the failed tests in the closing line too: a long log is often read from its tail.
    local names
    names=$(failed_test_names "build/$config")
    failed+=("$config tests${names:+ ($names)}")
  fi
}

# run_tier NAME COMMAND...: a further tier, judged by its exit status.
run_tier() {
  local name=$1
  shift
  if [ "$listing" -eq 1 ]; then
    printf '  %-14s %s\n' "$(tier_name "$name")" "${name#*: }"
    return
  fi
  wanted "$(tier_name "$name")" || return 0
  echo "=== $name (at $(elapsed))"
  # Kept so that the closing lines can repeat what failed: a long log is
  # often read from its tail, and a VM tier's failure sits mid-log.
  tiers_run=$((tiers_run + 1))
  local log
  log=$tier_logs/$(printf '%02d' "$tiers_run")-$(tier_name "$name").log
  if ! "$@" 2>&1 | tee "$log"; then
    failed+=("$name")
    failed_logs+=("$log")
  fi
}

# recap_failures: each failed tier's failing tests and the lines that say
# why, at the end of the run.
recap_failures() {
  local log
  for log in "${failed_logs[@]}"; do
    echo "--- what failed in $(basename "$log" .log) (whole log: $log)"
    {
      grep -E '^VMTEST FAIL|\[  FAILED  \]' "$log" | head -20
      grep -E -A6 ': Failure$' "$log" | head -40
      tail -5 "$log"
    } | cut -c1-400
  done
}

# Every tier, in the order a whole run takes them; a tier's name is the text
# before the colon of its run_tier line.
all_tiers() {
for config in plain asan tsan; do
  run_suite "$config"
done

run_tier "style: every C and C++ file as .clang-format says" scripts/check-format.sh
run_tier "fuzz: configuration loader and tool output parsers, 10 s each" tests/fuzz/run.sh
run_tier "vm: the driver on Debian's kernel with Debian's gpiod tools" tests/vm/run.sh build/plain
run_tier "vm-pca953x: the driver on the kernel's own expander driver over a virtual I2C bus" tests/vm-pca953x/run.sh build/plain
run_tier "vm-rt: the real-kernel tier and the one-core SCHED_FIFO tests on Debian's PREEMPT_RT kernel" env VM_KERNEL_FLAVOUR=rt-amd64 VM_ONE_CORE=1 tests/vm/run.sh build/plain
run_tier "vm-pca953x-rt: the expander tier on Debian's PREEMPT_RT kernel" env VM_KERNEL_FLAVOUR=rt-amd64 tests/vm-pca953x/run.sh build/plain
run_tier "browser: the console's live I/O page in chromium on the virtual board" tests/browser/run.sh build/plain
run_tier "release: arm64 and armhf under emulation, Debian packages" scripts/release-tests.sh
# The benchmark's figures are not judged here; the smoke run only shows it still measures.
run_tier "bench: smoke run of the benchmark table" build/plain/bench/dido_bench --quick
run_tier "bench: smoke run of the line modes' rows" build/plain/bench/dido_bench_events --quick
run_tier "bench: smoke run of the rows by size" build/plain/bench/dido_bench_scale --quick
run_tier "bench: smoke run of the output safety's rows" build/plain/bench/dido_bench_outputs --quick
}

if [ "$listing" -eq 1 ]; then
  usage
  all_tiers
  exit 0
fi
# A name that is no tier would run nothing and pass: refuse it.
for name in $only; do
  known=$(listing=1 all_tiers | awk '!seen[$1]++ {print $1}')
  grep -qxF -- "$name" <<<"$known" \
    || { echo "test: no tier '$name'; the tiers: $(echo "$known" | paste -sd, - | sed 's/,/, /g')" >&2; exit 2; }
done

scripts/setup.sh || exit 1

# The one-CPU priority tests need SCHED_FIFO. Where this machine grants it, a
# refusal inside a test is a failure; where it does not, they cannot run here.
if realtime_refusal=$(chrt -f 1 true 2>&1); then
  export DIDO_REQUIRE_REALTIME=1
else
  echo "NOTE: the one-core priority tests cannot run here and are skipped: SCHED_FIFO is refused (${realtime_refusal:-chrt -f 1 true failed})"
fi

mkdir -p "$tier_logs"
all_tiers

if [ ${#failed[@]} -ne 0 ]; then
  recap_failures
  echo "FAILED after $(elapsed): ${failed[*]}"
  exit 1
fi
echo "All test tiers passed in $(elapsed)."
