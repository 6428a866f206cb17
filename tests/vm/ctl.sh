#!/bin/sh
# Control command for the test module's chips, with the verbs that the GPIO
# ABI check drives a chip with (GPIO_ABI_CTL):
#   set CHIP LINE LEVEL   put LEVEL (0 or 1) on LINE from outside
#   pull CHIP             the card stops answering: every bus transfer fails (EIO)
#   restore CHIP          the card answers again
# CHIP is the N of /dev/gpiochipN.
set -eu

usage() {
    echo "usage: ctl.sh set CHIP LINE LEVEL | pull CHIP | restore CHIP" >&2
    exit 2
}

[ $# -ge 2 ] || usage
verb=$1
chip=$2
case $chip in '' | *[!0-9]*) usage ;; esac

label=$(gpiodetect | sed -n "s/^gpiochip$chip \[\(.*\)\] ([0-9]* lines)\$/\1/p")
dir=/sys/kernel/debug/vmgpio/$label
if [ -z "$label" ] || [ ! -d "$dir" ]; then
    echo "ctl.sh: gpiochip$chip is not a chip of the test module" >&2
    exit 1
fi

case $verb in
set)
    [ $# -eq 4 ] || usage
    echo "$3 $4" >"$dir/pull"
    ;;
pull)
    [ $# -eq 2 ] || usage
    echo 5 >"$dir/error"
    ;;
restore)
    [ $# -eq 2 ] || usage
    echo 0 >"$dir/error"
    ;;
*)
    usage
    ;;
esac
