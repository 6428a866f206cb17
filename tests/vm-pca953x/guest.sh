#!/bin/sh
# Runs inside the test VM (see tests/vm/init.sh): loads the bus module and the
# expander driver, binds the expanders, then runs every driver scenario in a
# process of its own and the bus measurements, reporting "VMTEST PASS name",
# "VMTEST FAIL name" and "VMTEST FIGURE ..." lines. Exits with the number of
# failures.
set -u
ONLY="$*"

# shellcheck source=../vm/guest-lib.sh
. "$VM_TESTS/../vm/guest-lib.sh"

CTL=/sys/kernel/debug/vi2c
ADDRESSES="20 21 22 23 24 25 26 27"

# Debian's arm64 kernel has the expander driver built in; the amd64 one leaves
# it out, and the runner builds it from the kernel's source.
load_modules() {
    if [ -d /sys/bus/i2c/drivers/pca953x ]; then
        echo "VMTEST NOTE gpio-pca953x is built into this kernel"
        expander_driver=true
    else
        expander_driver="insmod $VM_WORK/module/gpio-pca953x.ko"
    fi
    if insmod "$VM_WORK/module/vi2c.ko" 2>/tmp/insmod.log && $expander_driver 2>>/tmp/insmod.log; then
        pass "the bus module and the expander driver load"
    else
        show /tmp/insmod.log
        fail "the bus module and the expander driver load"
        exit 1
    fi
}

# One client per address, in address order: the expander driver binds to
# each and registers its chip under the next free number.
bind_expanders() {
    for address in $ADDRESSES; do
        echo 1 >$CTL/$address/client || fail "client 0x$address" "cannot create it"
    done
}

check_chip_listing() {
    name="gpiodetect lists the on-board chips, then the expanders under their I2C names from gpiochip4"
    expected=/tmp/gpiodetect.expected
    {
        echo "gpiochip0 [soc] (32 lines)"
        for n in 1 2 3; do echo "gpiochip$n [board$n] (32 lines)"; done
        n=4
        for address in $ADDRESSES; do
            echo "gpiochip$n [1-00$address] (16 lines)"
            n=$((n + 1))
        done
    } | sort >$expected
    gpiodetect >/tmp/gpiodetect.out 2>&1
    if sort /tmp/gpiodetect.out | cmp -s $expected -; then
        pass "$name"
    else
        show /tmp/gpiodetect.out
        fail "$name"
    fi
}

TESTS=$VM_BUILD/tests/vm-pca953x/vm-pca953x-tests
BENCH=$VM_BUILD/tests/vm-pca953x/vm-pca953x-bench
# The build's plug-in, unless the runner installed a package's (the arm64 tier).
export VM_PLUGIN=${VM_PLUGIN:-$VM_BUILD/libdido_driver.so}
# Deletes a client for good (its chip number stays taken): runs last.
LAST_TEST=OnExpanders.ClientDeletedWhileRunningReadsEnodevAndIsFoundUnderANewNumber

run_test() {
    run_gtest "$TESTS" "$1" 150 /tmp/test.log
    # Figures a scenario measured on the way.
    grep '^FIGURE ' /tmp/test.log | sed 's/^/VMTEST /'
}

run_bench() {
    # How the module's bus time is spun: on this clock.
    echo "VMTEST NOTE clocksource: $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null)"
    if timeout 200 "$BENCH" >/tmp/bench.log 2>&1; then
        pass "bus measurements"
    else
        show /tmp/bench.log
        fail "bus measurements"
    fi
    grep '^FIGURE ' /tmp/bench.log | sed 's/^/VMTEST /'
}

for binary in "$TESTS" "$BENCH" "$VM_PLUGIN"; do
    [ -e "$binary" ] || { fail "built" "$binary is missing"; exit 1; }
done
unbind_board_gpio
load_modules
bind_expanders
check_chip_listing
# Arguments: only the tests whose names contain one of these words, and the
# bench only when one of them is "bench".
wanted() {
    [ -z "$ONLY" ] && return 0
    for word in $ONLY; do
        case $1 in *"$word"*) return 0 ;; esac
    done
    return 1
}
for name in $(gtest_names "$TESTS"); do
    case $name in *DISABLED_*) continue ;; esac
    [ "$name" = "$LAST_TEST" ] || ! wanted "$name" || run_test "$name"
done
# The long runs (disabled tests, such as the counter's ten minutes) only when
# the word "longruns" asks for them, each given 15 minutes.
case " $ONLY " in
*" longruns "*)
    for name in $(gtest_names "$TESTS"); do
        case $name in *DISABLED_*) GTEST_ALSO_RUN_DISABLED_TESTS=1 run_gtest "$TESTS" "$name" 900 /tmp/test.log
            grep '^FIGURE ' /tmp/test.log | sed 's/^/VMTEST /' ;;
        esac
    done ;;
esac
! wanted bench || run_bench
! wanted "$LAST_TEST" || run_test "$LAST_TEST"
check_kernel_log
guest_exit
