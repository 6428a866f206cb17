#!/bin/bash
# Real-kernel test tier: boots Debian's own 6.1 kernel under QEMU with our
# expander-like test chips, runs every scenario in that one boot and prints
# "N passed, M failed". Exits non-zero on any failure or when the VM did not
# come up or did not finish.
#
# usage: tests/vm/run.sh [BUILD_DIR]     (default build/plain)
# env:   VM_TIMEOUT  seconds the VM may run (default 300, 600 with VM_ONE_CORE)
#        VM_SMP      virtual CPUs (default: 2, or 1 on a one-core host)
#        VM_KERNEL_FLAVOUR  amd64 (default) or rt-amd64, Debian's PREEMPT_RT
#                    kernel (scratch in BUILD/vm-tier-rt), or arm64 as in
#                    tests/vm-pca953x/run.sh (BUILD default build/cross-arm64)
#        VM_ONE_CORE=1  also run the one-core SCHED_FIFO tests in the VM
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

# shellcheck source=vm-lib.sh
. "$HERE/vm-lib.sh"

if ((VM_ARM64)); then
    BUILD=$(absolute_build "${1:-build/cross-arm64}")
else
    BUILD=$(absolute_build "${1:-build/plain}")
fi
WORK=$BUILD/vm-tier$VM_TIER_SUFFIX
# The one-core tests add about 110 s under emulation; arm64's emulation is
# about three times as slow.
VM_TIMEOUT=${VM_TIMEOUT:-$([[ -n ${VM_ONE_CORE:-} ]] && echo 600 || echo 300)}
((!VM_ARM64)) || VM_TIMEOUT=$((VM_TIMEOUT * 3))
CONSOLE=$WORK/console.log
VM_GUEST=guest.sh
VM_GUEST_ARGS=${VM_ONE_CORE:+one-core}
# Every flavour's kernel is kept in one place, which the expander tier shares.
VM_KERNEL_CACHE=$BUILD/vm-tier/kernel
DIE_SUMMARY="0 passed, 1 failed"

[[ -d $BUILD ]] || die "build directory $BUILD does not exist"
mkdir -p "$WORK"
if ((VM_ARM64)); then
    LC_ALL=C readelf -h "$BUILD/tests/vm/vm-driver-tests" 2>/dev/null | grep -q 'Machine: *AArch64' \
        || die "$BUILD/tests/vm/vm-driver-tests is not an arm64 program (make -C $BUILD vm_driver_tests in a cross build)"
    VM_GUEST_DEBS=$(find "$BUILD" -maxdepth 1 -name 'dido-driver_*_arm64.deb' | head -1)
    [[ -n $VM_GUEST_DEBS ]] || die "no dido-driver_*_arm64.deb in $BUILD (cd $BUILD && cpack -G DEB)"
    VM_PLUGIN=/usr/lib/aarch64-linux-gnu/dido/libdido_driver.so
    # Two checks do not hold on Debian's arm64 kernel (docs/DEVICE.md, "What
    # the arm64 kernel does differently"): its global GPIO number space has
    # 512 numbers (x86-64's 1024), and after the transcripts' unregistrations
    # the last scenario's chip finds no free range (ENOSPC); and in the tool
    # transcript's chips unregistered and registered again, one comes back one
    # chip number higher than on the amd64 kernel and the board. The expander
    # tier finds a renumbered card on this kernel.
    VM_SKIP=${VM_SKIP-"DriverInVm.UnregisteredChipIsRemovedAndFoundUnderItsNewNumberAtTheNextStart tool-transcript"}
fi

prepare_and_boot
summarise vm
