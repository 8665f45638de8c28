#!/bin/bash
# The ARM packages as a Pi operator runs them: each installed on an emulated
# Raspberry Pi 3 B (QEMU 10's raspi3b, the boards' QEMU) running Debian 12
# or 13 arm64 (ARM_SERVICE_SUITE) with systemd as PID 1, on Debian 12's own
# kernel, device tree and pinctrl-bcm2835 (both bases boot on it, so one
# kernel and one gpiomem module serve both), from the signed apt repository
# scripts/publish-repo makes, and started at boot by its own unit (user,
# sandbox, device policy, system call filter). A cell per package, and
# one without the window:
#
#   arm64      tarn-pivot           the debian suite's arm64 build, then
#                                   over HTTP from nginx on this host
#                                   (http-serve.sh, guest/http-checks)
#                                   through QEMU's usb-net: updated by
#                                   unattended-upgrade across a restart
#   armhf      tarn-pivot:armhf     the debian suite's armhf (ARMv7) build,
#                                   armhf a foreign architecture, as on a
#                                   64-bit Raspberry Pi OS
#   armv6      tarn-pivot:armhf     the raspios suite's armhf (ARMv6) build
#   no-window  the arm64 package on a board without /dev/gpiomem
#
# Debian's kernels have no /dev/gpiomem. Its stand-in: arm-guest/gpiomem.c,
# a misc device named gpiomem over the GPIO block, built here out of tree
# against Debian's linux-headers and bound to a node added to the device
# tree; udev loads it by the node's modalias, and the package's own rule
# gives the node its group.
#
# The board installs the package itself on its first boot (guest/
# first-boot), before systemd starts; arm-guest/checks then checks the
# service systemd started, stops, restarts and upgrades it, and marks runs
# in QEMU's log of the writes to the GPIO block, which this script checks.
# The host half (the base system, the boot, the verdict, the boot runner,
# the host's state before and after) is ./arm-host.sh's, shared with the
# Pi 5 (./pi5.sh); so are the usage and the environment it reads.
#
# usage: arm.sh [--prepare | --cell LABEL | --boots N] ARM64_DEB ARMHF_DEB ARMV6_DEB
#        (each a package or a directory holding one; "-" leaves one out;
#        the no-window cell comes with the arm64 package)
# env:   ARM_SERVICE_CACHE  kernel, module, base systems
#                           (default ~/.cache/tarn-arm-service)
#        ARM_SERVICE_WORK   per-boot console.log and gpio-writes.log
#                           (default $ARM_SERVICE_CACHE/run-SUITE)
#        and those of ./arm-host.sh
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU, the kernel or the Debian packages
#        cannot be had (under CI=true that is a failure)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../harness/steps.sh"
# shellcheck disable=SC2034 # read by the ERR trap of steps.sh
TARN_STEP="ARM packages under systemd"
skip() { cannot_run "${STEP:-ARM packages under systemd}" "$@"; }
die() { echo "FAIL: ${STEP:-ARM packages under systemd}: $*"; echo "0 passed, 1 failed"; exit 1; }
# shellcheck source=arm-host.sh
source "$HERE/arm-host.sh"
# shellcheck disable=SC2034 # (read by arm-host.sh)
NAME=arm-service WHO=ARM-SERVICE
CACHE=${ARM_SERVICE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-arm-service}
WORK=${ARM_SERVICE_WORK:-$CACHE/run-$SUITE}

#       label     package  name              repository suite, component  window  over HTTP
CELLS=(
    "arm64     0 tarn-pivot       debian  main  yes  yes"
    "armhf     1 tarn-pivot:armhf debian  main  yes  no"
    "armv6     2 tarn-pivot:armhf raspios rpi   yes  no"
    "no-window 0 tarn-pivot       debian  main  no   no"
)
BOOT_LABELS=(arm64 armhf armv6 no-window)

# --- the kernel and the gpiomem module ---------------------------------------------------
board_prepare() {
    # Fetched once through an apt state of its own (lists, status, archives in a
    # temporary directory): Debian 12's arm64 kernel image, its headers and
    # kbuild tools. The headers stay in the cache (83 MB), so a change to
    # arm-guest/gpiomem.c only rebuilds the module: out of tree, with the
    # host's aarch64-linux-gnu-gcc (the compiler Debian's kernel was built
    # with), the headers bound over /usr/src in a mount namespace of its own.
    K=$CACHE/kernel
    # The http board's network: the SoC's DWC2 USB host, its PHY, and the
    # driver of QEMU's usb-net (CDC Ethernet), with what they load first.
    NET_MODULES="usb-common usbcore roles udc-core dwc2 phy-generic mii usbnet cdc_ether"
    if [ ! -f "$K/VERSION" ] || [ ! -d "$K/kbuild" ] || [ "$(cat "$K/net/MODULES" 2>/dev/null)" != "$NET_MODULES" ]; then
        echo "ARM-SERVICE: fetching Debian 12's arm64 kernel and its headers"
        # amd64 first: the kbuild tools run on this machine
        host_before
        APT_WHO=ARM-SERVICE apt_state bookworm amd64 arm64
        mkdir -p "$APT_TMP/x"
        kimg=$(aptx apt-cache depends linux-image-arm64:arm64 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[0-9][^ :<>]*\).*/\1/p' | head -n 1)
        [ -n "$kimg" ] || skip "linux-image-arm64:arm64 is not in the bookworm lists"
        abi=${kimg#linux-image-} abi=${abi%-arm64}
        (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "$kimg-unsigned:arm64" "linux-headers-$abi-arm64:arm64" \
            "linux-headers-$abi-common" linux-kbuild-6.1:amd64 >/dev/null 2>&1) ||
            skip "apt-get download of $kimg-unsigned and its headers failed"
        rm -rf "$K.new" && mkdir -p "$K.new/kbuild"
        kdeb=$(ls "$APT_TMP"/debs/linux-image-*.deb)
        dpkg-deb -x "$kdeb" "$APT_TMP/x"
        krel=$(basename "$APT_TMP"/x/lib/modules/*)
        cp "$APT_TMP"/x/boot/vmlinuz-* "$K.new/vmlinuz"
        cp "$APT_TMP"/x/usr/lib/linux-image-*/broadcom/bcm2837-rpi-3-b.dtb "$K.new/"
        # of the modules, only what depmod needs (the board's drivers are
        # built in; gpiomem.ko comes with each boot)
        mkdir -p "$K.new/modules/$krel"
        cp "$APT_TMP/x/lib/modules/$krel"/modules.{order,builtin,builtin.modinfo} "$K.new/modules/$krel/"
        # but the few of the http board's network, kept apart: only that board has them
        for m in $NET_MODULES; do
            f=$(cd "$APT_TMP/x/lib/modules/$krel" && find kernel -name "$m.ko")
            [ -n "$f" ] || die "$kimg has no $m.ko"
            install -D -m 644 "$APT_TMP/x/lib/modules/$krel/$f" "$K.new/net/$f"
        done
        echo "$NET_MODULES" >"$K.new/net/MODULES"
        for d in "$APT_TMP"/debs/linux-headers-*.deb "$APT_TMP"/debs/linux-kbuild-*.deb; do dpkg-deb -x "$d" "$K.new/kbuild"; done
        echo "$krel $(dpkg-deb -f "$kdeb" Version)" >"$K.new/VERSION"
        rm -rf "$APT_TMP" && APT_TMP=
        rm -rf "$K" && mv "$K.new" "$K"
    fi
    read -r KREL _ <"$K/VERSION"
    MODULE=$K/gpiomem-$(sha256sum <"$HERE/arm-guest/gpiomem.c" | cut -c1-12).ko
    if [ ! -f "$MODULE" ]; then
        echo "ARM-SERVICE: building gpiomem.ko for $KREL"
        rm -rf "$K/src" && mkdir "$K/src"
        cp "$HERE/arm-guest/gpiomem.c" "$K/src/"
        echo 'obj-m := gpiomem.o' >"$K/src/Kbuild"
        unshare -m sh -ec '
            k=$1 krel=$2
            mount --bind "$k/kbuild/usr/src" /usr/src
            mkdir -p /usr/lib/linux-kbuild-6.1
            mount --bind "$k/kbuild/usr/lib/linux-kbuild-6.1" /usr/lib/linux-kbuild-6.1
            make -s -C "/usr/src/linux-headers-$krel" M="$k/src" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- modules' \
            sh "$K" "$KREL" >"$K/build.log" 2>&1 || { cat "$K/build.log"; die "building gpiomem.ko failed"; }
        mv "$K/src/gpiomem.ko" "$MODULE"
        rm -rf "$K/src"
    fi
}

board_work() {
    aarch64-linux-gnu-gcc -O2 -Wall -Wextra -Werror -static -o "$WORK/gpioword" "$HERE/arm-guest/gpioword.c" ||
        die "building arm-guest/gpioword.c"
    # Debian's Pi 3 B tree as it is (the no-window board's), and with the
    # Raspberry Pi kernel's node over the GPIO block (bus address
    # 0x7e200000 = CPU 0x3f200000, one page) that arm-guest/gpiomem.c binds to.
    cp "$K/bcm2837-rpi-3-b.dtb" "$WORK/board-no-window.dtb"
    cp "$K/bcm2837-rpi-3-b.dtb" "$WORK/board.dtb"
    fdtput -c "$WORK/board.dtb" /soc/gpiomem@7e200000
    fdtput -t s "$WORK/board.dtb" /soc/gpiomem@7e200000 compatible brcm,bcm2835-gpiomem
    fdtput -t x "$WORK/board.dtb" /soc/gpiomem@7e200000 reg 7e200000 1000
    cp "$K/vmlinuz" "$WORK/"
}

# the row's fields: cell LABEL sets them
cell() { read -r _ index package repo_suite component window net <<<"$(cell_row "$1")"; }
board_cell() {
    local index package repo_suite component window net
    cell "$1"
    DEB=${PACKAGES[$index]} NET=$net
}
board_overlay() {
    local index package repo_suite component window net ov=$2
    cell "$1"
    printf 'PACKAGE=%s\nREPO_SUITE=%s\nCOMPONENT=%s\nWINDOW=%s\n' "$package" "$repo_suite" "$component" "$window" \
        >>"$ov/etc/tarn-test.env"
    install -m 755 "$HERE/arm-guest/checks" "$ov/usr/local/sbin/board-checks"
    install -m 755 "$WORK/gpioword" "$ov/usr/local/bin/gpioword"
    # usr/lib/modules, not lib/modules: the kernel would replace the base's
    # /lib link to usr/lib with a directory. first-boot runs depmod.
    mkdir -p "$ov/usr/lib/modules/$KREL/updates"
    cp "$K/modules/$KREL"/* "$ov/usr/lib/modules/$KREL/"
    cp "$MODULE" "$ov/usr/lib/modules/$KREL/updates/gpiomem.ko"
    # the network's drivers, kept apart: only the cell over HTTP has them
    [ "$NET" != yes ] || cp -R "$K/net/kernel" "$ov/usr/lib/modules/$KREL/"
}
board_qemu() {
    local index package repo_suite component window net out=$2
    cell "$1"
    ln -f "$WORK/vmlinuz" "$out/vmlinuz"
    if [ "$window" = no ]; then ln -f "$WORK/board-no-window.dtb" "$out/board.dtb"; else ln -f "$WORK/board.dtb" "$out/board.dtb"; fi
    QEMU_ARGS=(-M raspi3b -kernel /mnt/run/vmlinuz -dtb /mnt/run/board.dtb
        -append "console=ttyAMA0 earlycon=pl011,0x3f201000 rdinit=/usr/local/sbin/first-boot quiet systemd.show_status=0")
    # the network over HTTP: QEMU's usb-net on the SoC's USB host, the
    # restricted user network to nginx; its control line to the host
    # (http-serve.sh) the second UART, the mini UART (ttyS1)
    # shellcheck disable=SC2054 # (commas within one argument)
    [ "$NET" != yes ] || QEMU_ARGS+=(-netdev "$HTTP_NETDEV" -device usb-net,netdev=n0 -serial file:/mnt/run/http/control)
}
board_writes() { gpio_writes "$2/mmio.log" >"$2/gpio-writes.log"; }

# --- the write log, run by run ------------------------------------------------------------
show_writes() { run_writes "$1" | sed 's/^/    write: /'; }
board_run() {
    local label=$1 n=$2 kind=$3 index package repo_suite component window net
    cell "$label"
    if [ "$window" = no ]; then return 0; fi
    case $kind in
        START-STOP)
            check "$label: run $n (start and stop): the pull-up, then at the stop the pull-off, each in its four writes (GPPUD, GPPUDCLK0)" \
                test "$(pull_writes "$n")" = "$PULL_UP $PULL_OFF" || echo "    pull writes: $(pull_writes "$n")"
            check "$label: run $n (start and stop): the kernel's and the program's writes in order: $ORDER" \
                order_right "$n" || { echo "    order: $(write_order "$n")"; show_writes "$n"; } ;;
        UPGRADE)
            local given_back="pull edges-off GPFSEL0:ALT0 GPFSEL0:input pull edges-on" by="apt-get upgrade"
            [ "$net" != yes ] || by="unattended-upgrade over HTTP"
            check "$label: run $n ($by): the old process gives GPIO 4 back (pull-off, release, ALT0) before the new one takes it: $given_back" \
                test "$(write_order "$n")" = "$given_back" || { echo "    order: $(write_order "$n")"; show_writes "$n"; } ;;
        STOP)
            check "$label: run $n (stop after the upgrade): pull-off, the kernel's release, GPFSEL0 back to ALT0 last" \
                test "$(write_order "$n")" = "pull edges-off GPFSEL0:ALT0" || { echo "    order: $(write_order "$n")"; show_writes "$n"; } ;;
    esac
}
# the no-window cell's log as a whole: the program has no window, so the
# pull-up of GPIO 4 is the kernel's, the line's bias as the program asked
# for it: pinctrl-bcm2835's three writes (GPPUD=2, GPPUDCLK0 bit 4,
# GPPUDCLK0 cleared, KERNEL_PULL_UP of ../boards/lib.sh), and none of the
# program's own four-write sequence (whose GPPUD=0 comes between the two
# GPPUDCLK0 writes)
board_log() {
    local label=$1 index package repo_suite component window net
    cell "$label"
    [ "$window" = no ] || return 0
    # (the boot's own pull writes, for other lines, come first)
    pulled_up() {
        local w
        w=" $(awk '$1 == "0x94" || $1 == "0x98"' "$LOG" | tr '\n' ' ')"
        [[ $w == *" $KERNEL_PULL_UP "* && $w != *" 0x98 0x10 0x94 0x0 0x98 0x0 "* ]]
    }
    check "$label: GPIO 4's pull-up is written all the same, by the kernel (the line's bias): its three writes, GPPUD=2, GPPUDCLK0=1<<4, GPPUDCLK0=0, none of the program's four" pulled_up ||
        awk '$1 == "0x94" || $1 == "0x98"' "$LOG" | sed 's/^/    write: /'
}

arm_main "$@"
