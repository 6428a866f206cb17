#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each one for a
# fixed budget from the committed seeds. Ends non-zero when a target crashes;
# the crashing input is left in the target's regressions/ directory, to be
# committed as a fixture once the defect is fixed.
#
#   tests/fuzz/run.sh                     10 s per target (the test command's budget)
#   FUZZ_SECONDS=3600 tests/fuzz/run.sh   a long run
#   FUZZ_BUILD=/some/dir                  build directory (default build/rel-fuzz)
#   FUZZ_JOBS=4                           parallel fuzzing jobs per target, each for FUZZ_SECONDS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD:-$root/build/rel-fuzz}
seconds=${FUZZ_SECONDS:-10}
jobs=${FUZZ_JOBS:-1}
targets=(config detect gpioget)

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

failed=()
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the committed seeds are only read. The
  # fuzzer runs inside the build directory, where parallel jobs leave their logs.
  work=$build/work-$target
  rm -rf "$work"
  mkdir -p "$work/corpus"
  log=$work/main.log
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$here/regressions/$target/")
  [ -f "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
  [ "$jobs" -gt 1 ] && options+=(-jobs="$jobs" -workers="$jobs")
  # The saved crashes first: a defect that is back fails at once.
  if ! (cd "$work" && "$build/fuzz_$target" -runs=0 "$here/regressions/$target" >"$log" 2>&1 &&
        "$build/fuzz_$target" "${options[@]}" corpus "$here/corpus/$target" >>"$log" 2>&1); then
    failed+=("$target")
    tail -n 40 "$work"/*.log
  fi
  runs=$(cat "$work"/*.log | grep -o 'stat::number_of_executed_units: *[0-9]*' | awk '{s += $2} END {print s + 0}')
  corpus=$(find "$work/corpus" -type f | wc -l)
  echo "fuzz $target: $runs inputs in ${seconds}s x $jobs, corpus grew by $corpus, logs in $work"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crash in ${failed[*]}; inputs saved under $here/regressions/" >&2
  exit 1
fi
