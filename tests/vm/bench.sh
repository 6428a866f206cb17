#!/bin/bash
# Rows 1 to 3 of the benchmark table (the poll pass, the scan thread's CPU,
# the input change latency) measured on the real kernel: boots Debian's 6.1
# kernel under QEMU (TCG, software emulation: every figure is slow), loads
# the test module with the benchmark's chips and runs dido_bench there,
# setting inputs through the module's pull files (bench-guest.sh says why
# not through ctl.sh). Prints the table; exits non-zero when it
# could not be measured, never because a goal was missed.
#
# usage: tests/vm/bench.sh [BUILD_DIR] [--update-doc] [dido_bench options]
#   BUILD_DIR     a built tree with bench/dido_bench (default: build/bench,
#                 configured and built here as a Release tree like scripts/bench.sh)
#   --update-doc  also write the table into docs/PERFORMANCE.md (block "kernel")
#   options       passed to dido_bench, e.g. --quick or --rows=1; row 3 times
#                 200 input changes unless --changes=N is given
# env:   VM_TIMEOUT  seconds the VM may run (default 900)
#        VM_SMP      virtual CPUs (default: 2, or 1 on a one-core host)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

if [[ ${1:-} == -* || -z ${1:-} ]]; then
    BUILD=$REPO/build/bench
    cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDIDO_BUILD_TESTS=OFF -DDIDO_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target dido_bench >/dev/null
else
    BUILD=$1
    shift
    if [[ $BUILD != /* ]]; then BUILD=$(cd "$BUILD" && pwd); fi
fi
UPDATE_DOC=0
BENCH_ARGS=()
for arg in "$@"; do
    if [[ $arg == --update-doc ]]; then UPDATE_DOC=1; else BENCH_ARGS+=("$arg"); fi
done
WORK=$BUILD/vm-tier
CONSOLE=$WORK/bench-console.log
VM_TIMEOUT=${VM_TIMEOUT:-900}
VM_SMP=${VM_SMP:-$(( $(nproc) > 1 ? 2 : 1 ))}
VM_GUEST=bench-guest.sh
VM_GUEST_ARGS="--changes=200 ${BENCH_ARGS[*]}"

# shellcheck source=vm-lib.sh
. "$HERE/vm-lib.sh"

[[ -x $BUILD/bench/dido_bench ]] || die "$BUILD/bench/dido_bench is not built"
mkdir -p "$WORK"

HOST_LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
prepare_and_boot >/dev/null
TABLE=$WORK/bench-table.txt
# The guest's header sees only the guest; the host's load moves the emulation's figures.
echo "host: $(nproc) of $(nproc --all) CPUs allowed, load average $HOST_LOAD_BEFORE before the boot, $(cut -d' ' -f1-3 /proc/loadavg) after" >"$TABLE"
sed -n '/^VMBENCH TABLE BEGIN$/,/^VMBENCH TABLE END$/{/^VMBENCH TABLE /d;p}' "$CONSOLE" | tr -d '\r' >>"$TABLE"
cat "$TABLE"
grep '^VMBENCH [^T]' "$CONSOLE" | sed 's/^VMBENCH /vm: /' >&2 || true
grep -q '^VMTEST EXIT 0$' "$CONSOLE" || die "no table measured (console: $CONSOLE)"
if [[ $UPDATE_DOC == 1 ]]; then
    "$REPO/scripts/bench-doc.sh" kernel <"$TABLE"
    echo "docs/PERFORMANCE.md: table 'kernel' replaced" >&2
fi
