#!/bin/bash
# Expander tier: the driver on the kernel's own expander driver. Boots
# Debian's 6.1 kernel under QEMU (the runner of tests/vm), with
# drivers/gpio/gpio-pca953x.c taken unchanged from Debian's linux-source-6.1
# and built out of tree, bound to the expanders of a virtual I2C bus (our test
# module). Runs every scenario and the bus measurements in one boot and prints
# "N passed, M failed". Exits non-zero on any failure or when the VM did not
# come up or did not finish.
#
# usage: tests/vm-pca953x/run.sh [BUILD_DIR]     (default build/plain;
#                                                 build/cross-arm64 for arm64)
# env:   VM_TIMEOUT  seconds the VM may run (default 420)
#        VM_SMP      virtual CPUs (default: 2, or 1 on a one-core host)
#        VM_KERNEL_FLAVOUR  amd64 (default) or rt-amd64, Debian's PREEMPT_RT
#                    kernel (scratch in BUILD/vm-pca953x-tier-rt), or arm64:
#                    Debian's arm64 kernel under qemu-system-aarch64, the
#                    tests of an arm64 cross build, and the plug-in of the
#                    build's arm64 package (cpack -G DEB) installed in the
#                    guest's root (scratch in BUILD/vm-pca953x-tier-arm64)
#        VM_ONLY     words: run only the tests whose names contain one, and the
#                    measurements only if one is "bench"
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

# shellcheck source=../vm/vm-lib.sh
. "$HERE/../vm/vm-lib.sh"

if ((VM_ARM64)); then
    BUILD=$(absolute_build "${1:-build/cross-arm64}")
else
    BUILD=$(absolute_build "${1:-build/plain}")
fi
VM_TIMEOUT=${VM_TIMEOUT:-420}
WORK=$BUILD/vm-pca953x-tier$VM_TIER_SUFFIX
CONSOLE=$WORK/console.log
VM_GUEST=guest.sh
# Words: only the tests whose names contain one of them (the bench: "bench").
VM_GUEST_ARGS=${VM_ONLY:-}
DIE_SUMMARY="0 passed, 1 failed"
# The kernel that tests/vm unpacks in the same build tree.
VM_KERNEL_CACHE=$BUILD/vm-tier/kernel

[[ -d $BUILD ]] || die "build directory $BUILD does not exist"
mkdir -p "$WORK"

# The arm64 guest runs the build's tests and the package's plug-in, which
# must both be arm64's.
if ((VM_ARM64)); then
    for program in "$BUILD/tests/vm-pca953x/vm-pca953x-tests" "$BUILD/tests/vm-pca953x/vm-pca953x-bench"; do
        LC_ALL=C readelf -h "$program" 2>/dev/null | grep -q 'Machine: *AArch64' \
            || die "$program is not an arm64 program (make -C $BUILD vm_pca953x_tests vm_pca953x_bench in a cross build)"
    done
    VM_GUEST_DEBS=$(find "$BUILD" -maxdepth 1 -name 'dido-driver_*_arm64.deb' | head -1)
    [[ -n $VM_GUEST_DEBS ]] || die "no dido-driver_*_arm64.deb in $BUILD (cd $BUILD && cpack -G DEB)"
    VM_PLUGIN=/usr/lib/aarch64-linux-gnu/dido/libdido_driver.so
fi

DRIVER_SOURCE=drivers/gpio/gpio-pca953x.c

# The expander driver's source, exactly as Debian ships it for this kernel.
# The tarball is large; only the one file is taken out of it, once per
# package version.
extract_driver_source() {
    apt_install linux-source-6.1 || die "cannot install linux-source-6.1"
    local version tarball=/usr/src/linux-source-6.1.tar.xz
    version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
    if [[ ! -s $WORK/source/gpio-pca953x.c || $(cat "$WORK/source/version" 2>/dev/null) != "$version" ]]; then
        say "extracting $DRIVER_SOURCE from linux-source-6.1 $version"
        rm -rf "$WORK/source" && mkdir -p "$WORK/source"
        tar -xJf "$tarball" -C "$WORK/source" --strip-components=3 "linux-source-6.1/$DRIVER_SOURCE" \
            || die "$DRIVER_SOURCE is not in $tarball"
        echo "$version" >"$WORK/source/version"
    fi
    say "$DRIVER_SOURCE from linux-source-6.1 $version:" \
        "sha256 $(sha256sum "$WORK/source/gpio-pca953x.c" | cut -d' ' -f1)"
}

# Replaces the runner's module step: our bus module, and the expander driver
# built unchanged with its interrupt code compiled in. Debian's arm64 kernel
# has that driver built in (with its interrupt code): there only the bus
# module is built.
build_module() {
    rm -rf "$WORK/module" && mkdir -p "$WORK/module"
    cp "$HERE/module/vi2c.c" "$HERE/module/Kbuild" "$WORK/module/"
    if ((VM_ARM64)); then
        echo 'obj-m := vi2c.o' >"$WORK/module/Kbuild"
    else
        extract_driver_source
        cp "$WORK/source/gpio-pca953x.c" "$WORK/module/"
    fi
    make -C "$KHEADERS" "${KMAKE[@]}" M="$WORK/module" modules >"$WORK/module/build.log" 2>&1 \
        || { tail -30 "$WORK/module/build.log" >&2; die "the modules did not build"; }
    ! grep -i 'warning:' "$WORK/module/build.log" >&2 || say "(warnings above from the module build)"
}

prepare_and_boot
summarise vm-pca953x
