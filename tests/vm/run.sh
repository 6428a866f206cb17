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

# shellcheck source=vm-lib.sh
. "$HERE/vm-lib.sh"

BUILD=$(absolute_build "${1:-build/plain}")
WORK=$BUILD/vm-tier
VM_TIMEOUT=${VM_TIMEOUT:-300}
CONSOLE=$WORK/console.log
VM_GUEST=guest.sh
DIE_SUMMARY="0 passed, 1 failed"

[[ -d $BUILD ]] || die "build directory $BUILD does not exist"
mkdir -p "$WORK"

prepare_and_boot
summarise vm
