#!/bin/bash
# The line modes' benchmark rows (dido_bench_events) measured on the real
# kernel: boots Debian's 6.1 kernel under QEMU (TCG: every figure is slow),
# loads the test module with the benchmark's chips, whose irq chip gives v2
# requests the kernel's own edge events, and sets inputs through the module's
# pull files. Prints the table; exits non-zero when it could not be measured,
# never because a goal was missed.
#
# usage: tests/vm/event-bench.sh BUILD_DIR [--update-doc] [dido_bench_events options]
#   --update-doc  also write the table into docs/PERFORMANCE.md (block "events-kernel")
# env:   VM_TIMEOUT  seconds the VM may run (default 1500: three runs take some 10 minutes under TCG)
#        VM_SMP      virtual CPUs (default: 2, or 1 on a one-core host)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=${1:?usage: tests/vm/event-bench.sh BUILD_DIR [--update-doc] [options]}
shift
if [[ $BUILD != /* ]]; then BUILD=$(cd "$BUILD" && pwd); fi
UPDATE_DOC=0
BENCH_ARGS=()
for arg in "$@"; do
    if [[ $arg == --update-doc ]]; then UPDATE_DOC=1; else BENCH_ARGS+=("$arg"); fi
done
WORK=$BUILD/vm-tier
CONSOLE=$WORK/event-bench-console.log
VM_TIMEOUT=${VM_TIMEOUT:-1500}
VM_SMP=${VM_SMP:-$(( $(nproc) > 1 ? 2 : 1 ))}
VM_GUEST=event-bench-guest.sh
VM_GUEST_ARGS="${BENCH_ARGS[*]}"

# shellcheck source=vm-lib.sh
. "$HERE/vm-lib.sh"

[[ -x $BUILD/bench/dido_bench_events ]] || die "$BUILD/bench/dido_bench_events is not built"
mkdir -p "$WORK"

HOST_LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
prepare_and_boot >/dev/null
TABLE=$WORK/event-bench-table.txt
# The guest's header sees only the guest; the host's load moves the emulation's figures.
echo "host: $(nproc) of $(nproc --all) CPUs allowed, load average $HOST_LOAD_BEFORE before the boot, $(cut -d' ' -f1-3 /proc/loadavg) after" >"$TABLE"
sed -n '/^VMBENCH TABLE BEGIN$/,/^VMBENCH TABLE END$/{/^VMBENCH TABLE /d;p}' "$CONSOLE" | tr -d '\r' >>"$TABLE"
cat "$TABLE"
grep '^VMBENCH [^T]' "$CONSOLE" | sed 's/^VMBENCH /vm: /' >&2 || true
grep -q '^VMTEST EXIT 0$' "$CONSOLE" || die "no table measured (console: $CONSOLE)"
if [[ $UPDATE_DOC == 1 ]]; then
    "$REPO/scripts/bench-doc.sh" events-kernel <"$TABLE"
    echo "docs/PERFORMANCE.md: table 'events-kernel' replaced" >&2
fi
