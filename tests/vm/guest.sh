#!/bin/sh
# Runs inside the test VM, chrooted into the host's read-only root: loads the
# test module, then runs the checks and reports each one on the console as
# "VMTEST PASS name" or "VMTEST FAIL name" (or SKIP). Exits with the number
# of failures.
#
# Environment from the VM's init: VM_TESTS (this directory), VM_BUILD (the
# project's build directory), VM_WORK (the tier's scratch directory, where
# the module was built).
set -u

# shellcheck source=guest-lib.sh
. "$VM_TESTS/guest-lib.sh"

# The chips of an RTU: four chips before the expanders (chip 0 carries the
# on-board outputs), then the expanders, labelled with their I2C device name.
# The driver tests name these labels; 1-0026 is left to the ABI check.
LABELS=1-0020,1-0021,1-0022,1-0024,1-0025,1-0026
LINES=16,16,64,16,16,64
ABI_CHIP_LABEL=1-0026
ABI_CHIP_LINES=64
# A placeholder chip without an interrupt, for the ABI check's refusals.
ABI_NOIRQ_LABEL=board3

load_module() {
    if insmod "$VM_WORK/module/vmgpio.ko" labels=$LABELS lines=$LINES noirq=$ABI_NOIRQ_LABEL 2>/tmp/insmod.log; then
        pass "test module loads"
    else
        show /tmp/insmod.log
        fail "test module loads"
        exit 1
    fi
}

chip_of_label() {
    gpiodetect | sed -n "s/^gpiochip\([0-9]*\) \[$1\] .*/\1/p"
}

# What the other checks rely on: the numbering of the RTU, as Debian's
# gpiodetect lists it.
check_chip_listing() {
    expected=/tmp/gpiodetect.expected
    : >$expected
    for n in 0 1 2 3; do echo "gpiochip$n [board$n] (32 lines)" >>$expected; done
    n=4
    for label in $(echo $LABELS | tr , ' '); do
        lines=$(echo $LINES | cut -d, -f$((n - 3)))
        echo "gpiochip$n [$label] ($lines lines)" >>$expected
        n=$((n + 1))
    done
    if gpiodetect >/tmp/gpiodetect.out 2>&1 && cmp -s $expected /tmp/gpiodetect.out; then
        pass "gpiodetect lists the on-board chips and then the expanders from gpiochip4"
    else
        show /tmp/gpiodetect.out
        fail "gpiodetect lists the on-board chips and then the expanders from gpiochip4"
    fi
}

DRIVER_TESTS=$VM_BUILD/tests/vm/vm-driver-tests
# The build's plug-in and tools, unless the runner installed a package's (the
# arm64 tier: a cross build's tools are wrapped in the host's qemu-user).
if [ -n "${VM_PLUGIN:-}" ]; then
    VBOARD_TOOL=/usr/bin/vboard
    CONSOLE_TOOL=/usr/bin/dido-host
else
    export VM_PLUGIN=$VM_BUILD/libdido_driver.so
    VBOARD_TOOL=$VM_BUILD/tools/vboard/bin/vboard
    CONSOLE_TOOL=$VM_BUILD/dido-host
fi
# Renumbers a chip for good: runs after everything else.
LAST_TEST=DriverInVm.UnregisteredChipIsRemovedAndFoundUnderItsNewNumberAtTheNextStart

run_driver_test() { run_gtest "$DRIVER_TESTS" "$1" 120 /tmp/driver-test.log; }

driver_tests_ready() {
    if [ ! -x "$DRIVER_TESTS" ]; then
        fail "driver scenarios" "$DRIVER_TESTS is not built"
        return 1
    fi
    if [ ! -f "$VM_PLUGIN" ]; then
        fail "driver scenarios" "the plug-in $VM_PLUGIN is not built"
        return 1
    fi
}

# The virtual board's semantic checks, run against the kernel itself.
run_abi_check() {
    abi_check=$VM_BUILD/tests/gpio_abi/gpio-abi-check
    if [ ! -x "$abi_check" ]; then
        skip "gpio-abi-check" "not built in $VM_BUILD"
        return
    fi
    chip=$(chip_of_label $ABI_CHIP_LABEL)
    if GPIO_ABI_CTL="$VM_TESTS/ctl.sh" GPIO_ABI_NOIRQ_CHIP=$(chip_of_label $ABI_NOIRQ_LABEL) \
        timeout 120 "$abi_check" "$chip" $ABI_CHIP_LINES \
        >/tmp/abi-check.log 2>&1; then
        pass "gpio-abi-check on the kernel ($(tail -1 /tmp/abi-check.log))"
    else
        show /tmp/abi-check.log
        fail "gpio-abi-check on the kernel" "$(tail -1 /tmp/abi-check.log)"
    fi
}

# A request whose chip is unregistered under it, on the kernel. The chip loses
# its number for good, so this runs after the transcript, which counts on it.
run_removed_chip_check() {
    abi_check=$VM_BUILD/tests/gpio_abi/gpio-abi-check
    [ -x "$abi_check" ] || return
    if GPIO_ABI_CTL="$VM_TESTS/ctl.sh" timeout 120 "$abi_check" --removed "$(chip_of_label $ABI_CHIP_LABEL)" \
        >/tmp/abi-removed.log 2>&1; then
        pass "gpio-abi-check --removed on the kernel ($(tail -1 /tmp/abi-removed.log))"
    else
        show /tmp/abi-removed.log
        fail "gpio-abi-check --removed on the kernel" "$(tail -1 /tmp/abi-removed.log)"
    fi
}

# The same tool cases against the kernel and against the virtual board with
# the same chips: every difference is a place where the board is wrong.
compare_tool_transcripts() {
    name="the virtual board's tools and chips answer as the kernel's"
    vboard=$VBOARD_TOOL
    if [ ! -x "$vboard" ]; then
        skip "$name" "$vboard is not built"
        return
    fi
    specs=$(gpiodetect | sed -n 's/^gpiochip\([0-9]*\) \[\(.*\)\] (\([0-9]*\) lines)$/\1:\2:\3/p')
    CTL="$VM_TESTS/ctl.sh" sh "$VM_TESTS/tool_transcript.sh" >/tmp/transcript.kernel 2>&1
    export VBOARD_DIR=/tmp/vboard
    # shellcheck disable=SC2086
    "$vboard" create $specs >/tmp/vboard.log 2>&1 &&
        CTL="$vboard" "$vboard" run sh "$VM_TESTS/tool_transcript.sh" >/tmp/transcript.board 2>&1
    if cmp -s /tmp/transcript.kernel /tmp/transcript.board; then
        pass "$name"
    else
        cat /tmp/vboard.log
        diff -u /tmp/transcript.kernel /tmp/transcript.board | sed 's/^/    | /'
        fail "$name" "see the diff: - kernel, + board"
    fi
}

# Debian's own gpiod tools against the kernel and on the virtual board, both
# held to the transcript recorded on the kernel. Runs first, while every chip
# has the number and every line the level the transcript expects.
compare_libgpiod_transcripts() {
    name="Debian's gpiod tools answer on the virtual board as on the kernel"
    expected=$VM_TESTS/libgpiod_transcript.expected
    vboard=$VBOARD_TOOL
    CTL="$VM_TESTS/ctl.sh" sh "$VM_TESTS/libgpiod_transcript.sh" >/tmp/libgpiod.kernel 2>&1
    problems=""
    if ! diff -u "$expected" /tmp/libgpiod.kernel >/tmp/libgpiod.kernel.diff; then
        show /tmp/libgpiod.kernel.diff
        problems="the kernel's transcript differs from the expected one (- expected, + kernel)"
    fi
    if [ ! -x "$vboard" ]; then
        problems="$problems; $vboard is not built"
    elif ! sh "$VM_TESTS/libgpiod_on_board.sh" "$vboard" "$expected" >/tmp/libgpiod.board.diff 2>&1; then
        show /tmp/libgpiod.board.diff
        problems="$problems; the board's transcript differs from the expected one (- expected, + board)"
    fi
    if [ -z "$problems" ]; then
        pass "$name"
    else
        fail "$name" "${problems#; }"
    fi
}

# dido-host --check against the kernel's chips and Debian's gpiodetect: rows
# for a good card, a missing one and a line another process holds (named by
# the kernel's line info), nothing left requested, no output driven. Runs
# before the driver scenarios, while every line is a free input.
run_console_check() {
    name="dido-host --check names the chips, a missing card and a held line's consumer, leaves output lines alone and releases every line"
    console=$CONSOLE_TOOL
    if [ ! -x "$console" ]; then
        skip "$name" "$console is not built"
        return
    fi
    config=/tmp/check.xml
    cat >$config <<'XML'
<Options><Drv LogLevel="1" type="DIDO_Driver" DefaultQuality="64"/>
<settings>
  <interface Name="DI1" I2CBus="1" ID="0"/><interface Name="DI2" I2CBus="1" ID="1"/>
  <interface Name="DOX" I2CBus="1" ID="4"/><interface Name="Gone" I2CBus="1" ID="9"/>
  <interface Name="DI3" I2CBus="1" ID="2"/>
  <interface Name="DO" I2CBus="-1" ID="-2"/>
</settings>
<Tags>
  <Tag Name="DoorOpen" Type="DI" Pin="0" interface="DI1"/><Tag Name="BreakerTrip" Type="DI" Pin="1" interface="DI1"/>
  <Tag Name="PumpRunning" Type="DI" Pin="0" interface="DI2"/><Tag Name="TankLow" Type="DI" Pin="1" interface="DI2"/>
  <Tag Name="Siren" Type="DO" Pin="0" interface="DOX"/><Tag Name="Missing" Type="DI" Pin="0" interface="Gone"/>
  <Tag Name="Relay1" Type="DO" Pin="5" interface="DO"/><Tag Name="Latched" Type="DI" Pin="5" interface="DI3"/>
</Tags></Options>
XML
    di2=$(chip_of_label 1-0021)
    dox=$(chip_of_label 1-0024)
    di3=$(chip_of_label 1-0022)
    # An input line someone left as an output: the check must leave it so.
    gpioset "$di3" 5=1
    gpioset --mode=signal "$di2" 1=1 &
    holder=$!
    tries=0
    until gpioinfo "$di2" 2>/dev/null | grep -q 'line *1:.*"gpioset"' || [ $tries -ge 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    status=0
    "$console" --check $config >/tmp/check.out 2>&1 || status=$?
    kill $holder 2>/dev/null
    wait $holder 2>/dev/null
    json_status=0
    "$console" --check --json $config >/tmp/check.json 2>&1 || json_status=$?
    problems=""
    [ $status -eq 1 ] || problems="$problems; exit status $status, not 1"
    [ $json_status -eq 1 ] || problems="$problems; --json exit status $json_status, not 1"
    grep -q '"exit":1}$' /tmp/check.json || problems="$problems; no exit in the JSON object"
    for row in 'card     1_0  DI1 (bus 1, ID 0)  inputs  gpiochip4 \[1-0020\] (16 lines)' \
        'DoorOpen .* input, can be requested' \
        'TankLow .* held by another process (consumer "gpioset")' \
        'PumpRunning .* never read: the card.s request fails' \
        'card     1_9  Gone .* no chip labelled 1-0029' \
        'Siren .* output (not driven by the check)' \
        'Relay1 .* output (not driven by the check)' \
        'Latched .* is an output line now' \
        '^verdict  [0-9]* problems'; do
        grep -q "$row" /tmp/check.out || problems="$problems; no line matching: $row"
    done
    if gpioinfo 2>/dev/null | grep -q '"dido-check"'; then problems="$problems; a line is still requested"; fi
    if gpioinfo "$dox" | grep -q ' output '; then problems="$problems; an output line of 1-0024 was driven"; fi
    gpioinfo "$di3" | grep -q 'line *5:.* output ' || problems="$problems; line 5 of 1-0022 was turned into an input"
    gpioget "$di3" 5 >/dev/null  # an input again, as the later scenarios expect
    if [ -z "$problems" ]; then
        pass "$name"
    else
        show /tmp/check.out
        fail "$name" "${problems#; }"
    fi
}

# The one-core tests: a thread at real-time priority against the scan thread
# and a writer, each pair pinned to one CPU under SCHED_FIFO. In the VM they
# run as root, so a refusal of SCHED_FIFO is a failure. Each pass line gives
# the test's time.
run_one_core_tests() {
    for binary in tests/tagdb/tagdb_one_core_tests tests/acquisition/acquisition_one_core_tests; do
        if [ ! -x "$VM_BUILD/$binary" ]; then
            fail "one-core tests" "$VM_BUILD/$binary is not built"
            continue
        fi
        for name in $(gtest_names "$VM_BUILD/$binary"); do
            log=/tmp/one-core.log
            if DIDO_REQUIRE_REALTIME=1 timeout 180 "$VM_BUILD/$binary" --gtest_filter="$name" --gtest_color=no \
                >$log 2>&1 && ! grep -q '^\[  SKIPPED \]' $log; then
                pass "one core, SCHED_FIFO: $name ($(sed -n 's/^\[ *OK \] .* (\([0-9]*\) ms)$/\1/p' $log) ms)"
            else
                show $log
                fail "one core, SCHED_FIFO: $name"
            fi
        done
    done
}

unbind_board_gpio
load_module
check_chip_listing
compare_libgpiod_transcripts
run_console_check
drivers=no
driver_tests_ready && drivers=yes
if [ $drivers = yes ]; then
    for name in $(gtest_names "$DRIVER_TESTS"); do
        [ "$name" = "$LAST_TEST" ] || run_driver_test "$name"
    done
fi
run_abi_check
not_skipped tool-transcript "the virtual board's tools and chips answer as the kernel's" && compare_tool_transcripts
run_removed_chip_check
[ $drivers = no ] || ! not_skipped "$LAST_TEST" "$LAST_TEST" || run_driver_test "$LAST_TEST"
for arg in "$@"; do
    [ "$arg" != one-core ] || run_one_core_tests
done
check_kernel_log
guest_exit
