#!/bin/sh
# Runs the GPIO tools through the cases the driver and its tests rely on and
# prints what each command printed and its exit status. Run once against the
# kernel and once on the virtual board with the same chips, the two
# transcripts must be equal.
#
# env: CTL  the control command (ctl.sh for the kernel, vboard for the board)
# The chips: gpiochip4 labelled 1-0020 with 16 lines, gpiochip9 labelled
# 1-0026 with 64 lines, all inputs; gpiochip10 unused.
set -u

t() {
    echo "\$ $*"
    "$@" 2>&1
    echo "[exit $?]"
}

ctl() { $CTL "$@"; }

# Starts a gpioset that keeps driving LINE of CHIP to 0 until killed, and
# waits until the line shows it. Sets $holder.
hold_low() {
    gpioset --mode=signal "$1" "$2=0" &
    holder=$!
    tries=0
    until [ "$(ctl get "$1" "$2")" = 0 ] || [ $tries -ge 500 ]; do
        sleep 0.02
        tries=$((tries + 1))
    done
}

release() {
    kill "$holder"
    wait "$holder" 2>/dev/null
}

for line in 0 1 2 3 5; do ctl set 4 $line 1; done

echo "## listing and chip names"
t gpiodetect
t gpioget 4 0 1 2
ctl set 4 1 0
t gpioget gpiochip4 0 1
t gpioget 1-0020 1
t gpioget /dev/gpiochip4 1
ctl set 4 1 1

echo "## bad requests"
t gpioget 4 16
t gpioget 4 x
t gpioget 4 1 1
t gpioget 42 0
t gpioset 4 3=2
t gpioset 4 3
t gpioset 4 3=1 3=0
t gpioset 4 16=1

echo "## outputs"
t gpioset 4 3=0
t ctl get 4 3
t gpioget 4 3
t ctl get 4 3

echo "## a card that does not answer"
ctl pull 4
t gpioget 4 0
t gpioset 4 3=0
ctl restore 4
ctl pull 4 EREMOTEIO
t gpioget 4 0
ctl restore 4
t gpioget 4 0

echo "## a line held by another process"
hold_low 4 5
t gpioget 4 5
t gpioset 4 5=1
release
t gpioget 4 5

number_of() {
    gpiodetect | sed -n "s/^gpiochip\([0-9]*\) \[$1\] .*/\1/p"
}

echo "## unregistered and registered again"
t ctl remove 1-0026
t gpioget 9 0
t ctl register 1-0026
echo "with a line still held:"
hold_low 9 0
t ctl remove 1-0026
t ctl register 1-0026
t gpiodetect
release
t gpioget "$(number_of 1-0026)" 0
echo "after the holder has gone:"
t ctl remove 1-0026
t ctl register 1-0026
echo "with a line held again:"
hold_low "$(number_of 1-0026)" 0
t ctl remove 1-0026
t ctl register 1-0026
release
echo "with only the chip device open:"
exec 3<"/dev/gpiochip$(number_of 1-0026)"
t ctl remove 1-0026
t ctl register 1-0026
exec 3<&-
echo "after the chip device is closed:"
t ctl remove 1-0026
t ctl register 1-0026
echo "two chips back in the other order:"
t ctl remove 1-0024
t ctl remove 1-0025
t ctl register 1-0025
t ctl register 1-0024
ctl remove 1-0024 && ctl remove 1-0025 && ctl register 1-0024 >/dev/null && ctl register 1-0025 >/dev/null
t gpiodetect
