# shellcheck shell=bash
# Sourced by run.sh and by the service test (tests/service/run.sh): gets QEMU
# and Debian's x86_64 kernel, and builds gpio-sim as a module for it, all
# cached.  The caller sources ../harness/steps.sh and defines skip (its
# cannot_run) and die (exit 1).
# env:   HIL_SUITE  the Debian release whose kernel is booted: bookworm (the
#                   default) or trixie
# sets:  CACHE  the cache (HIL_CACHE, default ~/.cache/tarn-hil)
#        K      the kernel: vmlinuz, vmlinux when it has a PVH note, config,
#               configfs.ko
#        M      the module: gpio-sim.ko
#        KVER   the kernel's release (6.1.0-NN-amd64, 6.12.NN+deb13-amd64)
#
# Debian's kernels have CONFIG_GPIO_CDEV=y but not CONFIG_GPIO_SIM (nor the
# CONFIG_IRQ_SIM it selects), so gpio-sim.c and irq_sim.c come from Debian's
# linux-source-6.1 (6.12) of exactly the kernel's version (gpio-sim reaches
# into struct gpio_desc through the internal gpiolib.h, so the layouts must
# match) and are built as one out-of-tree module against linux-headers:
# Debian 12's installed on this machine, Debian 13's (which want gcc-14 and
# that release's kbuild) in a Debian 13 chroot made for the build and
# removed after it. Debian 13's packages only ever go into that chroot or
# the cache, never onto this machine.

# Every early exit names the command that failed (a reader of CTest's
# output sees nothing else); the caller's own ERR trap comes back at the end.
HIL_ERR_TRAP=$(trap -p ERR) HIL_ERRTRACE=$([[ $- == *E* ]] && echo yes || echo no)
set -E
trap '[ "$BASH_SUBSHELL" != 0 ] || echo "FAIL: hil prepare: line $LINENO: $BASH_COMMAND" >&2' ERR

SUITE=${HIL_SUITE:-bookworm}
case $SUITE in bookworm | trixie) ;; *) die "HIL_SUITE: $SUITE is neither bookworm nor trixie" ;; esac
CACHE=${HIL_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-hil}
mkdir -p "$CACHE"
# one preparation at a time per cache and release (a second build tree may
# run too)
exec 9>"$CACHE/.lock-$SUITE"
flock 9

# apt_read COMMAND...: an apt-cache or dpkg-query read, tried again while it
# fails: another apt or dpkg replacing the lists or the status file makes
# a read fail for a moment. dpkg-query's exit 1 (no such package) is an
# answer.
apt_read() {
    local try status=0
    for try in 1 2 3 4 5; do
        status=0
        "$@" 2>/dev/null && return 0 || status=$?
        [ "$1" != dpkg-query ] || [ $status != 1 ] || return 1
        [ $try = 5 ] || sleep 2
    done
    return $status
}
installed() { apt_read dpkg-query -W -f='${Status}' "$1" | grep -q 'install ok installed'; }
# host_install PACKAGE...: onto this machine, waiting for another apt or dpkg to
# let go of its lock
host_install() {
    echo "HIL: installing $*"
    fetch env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "$@" </dev/null >/dev/null || skip "apt-get install $* failed twice"
}
HIL_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# --- packages ------------------------------------------------------------------
# QEMU, busybox and cpio are installed (for Debian 12's kernel also make, gcc
# and the matching kernel headers); the kernel image and source are only
# downloaded and unpacked into the cache: installing linux-image-amd64 would
# also bring initramfs-tools, udev and a systemd upgrade onto the host and
# build an initrd nobody uses.

# unpack_kernel KPKG DEBVER DIR: the image, config and configfs.ko of the
# kernel package and gpio-sim's sources (DIR/src) out of the two packages in
# DIR, which are then removed
unpack_kernel() (
    local kpkg=$1 debver=$2 kver=${1#linux-image-} src ko off m
    src=linux-source-$(echo "$kver" | cut -d. -f1,2)
    cd "$3" || return 1
    dpkg-deb --fsys-tarfile "${kpkg}_${debver}_amd64.deb" |
        tar -x --wildcards "./boot/vmlinuz-*" "./boot/config-*" "*/modules/$kver/kernel/fs/configfs/configfs.ko*" \
            "*/modules/$kver/kernel/drivers/net/ethernet/intel/e1000/e1000.ko*"
    dpkg-deb --fsys-tarfile "${src}_${debver}_all.deb" | tar -xO "./usr/src/$src.tar.xz" |
        tar -xJ --strip-components=1 "$src/drivers/gpio/gpio-sim.c" "$src/drivers/gpio/gpiolib.h" "$src/kernel/irq/irq_sim.c"
    mkdir src && mv drivers/gpio/* kernel/irq/irq_sim.c src/
    mv boot/vmlinuz-* vmlinuz && mv boot/config-* config
    # /lib/modules and a plain .ko on Debian 12, /usr/lib/modules and .ko.xz
    # on 13: busybox's insmod takes it plain
    # (e1000.ko: the service guest's network card, for its apt repository
    # over HTTP)
    for m in configfs e1000; do
        ko=$(find lib usr -name "$m.ko*" 2>/dev/null | head -n 1) || true
        case $ko in
            *.xz) xz -dc "$ko" ;;
            *.zst) zstd -dcq "$ko" ;;
            *) cat "$ko" ;;
        esac >$m.ko
    done
    rm -rf ./*.deb boot lib usr drivers kernel
    # QEMU boots the uncompressed ELF through its PVH note, skipping the
    # real-mode setup and the in-guest decompression (~2.5 s under TCG):
    # Debian 12's bzImage holds it xz-compressed, 13's zstd-compressed
    off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' vmlinuz | head -n1 | cut -d: -f1) || true
    [ -z "$off" ] || tail -c +$((off + 1)) vmlinuz | xz -dcq >vmlinux 2>/dev/null || true
    if ! readelf -n vmlinux 2>/dev/null | grep -q 'Xen.*0x00000012'; then
        off=$(LC_ALL=C grep -obUaP '\x28\xb5\x2f\xfd' vmlinuz | head -n1 | cut -d: -f1) || true
        [ -z "$off" ] || tail -c +$((off + 1)) vmlinuz | zstd -dcq >vmlinux 2>/dev/null || true
    fi
    readelf -n vmlinux 2>/dev/null | grep -q 'Xen.*0x00000012' ||
        { rm -f vmlinux; echo "HIL: no ELF with a PVH note in $kpkg's image (xz or zstd): the slower bzImage boots"; }
    [ -s vmlinuz ] && [ -s config ] && [ -s configfs.ko ] && [ -s e1000.ko ] && [ -s src/gpio-sim.c ] && [ -s src/gpiolib.h ] && [ -s src/irq_sim.c ]
)
# module_sources DIR: gpio-sim's sources from $K/src in DIR, with its Kbuild
module_sources() {
    mkdir -p "$1"
    cp "$K/src/gpiolib.h" "$K/src/irq_sim.c" "$1/"
    cp "$K/src/gpio-sim.c" "$1/gpio-sim-core.c" # so the module keeps the name gpio-sim
    # irq_to_desc() is not exported to modules (6.1, 6.12);
    # generic_handle_irq_safe() is, and runs the same flow handler
    sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq_safe(irqnum);/' "$1/irq_sim.c"
    grep -q generic_handle_irq_safe "$1/irq_sim.c" || die "irq_sim.c: the irq_to_desc() call was not found"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o irq_sim.o\n' >"$1/Kbuild"
}

if [ "$SUITE" = bookworm ]; then
    resolve() { # KPKG (linux-image-6.1.0-NN-amd64), KVER, DEBVER from the apt lists
        KPKG=$(apt_read apt-cache depends linux-image-amd64 |
            sed -n 's/^ *Depends: \(linux-image-.*-amd64\)$/\1/p' | head -n1) || KPKG=
        KVER=${KPKG#linux-image-}
        DEBVER=
        [ -z "$KPKG" ] || DEBVER=$(apt_read apt-cache show --no-all-versions "$KPKG" |
            sed -n 's/^Version: //p' | head -n1) || DEBVER=
    }
    missing() { # sets NEED; true when anything is still to be fetched
        NEED=()
        for p in qemu-system-x86 busybox-static cpio xz-utils zstd make gcc "linux-headers-$KVER"; do
            installed "$p" || NEED+=("$p")
        done
        [ ${#NEED[@]} -gt 0 ] || [ ! -f "$CACHE/kernel-$DEBVER/e1000.ko" ]
    }
    cached() { # the installed headers' kernel, when it and its module are cached
        KVER=$(apt_read dpkg-query -W -f='${Depends}' linux-headers-amd64 |
            grep -o 'linux-headers-[^ ,]*-amd64' | head -n1) || KVER=
        KVER=${KVER#linux-headers-}
        KPKG=linux-image-$KVER
        DEBVER=$(apt_read dpkg-query -W -f='${Version}' "linux-headers-$KVER") || DEBVER=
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
    [ ${#NEED[@]} = 0 ] || host_install "${NEED[@]}"
    K=$CACHE/kernel-$DEBVER
    if [ ! -f "$K/e1000.ko" ]; then
        echo "HIL: downloading $KPKG and linux-source-6.1 $DEBVER (~210 MB)"
        rm -rf "$K.tmp" && mkdir -p "$K.tmp"
        (cd "$K.tmp" && fetch apt-get download -qq -o APT::Sandbox::User=root \
            "$KPKG=$DEBVER" "linux-source-6.1=$DEBVER") ||
            { rm -rf "$K.tmp"; skip "apt-get download of the kernel packages failed twice"; }
        unpack_kernel "$KPKG" "$DEBVER" "$K.tmp" || { rm -rf "$K.tmp"; die "unpacking the kernel packages failed"; }
        rm -rf "$K" && mv "$K.tmp" "$K"
    fi
    M=$CACHE/module-$DEBVER
    if [ ! -f "$M/gpio-sim.ko" ]; then
        echo "HIL: building gpio-sim.ko for $KVER"
        rm -rf "$M"
        module_sources "$M"
        make -C "/usr/src/linux-headers-$KVER" M="$M" modules >"$M/build.log" 2>&1 ||
            { cat "$M/build.log" >&2; rm -f "$M/gpio-sim.ko"; die "building gpio-sim.ko failed"; }
        strip --strip-debug "$M/gpio-sim.ko"
    fi
else
    # Debian 13: the kernel the trixie index names, fetched through a
    # throw-away apt state (../boards/lib.sh); the module built in a Debian
    # 13 chroot. $CACHE/trixie.kernel keeps "KPKG KVER DEBVER" of the last
    # fetch, so that a cached kernel needs no index.
    NEED=()
    for p in qemu-system-x86 busybox-static cpio xz-utils zstd gcc mmdebstrap; do installed "$p" || NEED+=("$p"); done
    if [ ${#NEED[@]} -gt 0 ]; then
        fetch apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed twice (no network to the Debian mirror?)"
        host_install "${NEED[@]}"
    fi
    trixie_cached() {
        [ -f "$CACHE/trixie.kernel" ] && read -r KPKG KVER DEBVER <"$CACHE/trixie.kernel" &&
            [ -f "$CACHE/kernel-$DEBVER/e1000.ko" ] && [ -f "$CACHE/module-$DEBVER/gpio-sim.ko" ]
    }
    trixie_cached || (
        source "$HIL_DIR/../boards/lib.sh"
        trap '[ -z "${APT_TMP:-}" ] || rm -rf "$APT_TMP"' EXIT
        APT_WHO=HIL apt_state trixie amd64
        KPKG=$(aptx apt-cache depends linux-image-amd64 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-.*-amd64\)$/\1/p' | head -n1) || KPKG=
        [ -n "$KPKG" ] || skip "linux-image-amd64 is not in the trixie lists"
        DEBVER=$(aptx apt-cache show --no-all-versions "$KPKG" 2>/dev/null | sed -n 's/^Version: //p' | head -n1) || DEBVER=
        KVER=${KPKG#linux-image-} SRC=linux-source-$(echo "${KPKG#linux-image-}" | cut -d. -f1,2)
        K=$CACHE/kernel-$DEBVER M=$CACHE/module-$DEBVER
        if [ ! -f "$K/e1000.ko" ]; then
            echo "HIL: downloading $KPKG and $SRC $DEBVER (Debian 13, ~250 MB)"
            rm -rf "$K.tmp" && mkdir -p "$K.tmp"
            (cd "$K.tmp" && aptx fetch apt-get download -qq "$KPKG=$DEBVER" "$SRC=$DEBVER") ||
                { rm -rf "$K.tmp"; skip "apt-get download of $KPKG and $SRC $DEBVER (trixie) failed twice"; }
            unpack_kernel "$KPKG" "$DEBVER" "$K.tmp" || { rm -rf "$K.tmp"; die "unpacking the kernel packages failed"; }
            rm -rf "$K" && mv "$K.tmp" "$K"
        fi
        if [ ! -f "$M/gpio-sim.ko" ]; then
            echo "HIL: building gpio-sim.ko for $KVER in a Debian 13 chroot"
            R=$CACHE/kbuild-$DEBVER
            rm -rf "$M" && mkdir -p "$M"
            fetch --clean "$R" --log "$M/mmdebstrap.log" mmdebstrap --variant=apt \
                --include="make,gcc-14,libelf-dev,linux-headers-$KVER" \
                --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
                --dpkgopt='path-exclude=/usr/share/locale/*' trixie "$R" "deb $MIRROR trixie main" </dev/null ||
                { tail -n 5 "$M/mmdebstrap.log" >&2; skip "mmdebstrap of a Debian 13 build chroot failed twice"; }
            hv=$(chroot "$R" dpkg-query -W -f='${Version}' "linux-headers-$KVER")
            [ "$hv" = "$DEBVER" ] || { rm -rf "$R"; die "the chroot's linux-headers-$KVER is $hv, the kernel $DEBVER"; }
            module_sources "$R/build/gpio-sim"
            unshare -m sh -c 'mount --make-rprivate / && mount --bind /dev "$1/dev" && mount -t proc proc "$1/proc" &&
                exec chroot "$1" make -C "/usr/src/linux-headers-$2" M=/build/gpio-sim modules' sh "$R" "$KVER" \
                >"$M/build.log" 2>&1 || { cat "$M/build.log" >&2; rm -rf "$R"; die "building gpio-sim.ko failed"; }
            strip --strip-debug -o "$M/gpio-sim.ko" "$R/build/gpio-sim/gpio-sim.ko"
            rm -rf "$R"
        fi
        echo "$KPKG $KVER $DEBVER" >"$CACHE/trixie.kernel"
    ) || exit $?
    trixie_cached || die "no Debian 13 kernel and gpio-sim.ko in $CACHE after preparing them"
    K=$CACHE/kernel-$DEBVER M=$CACHE/module-$DEBVER
fi
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not found after install"
grep -q '^CONFIG_GPIO_CDEV=y' "$K/config" || die "kernel $KVER lacks CONFIG_GPIO_CDEV"
flock -u 9
trap - ERR
[ -z "$HIL_ERR_TRAP" ] || eval "$HIL_ERR_TRAP"
[ "$HIL_ERRTRACE" = yes ] || set +E
