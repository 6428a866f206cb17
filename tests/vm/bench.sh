#!/bin/bash
# Rows 1 to 3 of the benchmark table (the poll pass, the scan thread's CPU,
# the input change latency) measured on the real kernel: boots Debian's 6.1
# kernel under QEMU (TCG, software emulation: every figure is slow), loads
# the test module with the benchmark's chips and runs dido_bench there,
# setting inputs through the module's pull files (bench-guest.sh says why
# not through ctl.sh). Prints the table; exits non-zero when it
# could not be measured, never because a goal was missed. With --events, the
# line modes' rows instead.
#
# usage: tests/vm/bench.sh [BUILD_DIR] [--update-doc] [--events] [benchmark options]
#   BUILD_DIR     a built tree with bench/dido_bench (default: build/bench,
#                 configured and built here as a Release tree like scripts/bench.sh)
#   --update-doc  also write the table into docs/PERFORMANCE.md (block "kernel",
#                 or "events-kernel" with --events)
#   --events      the line modes' rows instead (dido_bench_events, whose
#                 chips' irq chip gives v2 requests the kernel's edge events)
#   options       passed to the benchmark, e.g. --quick or --rows=1; row 3 of
#                 dido_bench times 1000 input changes per run, as a p99 needs,
#                 unless --changes=N is given
# env:   VM_TIMEOUT  seconds the VM may run (default 1200; 1800 with --events,
#                    whose three runs, the driver started afresh for each
#                    round of changes, take some 12 minutes under TCG)
#        VM_SMP      virtual CPUs (default: 2, or 1 on a one-core host)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

BENCH=dido_bench
CONSOLE_NAME=bench-console.log
UPDATE_DOC=0
BENCH_ARGS=()
BUILD=
[[ ${1:-} == -* || -z ${1:-} ]] || { BUILD=$1; shift; }
for arg in "$@"; do
    case $arg in
        --update-doc) UPDATE_DOC=1 ;;
        --events) BENCH=dido_bench_events CONSOLE_NAME=event-bench-console.log ;;
        *) BENCH_ARGS+=("$arg") ;;
    esac
done
if [[ -z $BUILD ]]; then
    BUILD=$REPO/build/bench
    cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDIDO_BUILD_TESTS=OFF -DDIDO_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target "$BENCH" >/dev/null
elif [[ $BUILD != /* ]]; then
    BUILD=$(cd "$BUILD" && pwd)
fi
WORK=$BUILD/vm-tier
CONSOLE=$WORK/$CONSOLE_NAME
if [[ $BENCH == dido_bench_events ]]; then VM_TIMEOUT=${VM_TIMEOUT:-1800}; else VM_TIMEOUT=${VM_TIMEOUT:-1200}; fi
VM_GUEST=bench-guest.sh
VM_GUEST_ARGS="$BENCH ${BENCH_ARGS[*]}"

# shellcheck source=vm-lib.sh
. "$HERE/vm-lib.sh"

[[ -x $BUILD/bench/$BENCH ]] || die "$BUILD/bench/$BENCH is not built"
mkdir -p "$WORK"

HOST_LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
prepare_and_boot >/dev/null
TABLE=$WORK/bench-table.txt
# The guest's header sees only the guest; the host's load moves the emulation's figures.
echo "host: $(nproc) of $(nproc --all) CPUs allowed, load average $HOST_LOAD_BEFORE before the boot, $(cut -d' ' -f1-3 /proc/loadavg) after" >"$TABLE"
bench_table >>"$TABLE"
cat "$TABLE"
if [[ $UPDATE_DOC == 1 ]]; then
    BLOCK=kernel
    [[ $BENCH == dido_bench ]] || BLOCK=events-kernel
    "$REPO/scripts/bench-doc.sh" "$BLOCK" <"$TABLE"
    echo "docs/PERFORMANCE.md: table '$BLOCK' replaced" >&2
fi
