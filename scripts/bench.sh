#!/usr/bin/env bash
# Builds a Release tree in build/bench and prints the benchmark table: the
# driver's costs against their limits and against the alternatives, measured
# side by side in one run on the virtual board. The full run takes about a
# minute and then adds the GPIO layer's own report (gpio_bench).
#
# usage: scripts/bench.sh [--quick] [--verbose]
#   --quick    a smoke run of a few seconds; its figures are rough
#   --verbose  let the driver's output and log lines through
# The exit status says whether the table was measured, not whether goals were met.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --verbose) ;;
    *) echo "usage: scripts/bench.sh [--quick] [--verbose]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDIDO_BUILD_TESTS=OFF -DDIDO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target dido_bench gpio_bench >/dev/null

"$build/bench/dido_bench" "$@"
if [ "$quick" -eq 0 ]; then
  echo
  echo "GPIO layer alone (gpio_bench):"
  "$build/bench/gpio_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null
fi
