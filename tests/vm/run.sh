#!/bin/bash
# Real-kernel test tier: boots Debian's own 6.1 kernel under QEMU with our
# expander-like test chips, runs every scenario in that one boot and prints
# "N passed, M failed". Exits non-zero on any failure or when the VM did not
# come up or did not finish.
#
# usage: tests/vm/run.sh [BUILD_DIR]     (default build/plain)
# env:   VM_TIMEOUT  seconds the VM may run (default 300)
#        VM_SMP      virtual CPUs (default: 2, or 1 on a one-core host)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

BUILD=${1:-build/plain}
if [[ $BUILD != /* ]]; then
    if [[ -d $BUILD ]]; then BUILD=$(cd "$BUILD" && pwd); else BUILD=$REPO/$BUILD; fi
fi
WORK=$BUILD/vm-tier
VM_TIMEOUT=${VM_TIMEOUT:-300}
VM_SMP=${VM_SMP:-$(( $(nproc) > 1 ? 2 : 1 ))}
CONSOLE=$WORK/console.log
VM_GUEST=guest.sh
DIE_SUMMARY="0 passed, 1 failed"

# shellcheck source=vm-lib.sh
. "$HERE/vm-lib.sh"

[[ -d $BUILD ]] || die "build directory $BUILD does not exist"
mkdir -p "$WORK"

summarise() {
    local log=$CONSOLE passed failed skipped
    passed=$(grep -c '^VMTEST PASS ' "$log" || true)
    failed=$(grep -c '^VMTEST FAIL ' "$log" || true)
    skipped=$(grep -c '^VMTEST SKIP ' "$log" || true)
    if ! grep -q '^VMTEST BOOTED ' "$log"; then
        say "the VM did not come up (console: $log)"
        failed=$((failed + 1))
    elif ! grep -q '^VMTEST EXIT ' "$log"; then
        say "the VM did not finish within ${VM_TIMEOUT}s (console: $log)"
        failed=$((failed + 1))
    elif ! grep -q '^VMTEST EXIT 0$' "$log" && ((failed == 0)); then
        say "the guest ended with $(grep '^VMTEST EXIT ' "$log") and no failed test"
        failed=1
    fi
    grep '^VMTEST FAIL ' "$log" | sed 's/^VMTEST /vm: /' >&2 || true
    if ((skipped)); then
        echo "$passed passed, $failed failed, $skipped skipped"
    else
        echo "$passed passed, $failed failed"
    fi
    ((failed == 0 && passed > 0))
}

prepare_and_boot
summarise
