#!/usr/bin/env bash
# Runs one fixed scenario with the host console on a virtual board and prints
# what the console showed and what the driver logged, with every time and
# path masked, so that two builds can be compared line by line.
#   golden_scenario.sh BUILD_DIR CONFIG.xml [PLUGIN]
# BUILD_DIR holds dido-host, libdido_driver.so and tools/vboard/bin/vboard;
# PLUGIN, when given, is loaded instead of BUILD_DIR's plug-in.
# golden/scenario.out is this script's output for golden/scenario.xml with the
# console of the tree it lives in and the plug-in of commit 48c211d, the driver
# before the input filters, so that only the driver is compared:
#   git archive 48c211d | tar -x -C /tmp/old && cmake -S /tmp/old -B /tmp/old/b \
#     -DDIDO_BUILD_TESTS=OFF -DDIDO_BUILD_BENCH=OFF && cmake --build /tmp/old/b -j6
#   golden_scenario.sh build/plain golden/scenario.xml /tmp/old/b/libdido_driver.so > golden/scenario.out
# When the console's own wording changes, make it again the same way.
set -euo pipefail
build=$(cd "$1" && pwd)
config=$2
plugin=${3:-$build/libdido_driver.so}
bin="$build/tools/vboard/bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/dido-golden.XXXXXX")
console_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$console_pid" ] && kill -0 "$console_pid" 2>/dev/null; then
    kill "$console_pid" 2>/dev/null || true
    wait "$console_pid" 2>/dev/null || true
  fi
  "$bin/vboard" --dir "$work/board" destroy >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

vboard() { "$bin/vboard" --dir "$work/board" "$@" >/dev/null; }
console() { printf '%s\n' "$*" >&3; }

mkdir "$work/board"
vboard create 0:pinctrl:32 4:1-0020:16 5:1-0021:16 6:1-0022:16
cp "$config" "$work/scenario.xml"
mkfifo "$work/console.in"
(cd "$work" && exec "$bin/vboard" --dir "$work/board" run "$build/dido-host" --poll-ms 10 \
  --plugin "$plugin" scenario.xml <console.in >console.out 2>driver.log) &
console_pid=$!
exec 3>"$work/console.in"
# The scenario starts once the driver has opened its cards, however slowly a
# loaded machine gets there.
for _ in $(seq 1 200); do
  grep -q "SUCCESS interface=1_1" "$work/driver.log" 2>/dev/null && break
  sleep 0.05
done
sleep 0.3
vboard set 1-0020 0 0
sleep 0.05
vboard set 1-0021 0 0
sleep 0.4
vboard set 1-0020 0 1
sleep 0.4
vboard pull 1-0021
sleep 0.8
vboard restore 1-0021
sleep 0.5
console "write 6 1"
sleep 0.1
console "write 8 1"
sleep 0.4
console "read 0"
console "status"
sleep 0.2
console "quit"
wait "$console_pid"
console_pid=""

# Times of day, epoch milliseconds, differences, descriptor numbers and paths
# vary from run to run.
normalise() {
  sed -E -e "s#$plugin#PLUGIN#g" -e "s#$build#BUILD#g" -e "s#$work#WORK#g" \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}/DATE TIME/g' \
    -e 's/[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}/TIME/g' \
    -e 's/[0-9]{13}/EPOCHMS/g' -e 's/Diff=-?[0-9]+/Diff=N/g' -e 's/ fd=[0-9]+/ fd=N/g'
}
# Records come from the console's drain thread, everything else from its
# command thread: each in its own order, but the two may interleave either way.
echo "== console"
normalise <"$work/console.out" | grep -v '^TIME record ' || true
echo "== console records"
normalise <"$work/console.out" | grep '^TIME record ' || true
echo "== driver log"
# The start-up thread logs the thread's creation at debug level while the new
# scan thread may already have raised the logger to the configured level, so
# whether that one line shows depends on which thread ran first.
normalise <"$work/driver.log" | grep -v ' DEBUG DIDO_Driver: pthread_create returned: 0$' || true
