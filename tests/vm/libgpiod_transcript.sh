#!/bin/sh
# Runs Debian's own libgpiod 1.6 tools (package gpiod) through their cases
# and prints what each command printed and its exit status. Run against the
# kernel and on the virtual board with the same chips, the two transcripts
# must be equal to each other and to libgpiod_transcript.expected, which was
# recorded on the kernel.
#
# env: CTL    the control command (ctl.sh for the kernel, vboard for the board)
#      GPIOD  where Debian's tools are (default /usr/bin); named by path, so
#             that the board's own stand-ins, first on PATH, are not run
# The chips, as the VM tier registers them: gpiochip0-3 board0-board3 with 32
# lines (board3 without an interrupt), gpiochip4 1-0020 and gpiochip5 1-0021
# with 16 lines, then 1-0022 (64), 1-0024 (16), 1-0025 (16) and 1-0026 (64),
# every line a free input at level 1. The lines used end as they began.
set -u

G=${GPIOD:-/usr/bin}
out=${TMPDIR:-/tmp}/libgpiod-transcript.$$

t() {
    echo "\$ $*"
    "$@" 2>&1
    echo "[exit $?]"
}

ctl() { $CTL "$@"; }

# Waits until LINE of CHIP is held by CONSUMER, as the kernel's line info
# shows it (at most 10 s).
wait_held() {
    tries=0
    until "$G/gpioinfo" "$1" 2>/dev/null | grep -q "line *$2:.*\"$3\"" || [ $tries -ge 500 ]; do
        sleep 0.02
        tries=$((tries + 1))
    done
}

# usage: watch CHIP LAST ARG... — starts gpiomon with ARGs in the background
# and waits until it holds LAST, the last line it asks for: it requests its
# lines in order, so the lines before LAST detect edges by then.
watch() {
    chip=$1
    last=$2
    shift 2
    echo "\$ gpiomon $*"
    timeout 20 "$G/gpiomon" "$@" >"$out" 2>&1 &
    watcher=$!
    wait_held "$chip" "$last" gpiomon
}

# What the watcher printed, and its exit status.
watched() {
    wait "$watcher"
    status=$?
    cat "$out"
    echo "[exit $status]"
}

# usage: hold CHIP LINE=VALUE [OPTION...] — gpioset keeps driving the line
# until release.
hold() {
    chip=$1
    mapping=$2
    shift 2
    "$G/gpioset" --mode=signal "$@" "$chip" "$mapping" &
    holder=$!
    wait_held "$chip" "${mapping%%=*}" gpioset
}

release() {
    kill "$holder"
    wait "$holder" 2>/dev/null
}

echo "## gpiodetect"
t "$G/gpiodetect"
t "$G/gpiodetect" 4

echo "## gpioinfo"
t "$G/gpioinfo" 1-0020
t "$G/gpioinfo" gpiochip5 /dev/gpiochip3
t "$G/gpioinfo" 42
t "$G/gpioinfo" gpiochip42
t "$G/gpioinfo" /dev/gpiochip42
t "$G/gpioinfo" 9-0099
echo "\$ gpioinfo | grep -c line"
"$G/gpioinfo" | grep -c line
hold 4 3=1
plain=$holder
hold 4 5=0 -l -B pull-up
inverted=$holder
hold 5 0=0 -D open-drain
t "$G/gpioinfo" 4 5
release
holder=$inverted
release
holder=$plain
release

echo "## gpiofind"
t "$G/gpiofind" line0

echo "## gpioget"
ctl set 4 1 0
t "$G/gpioget" 4 0 1 2
t "$G/gpioget" -l 1-0020 1 2
t "$G/gpioget" /dev/gpiochip4 1
ctl set 4 1 1
t "$G/gpioget" 4 16
t "$G/gpioget" 4 x
t "$G/gpioget" 42 0

echo "## gpioset"
t "$G/gpioset" 4 3=0 4=1
t ctl get 4 3
t "$G/gpioset" -l 4 4=1
t ctl get 4 4
t "$G/gpioinfo" 4
t "$G/gpioget" 4 3 4
t "$G/gpioset" 4 3=2
t "$G/gpioset" 4 3=1 3=0
t "$G/gpioset" 4 16=1

echo "## gpioset in the background: the daemon holds the line"
t "$G/gpioset" --mode=time --sec=2 --background 4 6=0
t "$G/gpioget" 4 6
t ctl get 4 6
tries=0
until "$G/gpioget" 4 6 >/dev/null 2>&1 || [ $tries -ge 500 ]; do
    sleep 0.02
    tries=$((tries + 1))
done
t "$G/gpioget" 4 6

echo "## a card that does not answer"
ctl pull 4
t "$G/gpioget" 4 0
t "$G/gpioset" 4 3=0
ctl restore 4
ctl pull 4 EREMOTEIO
t "$G/gpioget" 4 0
ctl restore 4
t "$G/gpioget" 4 0

echo "## a line held by another process"
hold 4 5=0
t "$G/gpioget" 4 5
t "$G/gpioset" 4 5=1
t "$G/gpiomon" -n 1 4 5
release
t "$G/gpioget" 4 5

echo "## gpiomon: both edges, in order, on two lines"
watch 4 15 -n 4 -F "%e %o" 4 1 2 15
ctl set 4 1 0
ctl set 4 2 0
ctl set 4 1 1
ctl set 4 2 1
watched

echo "## gpiomon: rising edges only, falling edges only"
watch 4 1 -r -n 2 -F "%e %o" 4 1
ctl set 4 1 0
ctl set 4 1 1
ctl set 4 1 0
ctl set 4 1 1
watched
watch 4 1 -f -n 2 -F "%e %o" 4 1
ctl set 4 1 0
ctl set 4 1 1
ctl set 4 1 0
ctl set 4 1 1
watched

echo "## gpiomon: an active-low line"
watch 4 2 -l -n 2 -F "%e %o" 4 2
ctl set 4 2 0
ctl set 4 2 1
watched

echo "## gpiomon: the default format, time stamps on the monotonic clock"
watch 4 1 -n 2 4 1
ctl set 4 1 0
ctl set 4 1 1
wait "$watcher"
echo "[exit $?]"
up=$(cut -d' ' -f1 /proc/uptime)
sed 's/timestamp: \[ *[0-9]*\.[0-9]*\]/timestamp: [...]/' "$out"
awk -v up="$up" '
    { gsub(/[][]/, "", $NF); stamp[NR] = $NF + 0 }
    END {
        # /proc/uptime has hundredths of a second.
        ok = NR == 2 && stamp[1] < stamp[2] && up - stamp[2] > -0.1 && up - stamp[2] < 5
        print (ok ? "stamped in order, moments ago on the monotonic clock" : "stamps wrong: " stamp[1] " " stamp[2] " at " up)
    }' "$out"

echo "## gpiomon: refusals"
t "$G/gpiomon" 4
t "$G/gpiomon" 4 16
t "$G/gpiomon" 4 x
t "$G/gpiomon" 42 0
t "$G/gpiomon" 3 0
ctl pull 5
t "$G/gpiomon" -n 1 5 0
ctl restore 5
ctl pull 5 EREMOTEIO
t "$G/gpiomon" -n 1 5 0
ctl restore 5

# Every line used is an input again, as the later checks expect.
"$G/gpioget" 4 3 4 5 >/dev/null
"$G/gpioget" 5 0 >/dev/null
rm -f "$out"
