#!/bin/busybox sh
# /init of the test VM's initramfs. Mounts the host's root (shared read-only
# over virtio-9p, made writable by an overlay in RAM), chroots into it and
# runs the guest script that vmtest.env names there (guest.sh for the tests),
# so that the host's own binaries and libraries run unchanged. Whatever
# happens, it ends with a VMTEST EXIT line on the console and powers the VM off.
/bin/busybox mkdir -p /bin /proc /sys /dev /host
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null

. /vmtest.env

finish() {
    echo "VMTEST EXIT $1"
    sync
    poweroff -f
}

echo; echo "VMTEST BOOTED $(uname -r)"
while read -r module; do
    insmod "/modules/$module" || finish 90
done < /modules.list

# The host's root is the lower layer, read-only; what the guest writes stays
# in RAM and vanishes with the VM.
mkdir -p /lower /rw
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /lower \
    || finish 91
mount -t tmpfs tmpfs /rw
mkdir -p /rw/upper /rw/work
# A guest of another architecture than the host's has a layer of its own
# programs (VM_GUEST_LAYER, a directory of the host) over the host's root.
# The overlay refuses a layer inside another (ELOOP), so the layer is a share
# of its own.
lower=/lower
if [ -n "${VM_GUEST_LAYER:-}" ]; then
    mkdir -p /layer
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose guestlayer /layer || finish 91
    lower=/layer:/lower
fi
mount -t overlay overlay -o lowerdir=$lower,upperdir=/rw/upper,workdir=/rw/work /host || finish 92
# There the layer's busybox stands in for every host program it has an applet
# of (the shell first), linked in the RAM layer. The host's root has merged
# /usr, so bin/ and sbin/ are the links into usr/.
if [ -n "${VM_GUEST_LAYER:-}" ]; then
    for applet in $(/bin/busybox --list-full); do
        case $applet in
            */busybox) continue ;;
            bin/* | sbin/*) applet=usr/$applet ;;
        esac
        ln -sf /usr/bin/busybox "/host/$applet" || finish 93
    done
fi
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
mount -t debugfs debugfs /host/sys/kernel/debug

# The guest script and the build tree are read from the host's file system.
# shellcheck disable=SC2086 # VM_GUEST_ARGS is a list of words
chroot /host /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/tmp TMPDIR=/tmp VM_WORK="$VM_WORK" VM_BUILD="$VM_BUILD" VM_TESTS="$VM_TESTS" \
    VM_PLUGIN="${VM_PLUGIN:-}" VM_SKIP="${VM_SKIP:-}" \
    /bin/sh "$VM_TESTS/${VM_GUEST:-guest.sh}" $VM_GUEST_ARGS
finish $?
