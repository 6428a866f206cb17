#!/usr/bin/env bash
# Builds a Release tree in build/bench and prints the benchmark table: the
# driver's costs against their limits and against the alternatives, measured
# side by side in one run on the virtual board; then the line modes' rows
# (dido_bench_events), the rows by size (dido_bench_scale) and the output
# safety's rows (dido_bench_outputs) unless --rows
# picked some of the main table's only. The
# full run takes a few minutes and then adds the GPIO layer's own report
# (gpio_bench).
#
# usage: scripts/bench.sh [--update-doc] [dido_bench options]
#   --update-doc  also write the four tables into docs/PERFORMANCE.md (a full run)
#   --quick       a smoke run of a few seconds; its figures are rough
#   other options go to dido_bench (--rows, --runs, --no-pin, ...; see bench/main.cpp);
#   those the programs share (--runs, --no-pin, --observer-cpu, --driver-cpus)
#   to dido_bench_events, dido_bench_scale and dido_bench_outputs too
# The exit status says whether the table was measured, not whether goals were met.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
quick=0
update=0
events=1
args=()
event_args=()
for arg in "$@"; do
  case "$arg" in
    --update-doc) update=1 ;;
    --quick) quick=1; args+=("$arg"); event_args+=("$arg") ;;
    --runs=* | --no-pin | --observer-cpu=* | --driver-cpus=* | --verbose) args+=("$arg"); event_args+=("$arg") ;;
    --rows=*) events=0; args+=("$arg") ;;
    *) args+=("$arg") ;;
  esac
done
if [ "$update" -eq 1 ] && [ "$quick" -eq 1 ]; then
  echo "bench.sh: --update-doc takes a full run, not --quick" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDIDO_BUILD_TESTS=OFF -DDIDO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target dido_bench dido_bench_events dido_bench_scale dido_bench_outputs gpio_bench >/dev/null

table=$(mktemp)
event_table=$(mktemp)
scale_table=$(mktemp)
output_table=$(mktemp)
trap 'rm -f "$table" "$event_table" "$scale_table" "$output_table"' EXIT
"$build/bench/dido_bench" "${args[@]}" | tee "$table"
if [ "$events" -eq 1 ]; then
  echo
  "$build/bench/dido_bench_events" "${event_args[@]}" | tee "$event_table"
  echo
  "$build/bench/dido_bench_scale" "${event_args[@]}" | tee "$scale_table"
  echo
  "$build/bench/dido_bench_outputs" "${event_args[@]}" | tee "$output_table"
fi
if [ "$update" -eq 1 ]; then
  "$root/scripts/bench-doc.sh" vboard <"$table"
  echo "docs/PERFORMANCE.md: table 'vboard' replaced"
  if [ "$events" -eq 1 ]; then
    "$root/scripts/bench-doc.sh" events-vboard <"$event_table"
    echo "docs/PERFORMANCE.md: table 'events-vboard' replaced"
    "$root/scripts/bench-doc.sh" scale-vboard <"$scale_table"
    echo "docs/PERFORMANCE.md: table 'scale-vboard' replaced"
    "$root/scripts/bench-doc.sh" outputs-vboard <"$output_table"
    echo "docs/PERFORMANCE.md: table 'outputs-vboard' replaced"
  fi
fi
if [ "$quick" -eq 0 ]; then
  echo
  echo "GPIO layer alone (gpio_bench):"
  "$build/bench/gpio_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null
fi
