#!/bin/bash
# The arm64 package as a Pi 5 operator runs it: installed from the signed
# apt repository scripts/publish-repo makes onto the boards' Pi 5 (QEMU
# 10's virt machine, Cortex-A76, Debian's 16K-page kernel, the unchanged
# pinctrl-rp1 bound to the RP1's GPIO blocks in an NVMe controller's memory
# buffer) running Debian 12 arm64 with systemd as PID 1, and started at
# boot by its own unit. /dev/gpiomem0 is a real character device: a small
# misc driver (pi5-guest/gpiomem0.c, built here against Debian's headers
# for that kernel) whose mmap at offset 0 is the same window.
#
# A cell per way the modules come up, each with the chips numbered as a
# kernel release numbers them (CELLS below), and one without a window:
#   udev      the RP1's pin controller and gpiomem0 loaded by udev at its
#             coldplug, by modalias, as Debian's kernel loads pinctrl-rp1
#             on a Pi 5; then the package over HTTP from nginx on this host
#             (http-serve.sh, guest/http-checks) through QEMU's virtio-net
#             on virtio-mmio: unattended-upgrade to V+1 while the button is
#             pressed through the driver's interrupt every second. Its
#             device tree is the other's with the second UART (its control
#             line to the host) added, nothing else changed.
#   early     the pin controllers loaded before systemd, gpiomem0 by
#             systemd-modules-load before udev starts, as a kernel with
#             them built in would have them
#   nowindow  no window's node in the tree and no gpiomem0: the kernel's
#             pull-up
#
# The board installs the package itself before systemd starts
# (guest/first-boot, after pi5-guest/board-setup), so the boot is the one
# after an install and a reboot; pi5-guest/checks then checks the service
# systemd started (its first start must not have failed), makes a press,
# stops, restarts and upgrades it, and marks runs in QEMU's log of the
# writes to the RP1's window, which this script checks. The host half (the
# base system, shared with the Pi 3 B's Debian 12 cells, the boot, the
# verdict, the boot runner, the host's state) is ./arm-host.sh's; so are
# the usage and the environment it reads.
#
# usage: pi5.sh [--prepare | --cell LABEL | --boots N] ARM64_DEB
# env:   PI5_SERVICE_CACHE  build chroot, kernel and module
#                           (default ~/.cache/tarn-pi5-service)
#        PI5_SERVICE_WORK   per-boot console.log and gpio-writes.log
#                           (default $PI5_SERVICE_CACHE/run)
#        PI5_SERVICE_SUITE  the base system's release (bookworm)
#        and those of ./arm-host.sh
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU, the kernel or the Debian packages
#        cannot be had (under CI=true that is a failure)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../harness/steps.sh"
# shellcheck disable=SC2034 # read by the ERR trap of steps.sh
TARN_STEP="Pi 5 under systemd"
skip() { cannot_run "${STEP:-Pi 5 under systemd}" "$@"; }
die() { echo "FAIL: ${STEP:-Pi 5 under systemd}: $*"; echo "0 passed, 1 failed"; exit 1; }
ARM_SERVICE_SUITE=${PI5_SERVICE_SUITE:-bookworm}
# shellcheck source=arm-host.sh
source "$HERE/arm-host.sh"
# shellcheck disable=SC2034 # (read by arm-host.sh)
NAME=pi5-service WHO=PI5-SERVICE
CACHE=${PI5_SERVICE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-pi5-service}
WORK=${PI5_SERVICE_WORK:-$CACHE/run}

# The chips as the kernels that make the window number them (the
# layout), and the kernel that makes none:
#   udev      the SoC's own GPIO banks first (gpio-brcmstb loaded before
#             systemd, as if built in), then the RP1's pin controller and
#             the window's module, loaded by udev: the header's chip is
#             gpiochip4 above the four banks, as on Raspberry Pi OS's 6.1
#             to 6.6.44 kernels, and a test rule after the package's
#             leaves the banks root's (0600), as at a boot where udev has
#             not reached them yet
#   early     no gpiochip0: both pin controllers loaded before systemd
#             while eleven gpio-sim placeholder chips hold 0 to 10, which
#             then go, so the banks are gpiochip11-14 and the header's chip
#             gpiochip15, as on Raspberry Pi OS's 6.12.96 and later and its
#             6.18 kernels; the window's module by systemd-modules-load
#   nowindow  Debian 13 with a kernel that has the RP1's upstream driver:
#             no window node in the tree, no window driver; both pin
#             controllers loaded by udev, in whatever order it takes them,
#             so the header's chip has any number
#       label    package modules layout     window over HTTP
CELLS=(
    "udev     0       udev    banks-first yes    yes"
    "early    0       early   no-chip0    yes    no"
    "nowindow 0       udev    any         no     no"
)
BOOT_LABELS=(udev early nowindow)

board_prepare() {
    # --- the module's build chroot ---------------------------------------------------------
    # Debian 13 amd64 with gcc-14 for arm64 (the compiler in the kernel's
    # CONFIG_CC_VERSION_TEXT), make, pahole, and kmod for depmod: the kernel's
    # kbuild tools are Debian 13 programs too. No apt sources stay in it.
    BUILD_ROOT=$CACHE/build-chroot
    if [ ! -x "$BUILD_ROOT/usr/bin/aarch64-linux-gnu-gcc-14" ] || [ ! -x "$BUILD_ROOT/usr/sbin/depmod" ]; then
        [ -n "$MIRROR" ] || skip "no Debian mirror in the host's apt sources (set BOARDS_MIRROR)"
        echo "PI5-SERVICE: making the module's build chroot (Debian 13, gcc-14-aarch64-linux-gnu)"
        rm -rf "$BUILD_ROOT"
        host_before
        # shellcheck disable=SC2016 # (the hook's $1 is mmdebstrap's)
        fetch --clean "$CACHE/.build-chroot.new" --log "$CACHE/.mmdebstrap.log" mmdebstrap --variant=essential \
            --include=gcc-14-aarch64-linux-gnu,make,pahole,kmod --dpkgopt='path-exclude=/usr/share/doc/*' \
            --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
            --customize-hook='rm -f "$1/etc/apt/sources.list"' trixie "$CACHE/.build-chroot.new" "deb $MIRROR trixie main" </dev/null ||
            { tail -n 5 "$CACHE/.mmdebstrap.log"; skip "mmdebstrap of the build chroot failed twice (no network to $MIRROR?)"; }
        mv "$CACHE/.build-chroot.new" "$BUILD_ROOT"
        rm -f "$CACHE/.mmdebstrap.log"
    fi

    # --- the kernel, pinctrl-rp1 and the gpiomem0 module ---------------------------------------
    # The boards' Pi 5 kernel (rp1_kernel_pick: the newest trixie-backports
    # arm64-16k one with CONFIG_PINCTRL_RP1=m), fetched once through an apt
    # state of its own with its headers and kbuild tools, which build the
    # module and are then removed. $K: vmlinuz, VERSION, lib/modules/V (the
    # modules of GPIO_MODULES and gpiomem0, depmod'ed), MODULES, module.sha
    # (of the module's source), net/lib/modules/V (the same with the http
    # boot's network drivers, depmod'ed apart: only that boot has them),
    # net/MODULES, and nowindow/lib/modules/V (without gpiomem0).
    K=$CACHE/kernel
    MODULE_SHA=$(cat "$HERE"/pi5-guest/gpiomem0.c "$HERE"/pi5-guest/Kbuild | sha256sum | cut -c1-16)
    # virtio-net on virtio-mmio, and what they load first (virtio and
    # virtio_ring are built in)
    NET_MODULES="virtio_mmio failover net_failover virtio_net"
    # the RP1's pin controller, the BCM2712's own GPIO banks' driver, and
    # gpio-sim (with configfs, which it needs) for the placeholder chips
    GPIO_MODULES="pinctrl-rp1 gpio-brcmstb gpio-sim configfs"
    if [ ! -f "$K/vmlinuz" ] || [ "$(cat "$K/module.sha" 2>/dev/null)" != "$MODULE_SHA" ] ||
        [ "$(cat "$K/net/MODULES" 2>/dev/null)" != "$NET_MODULES" ] || [ "$(cat "$K/MODULES" 2>/dev/null)" != "$GPIO_MODULES" ]; then
        echo "PI5-SERVICE: fetching the Pi 5's kernel, its headers and kbuild tools"
        host_before
        APT_WHO=PI5-SERVICE apt_state trixie-backports arm64 amd64
        rp1_kernel_pick
        v=$RP1_KVER x=$APT_TMP/debs/x
        hdr=$(aptx apt-cache depends "linux-headers-$v:arm64" 2>/dev/null | sed -n 's/^ *Depends: \(linux-[^ :<>]*\).*/\1/p' | sort -u)
        dl=("linux-modules-$v:arm64" "linux-headers-$v:arm64")
        for d in $hdr; do case $d in linux-kbuild-*) dl+=("$d:amd64") ;; linux-headers-*) dl+=("$d") ;; esac; done
        bin=
        for b in "linux-binary-unsigned-$v" "linux-binary-$v"; do
            (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "$b:arm64" >/dev/null 2>&1) && { bin=$b; break; }
        done
        [ -n "$bin" ] || skip "neither linux-binary-unsigned-$v:arm64 nor linux-binary-$v:arm64 could be fetched"
        (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "${dl[@]}" >/dev/null 2>&1) ||
            skip "apt-get download of ${dl[*]} failed twice"
        rm -rf "$K.new" && mkdir -p "$K.new/lib/modules/$v/kernel/drivers/pinctrl" "$K.new/lib/modules/$v/extra" "$K.new/build"
        dpkg-deb --fsys-tarfile "$APT_TMP"/debs/linux-binary-*.deb | tar -x -C "$x" --wildcards '*/vmlinuz*' || die "no kernel image in $bin"
        mv "$(find "$x" -name 'vmlinuz*' -type f | head -n 1)" "$K.new/vmlinuz"
        # of the modules, only the two pin controllers, gpio-sim and
        # configfs, and what depmod needs
        # the modules package unpacked once, for both lists (85 MB, xz)
        local want=()
        for m in $GPIO_MODULES $NET_MODULES; do want+=("*/$m.ko*"); done
        dpkg-deb --fsys-tarfile "$APT_TMP"/debs/linux-modules-*.deb | tar -x -C "$x" --wildcards "${want[@]}" ||
            die "not all of $GPIO_MODULES $NET_MODULES in linux-modules-$v"
        # module M into the modules tree below DIR, at its place in the package
        put_module() {
            ko=$(find "$x" -name "$1.ko*" | head -n 1)
            [ -n "$ko" ] || die "no $1.ko in linux-modules-$v"
            f=${ko#*/lib/modules/"$v"/} f=${f%.xz}
            mkdir -p "$(dirname "$2/lib/modules/$v/$f")"
            case $ko in *.xz) xz -dc "$ko" ;; *) cat "$ko" ;; esac >"$2/lib/modules/$v/$f"
        }
        for m in $GPIO_MODULES; do put_module "$m" "$K.new"; done
        mkdir -p "$K.new/net"
        for m in $NET_MODULES; do put_module "$m" "$K.new/net"; done
        for f in modules.order modules.builtin modules.builtin.modinfo; do
            m=$(find "$x" -name $f | head -n 1)
            [ -z "$m" ] || cp "$m" "$K.new/lib/modules/$v/"
        done
        echo "$v $(dpkg-deb -f "$APT_TMP"/debs/linux-binary-*.deb Version)" >"$K.new/VERSION"
        # the headers and kbuild tools into the build chroot, for this build only
        rm -rf "$BUILD_ROOT"/usr/src/linux-headers-* "$BUILD_ROOT"/usr/lib/linux-kbuild-*
        for d in "$APT_TMP"/debs/linux-headers-*.deb "$APT_TMP"/debs/linux-kbuild-*.deb; do dpkg-deb -x "$d" "$BUILD_ROOT"; done
        rm -rf "$APT_TMP" && APT_TMP=
        echo "PI5-SERVICE: building gpiomem0.ko for $v"
        cp "$HERE"/pi5-guest/gpiomem0.c "$HERE"/pi5-guest/Kbuild "$K.new/build/"
        (ROOT=$BUILD_ROOT in_qemu10 "$K.new/build" make -C "/usr/src/linux-headers-$v" M=/mnt/run ARCH=arm64 \
            CROSS_COMPILE=aarch64-linux-gnu- modules) >"$K.new/build.log" 2>&1 ||
            { tail -n 20 "$K.new/build.log"; die "building gpiomem0.ko failed"; }
        rm -rf "$BUILD_ROOT"/usr/src/linux-headers-* "$BUILD_ROOT"/usr/lib/linux-kbuild-*
        mv "$K.new/build/gpiomem0.ko" "$K.new/lib/modules/$v/extra/"
        rm -rf "$K.new/build"
        (ROOT=$BUILD_ROOT in_qemu10 "$K.new" depmod -b /mnt/run "$v") || die "depmod of the two modules failed"
        cp -R "$K.new/lib" "$K.new/net/"
        (ROOT=$BUILD_ROOT in_qemu10 "$K.new/net" depmod -b /mnt/run "$v") || die "depmod with the network drivers failed"
        echo "$NET_MODULES" >"$K.new/net/MODULES"
        # the kernel without the window's driver (the cell without a window)
        mkdir -p "$K.new/nowindow" && cp -R "$K.new/lib" "$K.new/nowindow/"
        rm -f "$K.new/nowindow/lib/modules/$v/extra/gpiomem0.ko"
        (ROOT=$BUILD_ROOT in_qemu10 "$K.new/nowindow" depmod -b /mnt/run "$v") || die "depmod without the window's driver failed"
        echo "$GPIO_MODULES" >"$K.new/MODULES"
        echo "$MODULE_SHA" >"$K.new/module.sha"
        rm -rf "$K" && mv "$K.new" "$K"
    fi
    read -r KREL _ <"$K/VERSION"
}

# QEMU's virt machine as the Pi 5's board: the A76 is the Pi 5's core (the
# A72 has no 16K granule); the NVMe controller's 1 MiB memory buffer (BAR 2)
# holds the RP1's GPIO blocks, no driver binds the controller itself
# shellcheck disable=SC2054 # (commas within one argument)
MACHINE=(-M virt -cpu cortex-a76 -m 1024 -smp 2 -nic none -device nvme,serial=rp1window,cmb_size_mb=1)
# The machine over HTTP: virtio-net on one of the virt machine's
# virtio-mmio transports (not PCI: the NVMe buffer stays where the tree
# puts the RP1), and a second PL011 for its control line, which adds that
# UART to its own device tree.
# shellcheck disable=SC2054 # (commas within one argument)
HTTP_DEVICES=(-device virtio-net-device,netdev=n0)
board_work() {
    aarch64-linux-gnu-gcc -O2 -Wall -Wextra -Werror -static -o "$WORK/poke" "$HERE/pi5-guest/poke.c" ||
        die "building pi5-guest/poke.c"
    ROOT=$QEMU_ROOT rp1_device_tree "$WORK" "${MACHINE[@]}" || die "making the device tree (QEMU's dumpdtb, dtc)"
    mkdir -p "$WORK/http-dt"
    ROOT=$QEMU_ROOT rp1_device_tree "$WORK/http-dt" "${MACHINE[@]}" -netdev user,id=n0,restrict=on "${HTTP_DEVICES[@]}" \
        -serial null -serial null || die "making the device tree over HTTP (QEMU's dumpdtb, dtc)"
    cp "$K/vmlinuz" "$WORK/"
    # a mainline tree: no window node
    mkdir -p "$WORK/nowindow-dt"
    ROOT=$QEMU_ROOT rp1_device_tree --no-window "$WORK/nowindow-dt" "${MACHINE[@]}" ||
        die "making the device tree without a window (QEMU's dumpdtb, dtc)"
}

cell() { read -r _ _ load layout window net <<<"$(cell_row "$1")"; }
board_cell() {
    local load layout window net
    cell "$1"
    DEB=${PACKAGES[0]} NET=$net
}
board_overlay() {
    local load layout window net ov=$2 modules=$K/lib/modules/$KREL
    cell "$1"
    printf 'PACKAGE=tarn-pivot\nREPO_SUITE=debian\nCOMPONENT=main\nLOAD=%s\nLAYOUT=%s\nWINDOW=%s\nWIN=%s\n' \
        "$load" "$layout" "$window" "$RP1_WINDOW" >>"$ov/etc/tarn-test.env"
    echo pi5 >"$ov/etc/hostname"
    # the network's drivers where the cell has them, depmod'ed apart; no
    # window's driver where the kernel has none
    [ "$NET" != yes ] || modules=$K/net/lib/modules/$KREL
    [ "$window" = yes ] || modules=$K/nowindow/lib/modules/$KREL
    cp -R "$modules" "$ov/usr/lib/modules/"
    install -m 755 "$HERE/pi5-guest/board-setup" "$ov/usr/local/sbin/board-setup"
    install -m 755 "$HERE/pi5-guest/checks" "$ov/usr/local/sbin/board-checks"
    install -m 755 "$WORK/poke" "$ov/usr/local/bin/poke"
    if [ "$load" = early ]; then # by systemd-modules-load, before udev's coldplug, as if built in
        mkdir -p "$ov/etc/modules-load.d" && printf 'gpiomem0\n' >"$ov/etc/modules-load.d/pi5-gpio.conf"
    fi
    if [ "$layout" = banks-first ]; then
        # after the package's rule (60-tarn-pivot-gpio.rules), as the rules
        # of one directory and another are read in the order of their names
        mkdir -p "$ov/etc/udev/rules.d"
        printf '%s\n' '# test board: the SoC'"'"'s own GPIO banks root'"'"'s alone, as before udev reaches them' \
            'SUBSYSTEM=="gpio", KERNEL=="gpiochip[0-9]*", DRIVERS=="brcmstb-gpio", GROUP="root", MODE="0600"' \
            >"$ov/etc/udev/rules.d/61-tarn-test-banks.rules"
    fi
}
board_qemu() {
    local load layout window net out=$2 dtb=$WORK/board.dtb relaxed=
    cell "$1"
    [ "$NET" != yes ] || dtb=$WORK/http-dt/board.dtb
    # Without a window the test's own accesses to the RP1's registers (its
    # presses, the runs' seeding) go through /dev/mem, which maps the blocks
    # pinctrl-rp1 holds only with iomem=relaxed (CONFIG_IO_STRICT_DEVMEM).
    # The program takes no /dev/mem path on a Pi 5, and the unit allows none.
    [ "$window" = yes ] || dtb=$WORK/nowindow-dt/board.dtb relaxed=" iomem=relaxed"
    ln -f "$WORK/vmlinuz" "$out/vmlinuz" && ln -f "$dtb" "$out/board.dtb"
    # The 16K-page kernel's soft-lockup and RCU stall reports measure the
    # host (a vCPU thread not run for 20 s), not the guest: off, as on the
    # boards' Pi 5.
    QEMU_ARGS=("${MACHINE[@]}" -kernel /mnt/run/vmlinuz -dtb /mnt/run/board.dtb
        -append "console=ttyAMA0 rdinit=/usr/local/sbin/first-boot quiet systemd.show_status=0 nosoftlockup rcupdate.rcu_cpu_stall_suppress=1$relaxed")
    [ "$NET" != yes ] || QEMU_ARGS+=(-netdev "$HTTP_NETDEV" "${HTTP_DEVICES[@]}" -serial file:/mnt/run/http/control)
}
# The presses over HTTP are the test's writes (RP1_PRESS_WRITES,
# ../boards/lib.sh): left out of the log its runs are judged by (the whole
# log is gpio-writes.all.log).
board_writes() {
    local label=$1 out=$2 load layout window net
    cell "$label"
    if [ "$net" = yes ]; then
        gpio_writes "$out/mmio.log" rp1 >"$out/gpio-writes.all.log"
        awk -v skip=" $RP1_PRESS_WRITES " 'index(skip, " " $1 " ") == 0' "$out/gpio-writes.all.log" >"$out/gpio-writes.log"
    else
        gpio_writes "$out/mmio.log" rp1 >"$out/gpio-writes.log"
    fi
}

# --- the write log, run by run ------------------------------------------------------------
show_order() { echo "    order of run $1: $(rp1_order "$1")"; rp1_tagged "$1" | sed 's/^/    write: /'; }
# shellcheck disable=SC2034 # (read by run_writes, ../boards/lib.sh)
MARK_OFFSET=0x30000
# At an upgrade the old process gives GPIO 4 back (the pull off, the
# kernel's release, the pad and ALT0 restored, the RIO bits) before the new
# one takes it (the kernel's FUNCSEL 5, the pull-up), and then only the
# kernel's edge set-up follows. The window is memory, not an RP1: the
# driver skips its OE clear (the old process's restore wrote that value to
# the alias last), and its edge write to CTRL's SET alias carries the
# IRQ-reset bit of the release, read back from there (so named a release).
GIVEN_BACK="pad:off kernel:release pad:off CTRL:ALT0 RIO kernel:FUNCSEL5 pad:up"
# given_back N [LEAD]: LEAD, a regular expression, may come first
given_back() { [[ "$(rp1_order "$1")" =~ ^${2:-}"$GIVEN_BACK"( kernel:(edges|release))*$ ]]; }
STOP_ORDER="pad:off kernel:release pad:off CTRL:ALT0 RIO"
# The kernel acknowledges the first press by the IRQ-reset bit written to
# CTRL's SET alias, which then holds it, so it skips every later
# acknowledgement and the release's own write there: in the run of the
# presses that write (a kernel:release) may come before the old process's
# pull-off.
PRESSED_LEAD="(kernel:release )?"
# The device tree over HTTP against the other's: the same but for the
# second UART's node and its alias (the per-dump random seeds aside), so
# the PCIe host with the NVMe buffer, the RP1's node and the virtio-mmio
# transports are where they are for the other cell.
dt_lines() { grep -vE '^\s*(rng-seed|kaslr-seed) = ' "$1/board.dts"; }
dt_only_uart_added() {
    local d
    d=$(diff <(dt_lines "$WORK") <(dt_lines "$WORK/http-dt") | grep -E '^[<>]')
    grep -q 'virtio_mmio@' "$WORK/http-dt/board.dts" && grep -q 'pinctrl@8000000000' "$WORK/http-dt/board.dts" &&
        ! grep -q '^<' <<<"$d" && grep -qP '^>\s*serial1 = "/pl011@9040000";$' <<<"$d" &&
        grep -qP '^>\s*pl011@9040000 \{$' <<<"$d" &&
        ! grep -vqP '^>\s*(serial1 = "/pl011@9040000";|pl011@9040000 \{|(clock-names|clocks|interrupts|reg|compatible) = .*;|\};|)$' <<<"$d"
}

board_run() {
    local label=$1 n=$2 kind=$3 load layout window net lead='' by="apt-get upgrade"
    cell "$label"
    if [ "$window" = no ]; then
        # no window: the kernel's writes alone, its pull-up and pull-off
        [ "$kind" = START-STOP ] || return 0
        check "$label: run $n (start and stop): no write of the program's own: every write to the RP1's window in the run is the kernel's (its regmap trace)" \
            rp1_all_kernel "$n" || show_order "$n"
        check "$label: run $n (start and stop): the kernel's pad writes: the pull-up the request asked for, at the stop the pull-off ($(rp1_kernel_pads_expected))" \
            test "$(rp1_kernel_pads "$n")" = "$(rp1_kernel_pads_expected)" || echo "    the kernel's pad writes: $(rp1_kernel_pads "$n")"
        return 0
    fi
    case $kind in
        START-STOP)
            check "$label: run $n (start and stop): the program's pad writes: the pull-up, at the stop the pull-off, then the pad restored with its pull off; no other pad" \
                rp1_pads_right "$n" || echo "    pad writes of run $n: $(rp1_pad_writes "$n"); expected: $(rp1_pad_expected)"
            check "$label: run $n (start and stop): the kernel's and the program's writes in order: $ORDER_RP1" \
                rp1_order_right "$n" || show_order "$n" ;;
        UPGRADE)
            [ "$net" != yes ] || lead=$PRESSED_LEAD by="unattended-upgrade over HTTP"
            check "$label: run $n ($by${lead:+, pressed meanwhile}): the old process gives GPIO 4 back before the new one takes it: ${lead:+an acknowledgement, }$GIVEN_BACK, then the kernel's edges" \
                given_back "$n" "$lead" || show_order "$n" ;;
        STOP)
            check "$label: run $n (stop after the upgrade): $STOP_ORDER" \
                test "$(rp1_order "$n")" = "$STOP_ORDER" || show_order "$n" ;;
    esac
}
board_log() {
    local label=$1 load layout window net
    cell "$label"
    [ "$net" = yes ] || return 0
    check "$label: its device tree is the other cell's with the second UART added, nothing else changed (the PCIe host, the RP1's window, the virtio-mmio transports)" \
        dt_only_uart_added || diff <(dt_lines "$WORK") <(dt_lines "$WORK/http-dt") | head -n 20 | sed 's/^/    /'
}

arm_main "$@"
