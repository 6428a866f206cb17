#!/usr/bin/env bash
# scripts/demo.sh when the console fails at start (its page's port is taken):
# the demo says so with the end of the console's log, exits non-zero (not
# SIGPIPE's 141) and leaves no board behind. The demo runs in a copy of the
# tree whose install and build steps do nothing, on the real build's programs.
#   demo_console_gone_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
holder_pid=""
trap '[ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/examples" "$work/tree/build/plain" "$work/tmp"
cp "$source_dir/scripts/demo.sh" "$source_dir/scripts/progress.sh" "$work/tree/scripts/"
cp "$source_dir/examples/demo.xml" "$work/tree/examples/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup.sh"
cp "$work/tree/scripts/setup.sh" "$work/tree/scripts/build.sh"
chmod +x "$work/tree/scripts/"*.sh
for program in dido-host libdido_driver.so tools; do
  ln -s "$build_dir/$program" "$work/tree/build/plain/$program"
done

# A listening socket that holds a port for the length of the run.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
time.sleep(60)' >"$work/port" &
holder_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
[ -n "$port" ] || fail "no port could be held"

status=0
TMPDIR="$work/tmp" DEMO_HTTP="127.0.0.1:$port" "$work/tree/scripts/demo.sh" --http </dev/null \
  >"$work/out" 2>"$work/err" || status=$?
[ "$status" -ne 0 ] || fail "the demo exited 0 although its console failed"
[ "$status" -ne 141 ] || fail "the demo died of SIGPIPE: $(cat "$work/err")"
grep -q "demo: the console ended early (status [1-9][0-9]*)" "$work/err" || fail "no word of the console's end: $(cat "$work/err")"
grep -q "cannot serve the page on 127.0.0.1:$port" "$work/err" || fail "the console's own error is not shown: $(cat "$work/err")"
[ -z "$(ls -A "$work/tmp")" ] || fail "the board was left behind: $(ls "$work/tmp")"
echo "demo console gone: ok"
