# Shared by the real-kernel tier's runners (run.sh, bench.sh) and the
# expander tier's (tests/vm-pca953x/run.sh): the host's packages, Debian's
# kernel, the test module, the initramfs, one QEMU boot and the tier's
# summary. The caller sources it, and before prepare_and_boot sets HERE (its
# own directory), BUILD (the project's build tree), WORK (scratch), CONSOLE
# (the console log), VM_GUEST (the script the guest runs, in HERE),
# VM_GUEST_ARGS (words passed to it) and VM_TIMEOUT, and may set VM_PLUGIN
# (the plug-in the guest loads, instead of the build's), VM_SKIP (words:
# the checks of tests/vm/guest.sh left out), VM_SMP,
# DIE_SUMMARY and VM_KERNEL_CACHE (where the unpacked kernel is kept; default
# WORK/kernel). VM_KERNEL_FLAVOUR picks Debian's kernel: amd64 (the default),
# rt-amd64, the PREEMPT_RT one, or arm64, booted under qemu-system-aarch64; a
# runner keeps the scratch of each flavour apart with VM_TIER_SUFFIX.
#
# The arm64 guest cannot run the host's amd64 programs: its modules are built
# with the cross compiler against Debian's arm64 headers (unpacked, not
# installed: installed they would pull in the arm64 gcc), and the guest's root
# is the host's with a layer of Debian's arm64 busybox and gpiod tools, and the
# files of the packages VM_GUEST_DEBS names, on top.
# shellcheck shell=bash

say() { echo "vm: $*" >&2; }
VM_KERNEL_FLAVOUR=${VM_KERNEL_FLAVOUR:-amd64}
case $VM_KERNEL_FLAVOUR in
    amd64) VM_TIER_SUFFIX="" ;;
    rt-amd64) VM_TIER_SUFFIX=-rt ;;
    arm64) VM_TIER_SUFFIX=-arm64 ;;
    *) echo "vm: VM_KERNEL_FLAVOUR is amd64, rt-amd64 or arm64, not '$VM_KERNEL_FLAVOUR'" >&2; exit 2 ;;
esac
VM_ARM64=0
[[ $VM_KERNEL_FLAVOUR != arm64 ]] || VM_ARM64=1
# Debian's arm64 packages that the guest runs: its shell and tools, and the
# gpiod tools with their library.
ARM64_GUEST_PACKAGES="busybox-static:arm64 gpiod:arm64 libgpiod2:arm64"

# Two virtual CPUs, or one on a one-core host, unless the caller says.
VM_SMP=${VM_SMP:-$(( $(nproc) > 1 ? 2 : 1 ))}
# This directory: another tier that sources this file keeps its own HERE.
VM_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# What the caller prints last when it gives up (run.sh: its summary line).
die() { say "$*"; [[ -z ${DIE_SUMMARY:-} ]] || echo "$DIE_SUMMARY"; exit 1; }

# A build directory given on the command line, as an absolute path (one that
# does not exist yet is taken below the repository, REPO).
absolute_build() {
    local build=$1
    if [[ $build != /* ]]; then
        if [[ -d $build ]]; then build=$(cd "$build" && pwd); else build=$REPO/$build; fi
    fi
    echo "$build"
}

# A tier's verdict from its console: "N passed, M failed[, K skipped]"; a VM
# that did not come up or finish counts as a failure, and so does a guest
# that failed without a failed test. Failed tests are listed on stderr under
# PREFIX. Returns non-zero unless something passed and nothing failed.
summarise() {
    local prefix=$1 log=$CONSOLE passed failed skipped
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
    grep '^VMTEST FAIL ' "$log" | sed "s/^VMTEST /$prefix: /" >&2 || true
    if ((skipped)); then
        echo "$passed passed, $failed failed, $skipped skipped"
    else
        echo "$passed passed, $failed failed"
    fi
    ((failed == 0 && passed > 0))
}

# The table a bench guest printed between "VMBENCH TABLE BEGIN" and
# "VMBENCH TABLE END", its other VMBENCH lines on stderr; gives up when the
# guest did not end well.
bench_table() {
    sed -n '/^VMBENCH TABLE BEGIN$/,/^VMBENCH TABLE END$/{/^VMBENCH TABLE /d;p}' "$CONSOLE" | tr -d '\r'
    grep '^VMBENCH [^T]' "$CONSOLE" | sed 's/^VMBENCH /vm: /' >&2 || true
    grep -q '^VMTEST EXIT 0$' "$CONSOLE" || die "no table measured (console: $CONSOLE)"
}

# Installs what is missing; returns non-zero when apt-get fails.
apt_install() {
    local -a missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' \
            || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    say "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
        "${missing[@]}" \
        >>"$WORK/apt.log" 2>&1
}

# The newest 6.1 ABI of the flavour in the archive; old ABIs leave it, so it
# is never pinned.
newest_kernel_abi() {
    apt-cache search --names-only "^linux-image-6\\.1\\.0-[0-9]+-$VM_KERNEL_FLAVOUR\$" 2>/dev/null \
        | sed -n "s/^linux-image-\\(6\\.1\\.0-[0-9]*-$VM_KERNEL_FLAVOUR\\) .*/\\1/p" | sort -V | tail -1
}

prepare_host() {
    KVER=$(newest_kernel_abi)
    [[ -n $KVER ]] || return 1
    if ((VM_ARM64)); then
        # The arm64 programs' libraries come with the cross build's packages
        # (scripts/release-tests.sh arm64), which adds the architecture.
        dpkg --print-foreign-architectures | grep -qx arm64 \
            || die "arm64 is not a foreign architecture here: dpkg --add-architecture arm64 && apt-get update"
        # linux-kbuild-6.1 holds the host's build programs for every
        # architecture's headers; gcc-12 is the compiler those headers name.
        apt_install qemu-system-arm cpio kmod make gcc-12-aarch64-linux-gnu linux-kbuild-6.1 || return 1
        fetch_kernel && fetch_arm64_headers && fetch_arm64_guest_packages
        return
    fi
    apt_install qemu-system-x86 busybox-static gpiod cpio kmod xz-utils make gcc \
        "linux-headers-$KVER" || return 1
    KHEADERS=/usr/src/linux-headers-$KVER
    KMAKE=()
    fetch_kernel
}

# Debian's packages downloaded once into DIR (kept between runs) and unpacked
# into ROOT; a package whose file is there is not downloaded again.
# usage: download_and_unpack DIR ROOT PACKAGE...
download_and_unpack() {
    local dir=$1 root=$2 pkg name deb
    shift 2
    mkdir -p "$dir" "$root"
    for pkg in "$@"; do
        name=${pkg%%:*}
        deb=$(find "$dir" -maxdepth 1 -name "${name}_*.deb" | head -1)
        if [[ -z $deb ]]; then
            (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >>"$WORK/apt.log" 2>&1) || return 1
            deb=$(find "$dir" -maxdepth 1 -name "${name}_*.deb" | head -1)
        fi
        dpkg -x "$deb" "$root" || return 1
    done
}

# The arm64 headers unpacked under KDIR; their Makefile names the common
# tree's by an absolute /usr/src path, pointed here at the unpacked one, and
# their scripts link to the host's linux-kbuild-6.1.
fetch_arm64_headers() {
    local root=$KDIR/headers
    KHEADERS=$root/usr/src/linux-headers-$KVER
    KMAKE=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
    [[ -s $KHEADERS/Module.symvers && -e $KHEADERS/.unpacked ]] && return 0
    rm -rf "$root"
    say "fetching linux-headers-$KVER"
    download_and_unpack "$KDIR/headers-debs" "$root" "linux-headers-$KVER:arm64" \
        "linux-headers-${KVER%-arm64}-common" || return 1
    mkdir -p "$root/usr/lib"
    ln -sfn /usr/lib/linux-kbuild-6.1 "$root/usr/lib/linux-kbuild-6.1"
    echo "include $root/usr/src/linux-headers-${KVER%-arm64}-common/Makefile" >"$KHEADERS/Makefile"
    touch "$KHEADERS/.unpacked"
    rm -rf "$KDIR/headers-debs"
}

# The guest's layer over the host's root: Debian's arm64 busybox (whose
# applets init.sh links over the host's amd64 programs), gpiod tools and
# library, and the packages of VM_GUEST_DEBS as dpkg lays them out. The
# host's root has merged /usr, so a package's /bin goes to /usr/bin: a real
# /bin in the layer would hide the host's link.
fetch_arm64_guest_packages() {
    GUEST_LAYER=$WORK/guest-layer
    rm -rf "$GUEST_LAYER"
    # shellcheck disable=SC2086 # a list of packages
    download_and_unpack "${VM_KERNEL_CACHE:-$WORK/kernel}/arm64-guest-debs" "$GUEST_LAYER" $ARM64_GUEST_PACKAGES \
        || return 1
    local deb dir
    for deb in ${VM_GUEST_DEBS:-}; do
        say "unpacking $(basename "$deb") into the guest's root"
        dpkg -x "$deb" "$GUEST_LAYER" || return 1
    done
    for dir in bin sbin lib; do
        [[ -d $GUEST_LAYER/$dir && ! -L $GUEST_LAYER/$dir ]] || continue
        mkdir -p "$GUEST_LAYER/usr/$dir"
        cp -a "$GUEST_LAYER/$dir/." "$GUEST_LAYER/usr/$dir/"
        rm -rf "${GUEST_LAYER:?}/$dir"
    done
    [[ -x $GUEST_LAYER/usr/bin/busybox ]] || die "no arm64 busybox in $GUEST_LAYER"
}

# Missing lists find no kernel, and stale ones name packages that the archive
# has dropped: either way, refresh the lists once and try again.
prepare_host_or_update() {
    : >"$WORK/apt.log"
    prepare_host && return 0
    say "refreshing the apt lists"
    apt-get update -q >>"$WORK/apt.log" 2>&1 || { tail -20 "$WORK/apt.log" >&2; die "apt-get update failed"; }
    prepare_host && return 0
    tail -20 "$WORK/apt.log" >&2
    die "cannot install the packages or the kernel${KVER:+ $KVER} from the archive"
}

# Modules that a module needs, dependencies first, from modules.dep.
module_closure() {
    local dep_file=$1 mod=$2 dep
    for dep in $(sed -n "s|^$mod: *||p" "$dep_file"); do
        module_closure "$dep_file" "$dep"
    done
    echo "$mod"
}

# The uncompressed kernel boots through its PVH entry, which skips the
# decompressor (seconds under software emulation); the few modules that the
# guest's root needs (the 9p share, and an overlay that makes it writable in
# RAM) come along. Both are taken from the image package without installing
# it, so the host's /boot and initramfs hooks stay out of it.
BOOT_MODULES="kernel/drivers/virtio/virtio_pci.ko kernel/net/9p/9pnet_virtio.ko kernel/fs/9p/9p.ko kernel/fs/overlayfs/overlay.ko"

fetch_kernel() {
    # VM_KERNEL_CACHE lets tiers of one build tree share the unpacked kernel.
    KDIR=${VM_KERNEL_CACHE:-$WORK/kernel}/$KVER
    if [[ -s $KDIR/vmlinux && -s $KDIR/modules.list && $(cat "$KDIR/modules.wanted" 2>/dev/null) == "$BOOT_MODULES" ]]; then
        return 0
    fi
    rm -rf "$KDIR" && mkdir -p "$KDIR/deb" "$KDIR/modules"
    say "fetching linux-image-$KVER"
    (cd "$KDIR/deb" && apt-get download -q -o APT::Sandbox::User=root "linux-image-$KVER" \
        >>"$WORK/apt.log" 2>&1) || return 1
    local deb
    deb=$(echo "$KDIR"/deb/*.deb)
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$KDIR/deb" "./boot/vmlinuz-$KVER" "./lib/modules/$KVER"
    # modules.dep is made at install time; make it for the unpacked tree.
    depmod -b "$KDIR/deb" "$KVER"
    local dep_file=$KDIR/deb/lib/modules/$KVER/modules.dep
    local -a wanted=()
    local top mod
    for top in $BOOT_MODULES; do
        for mod in $(module_closure "$dep_file" "$top"); do
            [[ " ${wanted[*]} " == *" $mod "* ]] || wanted+=("$mod")
        done
    done
    : >"$KDIR/modules.list"
    for mod in "${wanted[@]}"; do
        cp "$KDIR/deb/lib/modules/$KVER/$mod" "$KDIR/modules/"
        basename "$mod" >>"$KDIR/modules.list"
    done
    local vmlinuz=$KDIR/deb/boot/vmlinuz-$KVER offset
    if ((VM_ARM64)); then
        # Debian's arm64 vmlinuz is the uncompressed Image, which QEMU boots as it is.
        cp "$vmlinuz" "$KDIR/vmlinux"
        echo "$BOOT_MODULES" >"$KDIR/modules.wanted"
        rm -rf "$KDIR/deb"
        return 0
    fi
    # The payload is one xz stream after the setup code; its magic is FD 37 7A 58 5A 00.
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
    [[ -n $offset ]] || die "no xz payload in vmlinuz-$KVER"
    tail -c +$((offset + 1)) "$vmlinuz" | xz -dc 2>/dev/null >"$KDIR/vmlinux" || true
    [[ $(head -c 4 "$KDIR/vmlinux" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] \
        || die "vmlinuz-$KVER did not decompress to an ELF kernel"
    echo "$BOOT_MODULES" >"$KDIR/modules.wanted"
    rm -rf "$KDIR/deb"
}

build_module() {
    rm -rf "$WORK/module" && mkdir -p "$WORK/module"
    cp "$HERE/module/vmgpio.c" "$HERE/module/Kbuild" "$WORK/module/"
    make -C "$KHEADERS" "${KMAKE[@]}" M="$WORK/module" modules >"$WORK/module/build.log" 2>&1 \
        || { tail -30 "$WORK/module/build.log" >&2; die "test module did not build"; }
}

build_initramfs() {
    local root=$WORK/initramfs
    rm -rf "$root" && mkdir -p "$root/bin" "$root/modules"
    if ((VM_ARM64)); then cp "$GUEST_LAYER/usr/bin/busybox" "$root/bin/busybox"; else cp /bin/busybox "$root/bin/busybox"; fi
    cp "$VM_LIB_DIR/init.sh" "$root/init" && chmod 755 "$root/init"
    cp "$KDIR"/modules/*.ko "$root/modules/"
    cp "$KDIR/modules.list" "$root/modules.list"
    printf 'VM_WORK=%q\nVM_BUILD=%q\nVM_TESTS=%q\nVM_GUEST=%q\nVM_GUEST_ARGS=%q\nVM_GUEST_LAYER=%q\nVM_PLUGIN=%q\nVM_SKIP=%q\n' \
        "$WORK" "$BUILD" "$HERE" "$VM_GUEST" "${VM_GUEST_ARGS:-}" "${GUEST_LAYER:-}" "${VM_PLUGIN:-}" "${VM_SKIP:-}" >"$root/vmtest.env"
    (cd "$root" && find . | cpio -o -H newc --quiet) >"$WORK/initramfs.cpio"
}

# The guest runs the host's own programs through a read-only share of its
# root, so it finds the build and these scripts under the host's paths.
boot_vm() {
    say "booting $KVER (TCG, $VM_SMP vCPU)"
    if ((VM_ARM64)); then
        boot_vm_arm64
        return
    fi
    # /dev/kvm here is a nested layer under which a stock kernel hangs: use TCG.
    timeout --kill-after=10 "$VM_TIMEOUT" qemu-system-x86_64 \
        -accel tcg,thread=multi -cpu max -smp "$VM_SMP" -m 1024 -machine pc \
        -nodefaults -nographic -no-reboot -serial stdio -monitor none \
        -kernel "$KDIR/vmlinux" -initrd "$WORK/initramfs.cpio" \
        -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init" \
        -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
        -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
        </dev/null 2>&1 | tr -d '\r' | tee "$CONSOLE" || true
}

# The arm64 kernel on QEMU's virt board, booted straight from its Image with
# the same share of the host's root. cortex-a72 rather than "max", whose
# pointer authentication costs much time under emulation.
boot_vm_arm64() {
    timeout --kill-after=10 "$VM_TIMEOUT" qemu-system-aarch64 \
        -accel tcg,thread=multi -machine virt -cpu cortex-a72 -smp "$VM_SMP" -m 1024 \
        -nodefaults -nographic -no-reboot -serial stdio -monitor none \
        -kernel "$KDIR/vmlinux" -initrd "$WORK/initramfs.cpio" \
        -append "console=ttyAMA0 quiet loglevel=1 panic=-1 rdinit=/init" \
        -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
        -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
        -fsdev "local,id=guestlayer,path=$GUEST_LAYER,security_model=none,readonly=on" \
        -device virtio-9p-pci,fsdev=guestlayer,mount_tag=guestlayer \
        </dev/null 2>&1 | tr -d '\r' | tee "$CONSOLE" || true
}

prepare_and_boot() {
    local t0=$SECONDS
    command -v apt-cache >/dev/null || die "this tier needs a Debian host"
    prepare_host_or_update
    build_module
    build_initramfs
    say "prepared in $((SECONDS - t0))s"
    local t1=$SECONDS
    boot_vm
    say "VM ran $((SECONDS - t1))s"
}
