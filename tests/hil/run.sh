#!/bin/bash
# Hardware in the loop: boots Debian's own x86_64 kernel in QEMU (TCG, so no
# KVM is needed) with gpio-sim chips standing in for a Raspberry Pi's GPIO
# controller, and runs the given tarn_pivot binary, unmodified, against the
# real kernel GPIO character device (uAPI v2).  The guest's /init and
# scenarios.sh do the checking; this script prepares everything and boots.
#
# usage: run.sh TARN_PIVOT
# env:   HIL_CACHE    downloads and the built module (default ~/.cache/tarn-hil,
#                     which survives fresh clones on the same machine)
#        HIL_WORK     initramfs and console.log (default $HIL_CACHE/run)
#        HIL_TIMEOUT  seconds the guest may run (default 700)
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU and the kernel cannot be had
#
# Debian 12's kernel has CONFIG_GPIO_CDEV=y but not CONFIG_GPIO_SIM (nor the
# CONFIG_IRQ_SIM it selects), so gpio-sim.c and irq_sim.c come from Debian's
# linux-source-6.1 of exactly the kernel's version (gpio-sim reaches into
# struct gpio_desc through the internal gpiolib.h, so the layouts must
# match) and are built as one out-of-tree module against linux-headers.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SKIP=77

skip() { echo "SKIP: hardware-in-the-loop test not run: $*"; exit $SKIP; }
die() { echo "HIL: $*" >&2; echo "0 passed, 1 failed"; exit 1; }

[ $# = 1 ] && [ -x "$1" ] || die "usage: run.sh TARN_PIVOT (an executable)"
BINARY=$(realpath "$1")
[ "$(id -u)" = 0 ] || skip "needs root (apt-get for QEMU and the kernel packages)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    skip "needs a Debian system (apt-get, dpkg-deb)"

CACHE=${HIL_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-hil}
WORK=${HIL_WORK:-$CACHE/run}
mkdir -p "$CACHE"
# one preparation at a time per cache (a second build tree may run too)
exec 9>"$CACHE/.lock"
flock 9

# --- packages ------------------------------------------------------------------
# QEMU, busybox, cpio and the matching kernel headers are installed; the
# kernel image and source are only downloaded and unpacked into the cache:
# installing linux-image-amd64 would also bring initramfs-tools, udev and a
# systemd upgrade onto the host and build an initrd nobody uses.
resolve() { # KPKG (linux-image-6.1.0-NN-amd64), KVER, DEBVER from the apt lists
    KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-.*-amd64\)$/\1/p' | head -n1)
    KVER=${KPKG#linux-image-}
    DEBVER=
    [ -z "$KPKG" ] || DEBVER=$(apt-cache show --no-all-versions "$KPKG" 2>/dev/null |
        sed -n 's/^Version: //p' | head -n1)
}
missing() { # sets NEED; true when anything is still to be fetched
    NEED=()
    for p in qemu-system-x86 busybox-static cpio xz-utils make gcc "linux-headers-$KVER"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || NEED+=("$p")
    done
    [ ${#NEED[@]} -gt 0 ] || [ ! -f "$CACHE/kernel-$DEBVER/vmlinuz" ]
}
resolve
if [ -z "$DEBVER" ] || missing; then # something to fetch: refresh the lists once
    apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed (no network to the Debian mirror?)"
    resolve
    [ -n "$DEBVER" ] || skip "linux-image-amd64 is not in the apt lists"
    missing || true
fi
if [ ${#NEED[@]} -gt 0 ]; then
    echo "HIL: installing ${NEED[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${NEED[@]}" \
        </dev/null >/dev/null || skip "apt-get install ${NEED[*]} failed"
fi
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not found after install"

K=$CACHE/kernel-$DEBVER
if [ ! -f "$K/vmlinuz" ]; then
    echo "HIL: downloading $KPKG and linux-source-6.1 $DEBVER (~210 MB)"
    rm -rf "$K.tmp" && mkdir -p "$K.tmp"
    (cd "$K.tmp" && apt-get download -qq -o APT::Sandbox::User=root \
        "$KPKG=$DEBVER" "linux-source-6.1=$DEBVER") ||
        { rm -rf "$K.tmp"; skip "apt-get download of the kernel packages failed"; }
    (
        cd "$K.tmp"
        dpkg-deb --fsys-tarfile "${KPKG}_${DEBVER}_amd64.deb" |
            tar -x --wildcards "./boot/vmlinuz-*" "./boot/config-*" \
                "./lib/modules/$KVER/kernel/fs/configfs/configfs.ko*"
        dpkg-deb --fsys-tarfile "linux-source-6.1_${DEBVER}_all.deb" |
            tar -xO ./usr/src/linux-source-6.1.tar.xz |
            tar -xJ --strip-components=1 linux-source-6.1/drivers/gpio/gpio-sim.c \
                linux-source-6.1/drivers/gpio/gpiolib.h linux-source-6.1/kernel/irq/irq_sim.c
        mkdir src && mv drivers/gpio/* kernel/irq/irq_sim.c src/
        mv boot/vmlinuz-* vmlinuz && mv boot/config-* config
        find lib -name 'configfs.ko*' -exec mv {} . \;
        rm -rf ./*.deb boot lib drivers kernel
        # QEMU boots the uncompressed ELF through its PVH note, skipping the
        # real-mode setup and the in-guest xz decompression (~2.5 s under TCG)
        off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' vmlinuz | head -n1 | cut -d: -f1)
        [ -z "$off" ] || tail -c +$((off + 1)) vmlinuz | xz -dcq > vmlinux 2>/dev/null || true
        readelf -n vmlinux 2>/dev/null | grep -q 'Xen.*0x00000012' || rm -f vmlinux
    ) || { rm -rf "$K.tmp"; die "unpacking the kernel packages failed"; }
    mv "$K.tmp" "$K"
fi
grep -q '^CONFIG_GPIO_CDEV=y' "$K/config" || die "kernel $KVER lacks CONFIG_GPIO_CDEV"

# --- gpio-sim as an out-of-tree module -----------------------------------------
M=$CACHE/module-$DEBVER
if [ ! -f "$M/gpio-sim.ko" ]; then
    echo "HIL: building gpio-sim.ko for $KVER"
    rm -rf "$M" && mkdir -p "$M"
    cp "$K/src/gpiolib.h" "$K/src/irq_sim.c" "$M/"
    cp "$K/src/gpio-sim.c" "$M/gpio-sim-core.c" # so the module keeps the name gpio-sim
    # irq_to_desc() is not exported to modules in 6.1; generic_handle_irq_safe()
    # is, and runs the same flow handler
    sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq_safe(irqnum);/' "$M/irq_sim.c"
    grep -q generic_handle_irq_safe "$M/irq_sim.c" || die "irq_sim.c: the irq_to_desc() call was not found"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o irq_sim.o\n' > "$M/Kbuild"
    make -C "/usr/src/linux-headers-$KVER" M="$M" modules > "$M/build.log" 2>&1 ||
        { cat "$M/build.log" >&2; rm -f "$M/gpio-sim.ko"; die "building gpio-sim.ko failed"; }
    strip --strip-debug "$M/gpio-sim.ko"
fi
flock -u 9

# --- initramfs: busybox, modules, probe, the binary and its libraries ----------
rm -rf "$WORK" && mkdir -p "$WORK/root"/{bin,usr/local/bin,lib/modules,proc,sys,dev,tmp}
R=$WORK/root
add_binary() { # add_binary FILE DEST: the file plus every library ldd names
    cp "$1" "$R$2"
    for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*'); do
        mkdir -p "$R$(dirname "$lib")" && cp -L "$lib" "$R$lib"
    done
}
gcc -O2 -Wall -Wextra -o "$WORK/probe" "$HERE/probe.c" || die "building the probe failed"
add_binary "$WORK/probe" /bin/probe
add_binary "$BINARY" /usr/local/bin/tarn_pivot
cp /bin/busybox "$R/bin/busybox"
cp "$K"/configfs.ko* "$M/gpio-sim.ko" "$R/lib/modules/" # plain .ko on Debian 12
install -m 755 "$HERE/init" "$R/init"
install -m 644 "$HERE/scenarios.sh" "$R/scenarios.sh"
(cd "$R" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) > "$WORK/initramfs.cpio.gz"

# --- boot; the guest powers itself off when done -------------------------------
KERNEL=$K/vmlinux
[ -f "$KERNEL" ] || KERNEL=$K/vmlinuz
echo "HIL: booting $KVER ($(basename "$KERNEL")) with $BINARY"
start=$(date +%s.%N)
# Ahead of compilers and other tests on the host: a guest that is not
# scheduled stretches the sub-millisecond bounces the scenarios time.
timeout "${HIL_TIMEOUT:-700}" nice -n -10 qemu-system-x86_64 \
    -accel tcg -cpu max -m 256 -smp 1 \
    -nographic -no-reboot -nodefaults -serial stdio \
    -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1" </dev/null | tr -d '\r' | tee "$WORK/console.log" || true
echo "HIL: guest wall time $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $start }") s, console in $WORK/console.log"
# repeat the guest's tally last, where a reader of the output looks for it
grep -E '^[0-9]+ passed, [0-9]+ failed$' "$WORK/console.log" | tail -n1 | grep . ||
    echo "0 passed, 1 failed"
grep -q '^HIL-RESULT: PASS' "$WORK/console.log"
