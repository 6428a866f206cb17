#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the plain, ASan+UBSan and TSan
# configurations and runs every test in each. Ends non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
failed=()

scripts/setup.sh || exit 1

run_suite() {
  local config=$1
  echo "=== $config: build"
  if ! scripts/build.sh "$config"; then
    failed+=("$config build")
    return
  fi
  echo "=== $config: tests"
  # The thread sanitizer needs a fixed address layout on kernels with high mmap entropy.
  local prefix=()
  [ "$config" = tsan ] && prefix=(setarch "$(uname -m)" -R)
  if ! "${prefix[@]}" ctest --test-dir "build/$config" -j "$jobs" --output-on-failure --timeout 600; then
    failed+=("$config tests")
  fi
}

for config in plain asan tsan; do
  run_suite "$config"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test tiers passed."
