#!/usr/bin/env bash
# The project in one command: installs what is missing, builds, fits a virtual
# I/O board with the cards of examples/demo.xml and runs the host console with
# the driver plug-in on it through a short scenario.
#   scripts/demo.sh                 the scenario, then exit
#   scripts/demo.sh --interactive   the scenario, then the console is yours
#   scripts/demo.sh --http          as --interactive, with the live I/O page served on
#                                   http://127.0.0.1:8080/ (DEMO_HTTP=ADDR:PORT for another)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

interactive=0
http_args=()
case "${1:-}" in
  "") ;;
  --interactive) interactive=1 ;;
  --http) interactive=1; http_args=(--http "${DEMO_HTTP:-127.0.0.1:8080}" --http-writes) ;;
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

build="$root/build/plain"
bin="$build/tools/vboard/bin"
config="$root/examples/demo.xml"
build_log="$build/demo-build.log"
driver_log="$build/demo-driver.log"

say() { printf '%s == %s\n' "$(date +%H:%M:%S.%3N)" "$*"; }
note() { printf '             %s\n' "$*"; }

# shellcheck source=scripts/progress.sh
. "$root/scripts/progress.sh"

# --- install and build ------------------------------------------------------
mkdir -p "$build"
setup_log="$build/demo-setup.log"
say "step 1/3: checking the Debian packages the build needs (output in ${setup_log#"$root"/})"
if ! run_with_progress "installing packages" "$setup_log" "$root/scripts/setup.sh"; then
  cat "$setup_log" >&2
  echo "demo: installing the packages failed; see $setup_log" >&2
  exit 1
fi
say "step 2/3: building the plain configuration (output in ${build_log#"$root"/})"
if ! run_with_progress "building" "$build_log" "$root/scripts/build.sh" plain; then
  tail -n 30 "$build_log" >&2
  echo "demo: the build failed; see $build_log" >&2
  exit 1
fi
say "step 3/3: built in $(progress_elapsed); the scenario follows"

# --- the board --------------------------------------------------------------
board=$(mktemp -d "${TMPDIR:-/tmp}/dido-demo.XXXXXX")
console_pid=""
forward_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$forward_pid" ] && kill "$forward_pid" 2>/dev/null || true
  if [ -n "$console_pid" ] && kill -0 "$console_pid" 2>/dev/null; then
    kill "$console_pid" 2>/dev/null || true
    wait "$console_pid" 2>/dev/null || true
  fi
  rm -f "$board/console.in"
  "$bin/vboard" --dir "$board" destroy >/dev/null 2>&1 || true
  rm -rf "$board"
}
trap cleanup EXIT

vboard() { "$bin/vboard" --dir "$board" "$@"; }
# The console ended before the demo did (a port already in use, say): what its
# log says, and out with its status; the cleanup runs on the way.
console_gone() {
  local status=0
  wait "$console_pid" 2>/dev/null || status=$?
  console_pid=""
  echo "demo: the console ended early (status $status); the end of ${driver_log#"$root"/}:" >&2
  tail -n 20 "$driver_log" | sed 's/^/  /' >&2
  [ "$status" -ne 0 ] || status=1
  exit "$status"
}
# Sends one command line to the running console. A write to a console that is
# gone would kill the script with SIGPIPE before its cleanup: it fails instead.
console() {
  kill -0 "$console_pid" 2>/dev/null || console_gone
  local sent=0
  trap '' PIPE
  printf '%s\n' "$*" >&3 2>/dev/null || sent=$?
  trap - PIPE
  [ "$sent" -eq 0 ] || console_gone
}
pause() { sleep "$1"; }

say "a virtual I/O board with the cards of ${config#"$root"/}:"
note "two input cards on I2C bus 1 at 0x20 and 0x21, an output expander at 0x22, the on-board chip"
vboard create 0:pinctrl:32 4:1-0020:16 5:1-0021:16 6:1-0022:16
vboard run gpiodetect | sed 's/^/             /'

# --- the console --------------------------------------------------------------
say "starting the host console: it loads the plug-in, prints the tag table, then every record it drains"
note "every tag starts with quality 0x40 (not read yet); the first card check, 0.1 s on, turns the inputs good"
note "(the driver's log goes to ${driver_log#"$root"/})"
mkfifo "$board/console.in"
cd "$root"
vboard run "$build/dido-host" --plugin build/plain/libdido_driver.so "${http_args[@]}" "${config#"$root"/}" \
  <"$board/console.in" 2>"$driver_log" &
console_pid=$!
exec 3>"$board/console.in"
pause 0.6
kill -0 "$console_pid" 2>/dev/null || console_gone
if [ ${#http_args[@]} -ne 0 ]; then
  say "the live I/O page: open http://${http_args[1]}/ in a browser; the console's 'http serving' line above"
  note "gives the token that its set 0 / set 1 buttons need"
  pause 3
fi

say "inputs change: 1-0020 line 0 (DoorOpen) and 1-0021 line 0 (PumpRunning) go to level 0"
note "the driver reads card inputs inverted: level 0 is value 1"
vboard set 1-0020 0 0
vboard set 1-0021 0 0
pause 0.4
say "DoorOpen's line goes back to level 1: value 0"
vboard set 1-0020 0 1
pause 0.4

say "pulling card 1-0021: after about 0.3-0.4 s its tags turn bad (0x40), values kept"
vboard pull 1-0021
pause 0.8
note "driver log: $(grep -o '\[DI_CARD_REMOVED\].*' "$driver_log" | tail -n 1)"
say "putting card 1-0021 back: its tags turn good at the next card check"
vboard restore 1-0021
pause 0.5

say "writing outputs: Siren (tag 6, expander 1-0022 line 0) and Relay1 (tag 8, on-board gpiochip0 line 5) to 1"
console "write 6 1"
console "write 8 1"
pause 0.5
note "outputs keep quality 0x40: the driver checks input cards only; their value is the written one"
say "what the board's lines show: an expander output is driven inverted (1 -> level 0), an on-board one plainly"
note "\$ vboard get 1-0022 0   ->  $(vboard get 1-0022 0)"
note "\$ vboard get 0 5        ->  $(vboard get 0 5)"
console "status"
pause 0.3

if [ "$interactive" -eq 1 ]; then
  say "your turn: type commands ('help' lists them, 'quit' ends); to change the board meanwhile, from another terminal:"
  note "VBOARD_DIR=$board $bin/vboard set 1-0020 1 0"
  # A background job reads /dev/null unless told otherwise: hand it our input
  # explicitly. The end of input (Ctrl-D) quits the console too.
  exec 4<&0
  ( while IFS= read -r line; do printf '%s\n' "$line"; done <&4; echo quit ) >&3 &
  forward_pid=$!
else
  say "quitting: the console destroys the driver, which stops it"
  console "quit"
fi

status=0
wait "$console_pid" || status=$?
console_pid=""
if [ "$status" -ne 0 ]; then
  echo "demo: the console ended with status $status; see $driver_log" >&2
  exit "$status"
fi
say "done"
