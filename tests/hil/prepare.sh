# Sourced by run.sh and by the service test (tests/service/run.sh): gets QEMU
# and Debian's x86_64 kernel, and builds gpio-sim as a module for it, all
# cached.  The caller sources ../harness/steps.sh and defines skip (its
# cannot_run) and die (exit 1).
# sets:  CACHE  the cache (HIL_CACHE, default ~/.cache/tarn-hil)
#        K      the kernel: vmlinuz, vmlinux when it has a PVH note, config,
#               configfs.ko
#        M      the module: gpio-sim.ko
#        KVER   the kernel's release (6.1.0-NN-amd64)
#
# Debian 12's kernel has CONFIG_GPIO_CDEV=y but not CONFIG_GPIO_SIM (nor the
# CONFIG_IRQ_SIM it selects), so gpio-sim.c and irq_sim.c come from Debian's
# linux-source-6.1 of exactly the kernel's version (gpio-sim reaches into
# struct gpio_desc through the internal gpiolib.h, so the layouts must
# match) and are built as one out-of-tree module against linux-headers.

CACHE=${HIL_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-hil}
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
cached() { # the installed headers' kernel, when it and its module are cached
    KVER=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null |
        grep -o 'linux-headers-[^ ,]*-amd64' | head -n1)
    KVER=${KVER#linux-headers-}
    KPKG=linux-image-$KVER
    DEBVER=$(dpkg-query -W -f='${Version}' "linux-headers-$KVER" 2>/dev/null) || DEBVER=
    [ -n "$KVER" ] && [ -n "$DEBVER" ] && ! missing && [ -f "$CACHE/module-$DEBVER/gpio-sim.ko" ]
}
# apt-cache takes seconds to load the lists: ask it only when something is
# not here yet (the lists may then name a newer kernel, which is fetched)
cached || resolve
if [ -z "$DEBVER" ] || missing; then # something to fetch: refresh the lists once
    fetch apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed twice (no network to the Debian mirror?)"
    resolve
    [ -n "$DEBVER" ] || skip "linux-image-amd64 is not in the apt lists"
    missing || true
fi
if [ ${#NEED[@]} -gt 0 ]; then
    echo "HIL: installing ${NEED[*]}"
    fetch env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${NEED[@]}" \
        </dev/null >/dev/null || skip "apt-get install ${NEED[*]} failed twice"
fi
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not found after install"

K=$CACHE/kernel-$DEBVER
# (e1000.ko: the service guest's network card, for its apt repository over HTTP)
if [ ! -f "$K/vmlinuz" ] || ! compgen -G "$K/e1000.ko*" >/dev/null; then
    echo "HIL: downloading $KPKG and linux-source-6.1 $DEBVER (~210 MB)"
    rm -rf "$K.tmp" && mkdir -p "$K.tmp"
    (cd "$K.tmp" && fetch apt-get download -qq -o APT::Sandbox::User=root \
        "$KPKG=$DEBVER" "linux-source-6.1=$DEBVER") ||
        { rm -rf "$K.tmp"; skip "apt-get download of the kernel packages failed twice"; }
    (
        cd "$K.tmp"
        dpkg-deb --fsys-tarfile "${KPKG}_${DEBVER}_amd64.deb" |
            tar -x --wildcards "./boot/vmlinuz-*" "./boot/config-*" \
                "./lib/modules/$KVER/kernel/fs/configfs/configfs.ko*" \
                "./lib/modules/$KVER/kernel/drivers/net/ethernet/intel/e1000/e1000.ko*"
        dpkg-deb --fsys-tarfile "linux-source-6.1_${DEBVER}_all.deb" |
            tar -xO ./usr/src/linux-source-6.1.tar.xz |
            tar -xJ --strip-components=1 linux-source-6.1/drivers/gpio/gpio-sim.c \
                linux-source-6.1/drivers/gpio/gpiolib.h linux-source-6.1/kernel/irq/irq_sim.c
        mkdir src && mv drivers/gpio/* kernel/irq/irq_sim.c src/
        mv boot/vmlinuz-* vmlinuz && mv boot/config-* config
        find lib \( -name 'configfs.ko*' -o -name 'e1000.ko*' \) -exec mv {} . \;
        rm -rf ./*.deb boot lib drivers kernel
        # QEMU boots the uncompressed ELF through its PVH note, skipping the
        # real-mode setup and the in-guest xz decompression (~2.5 s under TCG)
        off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' vmlinuz | head -n1 | cut -d: -f1)
        [ -z "$off" ] || tail -c +$((off + 1)) vmlinuz | xz -dcq > vmlinux 2>/dev/null || true
        readelf -n vmlinux 2>/dev/null | grep -q 'Xen.*0x00000012' || rm -f vmlinux
    ) || { rm -rf "$K.tmp"; die "unpacking the kernel packages failed"; }
    rm -rf "$K" && mv "$K.tmp" "$K"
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
