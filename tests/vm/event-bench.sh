#!/bin/bash
# The line modes' benchmark rows (dido_bench_events) measured on the real
# kernel: boots Debian's 6.1 kernel under QEMU (TCG: every figure is slow),
# loads the test module with the benchmark's chips, whose irq chip gives v2
# requests the kernel's own edge events, and sets inputs through the module's
# pull files. Prints the table; exits non-zero when it could not be measured,
# never because a goal was missed.
#
# usage: tests/vm/event-bench.sh BUILD_DIR [dido_bench_events options]
# env:   VM_TIMEOUT  seconds the VM may run (default 900)
#        VM_SMP      virtual CPUs (default: 2, or 1 on a one-core host)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${1:?usage: tests/vm/event-bench.sh BUILD_DIR [options]}
shift
if [[ $BUILD != /* ]]; then BUILD=$(cd "$BUILD" && pwd); fi
WORK=$BUILD/vm-tier
CONSOLE=$WORK/event-bench-console.log
VM_TIMEOUT=${VM_TIMEOUT:-900}
VM_SMP=${VM_SMP:-$(( $(nproc) > 1 ? 2 : 1 ))}
VM_GUEST=event-bench-guest.sh
VM_GUEST_ARGS="$*"

# shellcheck source=vm-lib.sh
. "$HERE/vm-lib.sh"

[[ -x $BUILD/bench/dido_bench_events ]] || die "$BUILD/bench/dido_bench_events is not built"
mkdir -p "$WORK"

prepare_and_boot >/dev/null
sed -n '/^VMBENCH TABLE BEGIN$/,/^VMBENCH TABLE END$/{/^VMBENCH TABLE /d;p}' "$CONSOLE"
grep '^VMBENCH [^T]' "$CONSOLE" | sed 's/^VMBENCH /vm: /' >&2 || true
grep -q '^VMTEST EXIT 0$' "$CONSOLE" || die "no table measured (console: $CONSOLE)"
