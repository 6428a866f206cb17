#!/bin/sh
# Runs inside the VM for bench.sh and event-bench.sh: loads the test module
# with the chips of the benchmark's configuration (four placeholder chips,
# then eight 16-line input expanders 1-0020 to 1-0027 and an output expander
# 2-0020 at gpiochip4 to 12, as on the virtual board; their irq chip gives v2
# requests the kernel's own edge events) and prints the rows of the benchmark
# named by the first argument (dido_bench or dido_bench_events) measured on
# them, between "VMBENCH TABLE BEGIN" and "VMBENCH TABLE END". The further
# arguments go to the benchmark. Exits with its status.
#
# Inputs are set by one write to the chip's pull file, the file ctl.sh's
# "set" writes: under software emulation ctl.sh itself takes some 100 ms to
# start, by which time the scan thread has long seen the change, so its exit
# would time nothing. Output levels are read back through the chip's levels
# file, so that a held write that drove nothing shows on the kernel too.
set -u

LABELS=1-0020,1-0021,1-0022,1-0023,1-0024,1-0025,1-0026,1-0027,2-0020
LINES=16,16,16,16,16,16,16,16,16
BENCH=$VM_BUILD/bench/$1
shift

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
"$BENCH" --backend=kernel "--backend-name=kernel (VM, TCG)" "--set-file=/sys/kernel/debug/vmgpio/{label}/pull" \
    "--levels-file=/sys/kernel/debug/vmgpio/{label}/levels" "$@"
status=$?
echo "VMBENCH TABLE END"
exit $status
