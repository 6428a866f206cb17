# Shared by the guest scripts of the VM tiers (tests/vm/guest.sh,
# tests/vm-pca953x/guest.sh), sourced inside the VM: the console's report
# lines and the GoogleTest binaries whose tests each run in a process of
# their own (the plug-in keeps process-wide tables).
# shellcheck shell=sh

failures=0
pass() { echo "VMTEST PASS $1"; }
fail() { echo "VMTEST FAIL $1${2:+: $2}"; failures=$((failures + 1)); }
skip() { echo "VMTEST SKIP $1${2:+: $2}"; }

# Prints the output of a failed check, indented, so that it stands apart.
show() { sed 's/^/    | /' "$1"; }

# Every test of a GoogleTest binary as Suite.Name, one a line.
gtest_names() {
    "$1" --gtest_list_tests | awk '
        /^[^ ]/ { suite = $1; next }
        /^  /   { print suite $1 }'
}

# usage: run_gtest BINARY TEST SECONDS LOG — one test in a process of its own.
run_gtest() {
    if timeout "$3" "$1" --gtest_filter="$2" --gtest_color=no >"$4" 2>&1; then
        # A figure the test measured, for the summary.
        sed -n 's/^VMTEST NOTE /VMTEST NOTE /p' "$4"
        pass "$2"
    else
        show "$4"
        fail "$2"
    fi
}

# What the kernel said about itself during the tests: a "BUG:" line (a sleep
# in atomic context, scheduling while atomic, a bad spinlock; on a PREEMPT_RT
# kernel, where spinlocks sleep, a module's locking mistakes show here) fails
# the tier. The count of WARNING lines is only noted: some scenarios provoke
# the kernel's own warnings on purpose.
check_kernel_log() {
    name="the kernel logged no BUG during the tests"
    # An empty log would pass unseen: the boot alone writes a few hundred lines.
    if ! dmesg >/tmp/dmesg.log 2>&1 || [ "$(wc -l </tmp/dmesg.log)" -lt 50 ]; then
        show /tmp/dmesg.log
        fail "$name" "dmesg gave no kernel log"
        return
    fi
    if grep -q 'BUG:' /tmp/dmesg.log; then
        grep -A 15 'BUG:' /tmp/dmesg.log | head -n 80 >/tmp/dmesg.bug
        show /tmp/dmesg.bug
        fail "$name"
    else
        pass "$name"
    fi
    echo "VMTEST NOTE kernel log: $(wc -l </tmp/dmesg.log) lines, $(grep -c 'WARNING:' /tmp/dmesg.log) of them WARNING"
}

# usage: not_skipped KEY NAME — whether a check runs: the runner's VM_SKIP
# (words) leaves out the checks whose KEY it names, on a kernel where they
# cannot hold (the runner says why), each reported as skipped under NAME.
not_skipped() {
    for word in ${VM_SKIP:-}; do
        if [ "$word" = "$1" ]; then
            skip "$2" "left out on this kernel by the runner (VM_SKIP)"
            return 1
        fi
    done
}

# QEMU's arm64 board has a GPIO controller of its own, which would take
# gpiochip0 before the test modules' chips: it is unbound, so that the chips are
# numbered as on the RTU and on the amd64 kernel.
unbind_board_gpio() {
    for device in /sys/bus/amba/drivers/pl061_gpio/*.pl061; do
        [ -e "$device" ] || continue
        echo "VMTEST NOTE unbinding the board's own GPIO controller $(basename "$device")"
        echo "$(basename "$device")" >/sys/bus/amba/drivers/pl061_gpio/unbind
    done
}

# The exit status: the number of failures, at most 80.
guest_exit() {
    [ $failures -lt 80 ] || failures=80
    exit $failures
}
