#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the plain, ASan+UBSan and TSan
# configurations and runs every test in each. Ends non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
failed=()

# elapsed: how far into the run this is (bash counts SECONDS from the script's
# start), so that a slow tier shows in the log.
elapsed() { printf '%dm%02ds' $((SECONDS / 60)) $((SECONDS % 60)); }

scripts/setup.sh || exit 1

# failed_test_names BUILD_DIR: the tests CTest's last run in BUILD_DIR failed, comma-separated.
failed_test_names() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && cut -d: -f2- "$log" | paste -sd, - | sed 's/,/, /g'
}

run_suite() {
  local config=$1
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
  echo "=== $name (at $(elapsed))"
  if ! "$@"; then
    failed+=("$name")
  fi
}

# The one-CPU priority tests need SCHED_FIFO. Where this machine grants it, a
# refusal inside a test is a failure; where it does not, they cannot run here.
if realtime_refusal=$(chrt -f 1 true 2>&1); then
  export DIDO_REQUIRE_REALTIME=1
else
  echo "NOTE: the one-core priority tests cannot run here and are skipped: SCHED_FIFO is refused (${realtime_refusal:-chrt -f 1 true failed})"
fi

for config in plain asan tsan; do
  run_suite "$config"
done

run_tier "style: every C and C++ file as .clang-format says" scripts/check-format.sh
run_tier "fuzz: configuration loader and tool output parsers, 10 s each" tests/fuzz/run.sh
run_tier "vm: the driver on Debian's kernel with Debian's gpiod tools" tests/vm/run.sh build/plain
run_tier "vm-pca953x: the driver on the kernel's own expander driver over a virtual I2C bus" tests/vm-pca953x/run.sh build/plain
run_tier "browser: the console's live I/O page in chromium on the virtual board" tests/browser/run.sh build/plain
run_tier "release: arm64 and armhf under emulation, Debian packages" scripts/release-tests.sh
# The benchmark's figures are not judged here; the smoke run only shows it still measures.
run_tier "bench: smoke run of the benchmark table" build/plain/bench/dido_bench --quick
run_tier "bench: smoke run of the line modes' rows" build/plain/bench/dido_bench_events --quick

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED after $(elapsed): ${failed[*]}"
  exit 1
fi
echo "All test tiers passed in $(elapsed)."
