#!/bin/sh
# Runs libgpiod_transcript.sh on a virtual board with the chips the VM tier
# registers, and with an expected transcript, compares the two.
# usage: libgpiod_on_board.sh VBOARD [EXPECTED]
# Exits 1 when the transcripts differ (the diff: - expected, + board).
set -u

here=$(cd "$(dirname "$0")" && pwd)
vboard=$1
expected=${2:-}
if [ ! -x "${GPIOD:-/usr/bin}/gpiomon" ]; then
    echo "Debian's gpiod tools are not installed (scripts/setup.sh installs them)" >&2
    exit 1
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/libgpiod-board.XXXXXX")
trap 'VBOARD_DIR=$dir "$vboard" destroy; rm -rf "$dir"' EXIT
export VBOARD_DIR=$dir
"$vboard" create 0:board0:32 1:board1:32 2:board2:32 3:board3:32 4:1-0020:16 5:1-0021:16 6:1-0022:64 \
    7:1-0024:16 8:1-0025:16 9:1-0026:64 || exit 1
"$vboard" noirq board3 || exit 1
if [ -z "$expected" ]; then
    CTL=$vboard "$vboard" run sh "$here/libgpiod_transcript.sh"
    exit
fi
transcript=$dir/transcript
CTL=$vboard "$vboard" run sh "$here/libgpiod_transcript.sh" >"$transcript" 2>&1
diff -u "$expected" "$transcript" || exit 1
