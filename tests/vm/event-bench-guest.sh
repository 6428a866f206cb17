#!/bin/sh
# Runs inside the VM for event-bench.sh: the chips of the benchmark's
# configuration, as bench-guest.sh loads them, and the line modes' rows
# measured on them between "VMBENCH TABLE BEGIN" and "VMBENCH TABLE END".
set -u

LABELS=1-0020,1-0021,1-0022,1-0023,1-0024,1-0025,1-0026,1-0027,2-0020
LINES=16,16,16,16,16,16,16,16,16
BENCH=$VM_BUILD/bench/dido_bench_events

if ! insmod "$VM_WORK/module/vmgpio.ko" labels=$LABELS lines=$LINES 2>/tmp/insmod.log; then
    sed 's/^/    | /' /tmp/insmod.log
    echo "VMBENCH the test module did not load"
    exit 1
fi
if [ ! -x "$BENCH" ]; then
    echo "VMBENCH $BENCH is not built"
    exit 1
fi

echo "VMBENCH TABLE BEGIN"
"$BENCH" --backend=kernel "--backend-name=kernel (VM, TCG)" "--set-file=/sys/kernel/debug/vmgpio/{label}/pull" "$@"
status=$?
echo "VMBENCH TABLE END"
exit $status
