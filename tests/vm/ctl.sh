#!/bin/sh
# Control command for the test module's chips, with the verbs of the virtual
# board's control command, so that one script can drive either:
#   set CHIP LINE LEVEL   put LEVEL (0 or 1) on LINE from outside
#   get CHIP LINE         print the level on LINE (the latch of an output)
#   pull CHIP [ERRNO]     the card stops answering: every bus transfer fails
#                         with ERRNO (EIO by default; EREMOTEIO as an I2C NAK)
#   restore CHIP          the card answers again
#   remove CHIP           unregister the chip
#   register CHIP         register it again and print its new number
#   noirq CHIP            the chip loses its interrupt: edge detection is
#                         refused and lines requested before get no edges
#   irq CHIP              it has its interrupt again
# CHIP is a number, gpiochipN, /dev/gpiochipN or the chip's label; a chip
# that is not registered can only be named by its label.
set -eu

usage() {
    echo "usage: ctl.sh set CHIP LINE LEVEL | get CHIP LINE | pull CHIP [ERRNO] |" \
        "restore CHIP | remove CHIP | register CHIP | noirq CHIP | irq CHIP" >&2
    exit 2
}

root=/sys/kernel/debug/vmgpio

label_of() {
    case $1 in
    /dev/gpiochip*) number=${1#/dev/gpiochip} ;;
    gpiochip*) number=${1#gpiochip} ;;
    *[!0-9]* | '') echo "$1"; return ;;
    *) number=$1 ;;
    esac
    gpiodetect | sed -n "s/^gpiochip$number \[\(.*\)\] ([0-9]* lines)\$/\1/p"
}

errno_of() {
    case ${1:-EIO} in
    EIO) echo 5 ;;
    EREMOTEIO) echo 121 ;;
    *[!0-9]* | '') echo "ctl.sh: not an error name or number: $1" >&2; exit 2 ;;
    *) echo "$1" ;;
    esac
}

[ $# -ge 2 ] || usage
verb=$1
label=$(label_of "$2")
dir=$root/$label
if [ -z "$label" ] || [ ! -d "$dir" ]; then
    echo "ctl.sh: $2 is not a chip of the test module" >&2
    exit 1
fi

case $verb:$# in
set:4) echo "$3 $4" >"$dir/pull" ;;
get:3) cut -c$(($3 + 1)) "$dir/levels" ;;
pull:2 | pull:3) errno_of "${3:-EIO}" >"$dir/error" ;;
restore:2) echo 0 >"$dir/error" ;;
remove:2) echo 0 >"$dir/registered" ;;
noirq:2) echo 0 >"$dir/irq" ;;
irq:2) echo 1 >"$dir/irq" ;;
register:2)
    echo 1 >"$dir/registered"
    gpiodetect | sed -n "s/^gpiochip\([0-9]*\) \[$label\] .*/\1/p"
    ;;
*) usage ;;
esac
