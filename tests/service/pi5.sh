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
# The two modules come up in one of two ways (PI5_SERVICE_LOAD):
#   udev   loaded by udev at its coldplug, by modalias, as Debian's kernel
#          loads pinctrl-rp1 on a Pi 5
#   early  loaded by systemd-modules-load before udev starts, as a kernel
#          with both built in would have them
#
# The board installs the package itself before systemd starts
# (pi5-guest/first-boot), so the boot is the one after an install and a
# reboot; pi5-guest/checks then checks the service systemd started (its
# first start must not have failed), makes a press, stops, restarts and
# upgrades it, and marks runs in QEMU's log of the writes to the RP1's
# window, which this script checks. One PASS/FAIL line per check, per
# boot; per load mode how many boots' first start failed; "N passed, N
# failed".
#
# One more boot, http (modules loaded by udev), takes the package over
# HTTP from nginx on this host (http-serve.sh, guest/http-checks) through
# QEMU's virtio-net on virtio-mmio: unattended-upgrade to V+1 while the
# button is pressed through the driver's interrupt every second, a key
# rotation, refusals. Its device tree is the other boots' with the second
# UART (its control line to the host) added, nothing else changed.
#
# usage: pi5.sh ARM64_DEB
# env:   PI5_SERVICE_CACHE  build chroot, kernel and module, base system
#                           (default ~/.cache/tarn-pi5-service)
#        PI5_SERVICE_WORK   per-boot console.log and gpio-writes.log
#                           (default $PI5_SERVICE_CACHE/run)
#        PI5_SERVICE_LOAD   udev, early, http, both (udev and early) or all
#                           (default all: http, udev and early)
#        ARM_SERVICE_BOOTS  boots per load mode (default 1; http: one)
#        ARM_SERVICE_JOBS   boots at a time (default: a boot per 2 cores, at least 1)
#        ARM_SERVICE_TIMEOUT seconds a boot may take to its verdict (900)
#        ARM_SERVICE_HTTP_TIMEOUT the same for the http boot (2700)
#        BOARDS_CACHE       QEMU 10's chroot, shared with ../boards/run.sh
#        BOARDS_MIRROR      the Debian mirror (default: the host's own)
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU, the kernel or the Debian packages
#        cannot be had (under CI=true that is a failure)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/../harness/steps.sh"
skip() { cannot_run "Pi 5 under systemd" "$@"; }
die() { echo "FAIL: Pi 5 under systemd: $*"; echo "0 passed, 1 failed"; exit 1; }

[ $# = 1 ] || die "usage: pi5.sh ARM64_DEB"
DEB=$(realpath "$1")
[ -f "$DEB" ] || die "no package $1"
case ${PI5_SERVICE_LOAD:-all} in udev | early | http) LOADS=("$PI5_SERVICE_LOAD") ;; both) LOADS=(udev early) ;;
    all) LOADS=(http udev early) ;; *) die "PI5_SERVICE_LOAD is udev, early, http, both or all" ;; esac
BOOTS=${ARM_SERVICE_BOOTS:-1}
[ "$(id -u)" = 0 ] || skip "needs root (mmdebstrap, binfmt_misc, the chroots)"
for tool in apt-get dpkg-deb mmdebstrap dtc cpio unshare aarch64-linux-gnu-gcc qemu-aarch64-static; do
    command -v $tool >/dev/null || skip "$tool not found (scripts/setup test installs what scripts/deps/service.txt lists)"
done
t_all=$SECONDS
source "$HERE/../boards/lib.sh"
source "$HERE/http-serve.sh"
HOST_BEFORE=$(host_state)

# --- QEMU 10: the boards' --------------------------------------------------------------
boards_qemu10
QEMU_ROOT=$ROOT
CACHE=${PI5_SERVICE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-pi5-service}
WORK=${PI5_SERVICE_WORK:-$CACHE/run}
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
MIRROR=$(mirror)
APT_TMP=
trap '[ -z "$APT_TMP" ] || rm -rf "$APT_TMP"; binfmt_off; http_stop' EXIT

# --- the module's build chroot ---------------------------------------------------------
# Debian 13 amd64 with gcc-14 for arm64 (the compiler in the kernel's
# CONFIG_CC_VERSION_TEXT), make, pahole, and kmod for depmod: the kernel's
# kbuild tools are Debian 13 programs too. No apt sources stay in it.
BUILD_ROOT=$CACHE/build-chroot
if [ ! -x "$BUILD_ROOT/usr/bin/aarch64-linux-gnu-gcc-14" ] || [ ! -x "$BUILD_ROOT/usr/sbin/depmod" ]; then
    [ -n "$MIRROR" ] || skip "no Debian mirror in the host's apt sources (set BOARDS_MIRROR)"
    echo "PI5-SERVICE: making the module's build chroot (Debian 13, gcc-14-aarch64-linux-gnu)"
    rm -rf "$BUILD_ROOT"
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
# module and are then removed. $K: vmlinuz, VERSION, lib/modules/V (the two
# modules, depmod'ed), module.sha (of the module's source), net/lib/
# modules/V (the same with the http boot's network drivers, depmod'ed
# apart: only that boot has them) and net/MODULES.
K=$CACHE/kernel
MODULE_SHA=$(cat "$HERE"/pi5-guest/gpiomem0.c "$HERE"/pi5-guest/Kbuild | sha256sum | cut -c1-16)
# virtio-net on virtio-mmio, and what they load first (virtio and
# virtio_ring are built in)
NET_MODULES="virtio_mmio failover net_failover virtio_net"
if [ ! -f "$K/vmlinuz" ] || [ "$(cat "$K/module.sha" 2>/dev/null)" != "$MODULE_SHA" ] ||
    [ "$(cat "$K/net/MODULES" 2>/dev/null)" != "$NET_MODULES" ]; then
    echo "PI5-SERVICE: fetching the Pi 5's kernel, its headers and kbuild tools"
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
    # of the modules, only the RP1 pin controller, and what depmod needs
    dpkg-deb --fsys-tarfile "$APT_TMP"/debs/linux-modules-*.deb | tar -x -C "$x" --wildcards '*/pinctrl-rp1.ko*' ||
        die "no pinctrl-rp1.ko in linux-modules-$v"
    ko=$(find "$x" -name 'pinctrl-rp1.ko*' | head -n 1)
    case $ko in *.xz) xz -dc "$ko" ;; *) cat "$ko" ;; esac >"$K.new/lib/modules/$v/kernel/drivers/pinctrl/pinctrl-rp1.ko"
    mkdir -p "$K.new/net"
    for m in $NET_MODULES; do
        dpkg-deb --fsys-tarfile "$APT_TMP"/debs/linux-modules-*.deb | tar -x -C "$x" --wildcards "*/$m.ko*" ||
            die "no $m.ko in linux-modules-$v"
        ko=$(find "$x" -name "$m.ko*" | head -n 1)
        f=${ko#*/lib/modules/"$v"/} f=${f%.xz}
        mkdir -p "$(dirname "$K.new/net/lib/modules/$v/$f")"
        case $ko in *.xz) xz -dc "$ko" ;; *) cat "$ko" ;; esac >"$K.new/net/lib/modules/$v/$f"
    done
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
    echo "$MODULE_SHA" >"$K.new/module.sha"
    rm -rf "$K" && mv "$K.new" "$K"
fi
read -r KREL _ <"$K/VERSION"

# --- the base system, once -------------------------------------------------------------
# Debian 12 arm64 with systemd, udev, dbus, kmod, adduser and apt; gettys
# and timers masked; no apt sources (the guest has no network). Its ARM
# maintainer scripts run under qemu-user: binfmt entries of this run's
# own (binfmt_on, ../boards/lib.sh) only while mmdebstrap runs.
# shellcheck disable=SC2016,SC2054 # (the hooks' $1 is mmdebstrap's; commas within one argument)
BASE_ARGS=(--variant=apt --architectures=arm64 --include=systemd,systemd-sysv,udev,dbus,kmod,adduser
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*'
    --customize-hook='echo pi5 >"$1/etc/hostname"; : >"$1/etc/machine-id"; rm -f "$1/etc/apt/sources.list"'
    --customize-hook='chroot "$1" systemctl mask --quiet serial-getty@ttyAMA0.service getty@tty1.service systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer dpkg-db-backup.timer unattended-upgrades.service'
    bookworm)
# make_base NAME [PACKAGES]: $CACHE/NAME-HASH.cpio unless it is there, the
# packages (comma-separated) included besides; sets MADE to its path
# without .cpio. With the http boot among the boots the one base has
# unattended-upgrades (and its Python) too, its shutdown unit masked: a
# second base would cost a second mmdebstrap under qemu-user, far more
# than the larger archive costs the other boots.
make_base() {
    local name=$1 args=("${BASE_ARGS[@]}") base t status=0
    [ -z "${2:-}" ] || args[2]+=",$2"
    base=$CACHE/$name-$(printf '%s\n' "${args[@]}" | sha256sum | cut -c1-12)
    if [ ! -f "$base.cpio" ]; then
        [ -n "$MIRROR" ] || skip "no Debian mirror in the host's apt sources (set BOARDS_MIRROR)"
        echo "PI5-SERVICE: making the Debian 12 arm64 base system $name with mmdebstrap (once; ARM programs under qemu-user)"
        t=$SECONDS
        rm -rf "$CACHE/$name"-[0-9a-f]*
        binfmt_on aarch64
        fetch --clean "$base.d" --log "$CACHE/.mmdebstrap-$name.log" mmdebstrap --skip=check/qemu "${args[@]}" "$base.d" \
            "deb $MIRROR bookworm main" </dev/null || status=$?
        binfmt_off
        [ $status = 0 ] || { tail -n 5 "$CACHE/.mmdebstrap-$name.log"; skip "mmdebstrap of the arm64 base system $name failed twice (no network to $MIRROR?)"; }
        # Uncompressed: the kernel unpacks it faster than it could inflate it under TCG.
        (cd "$base.d" && find . | cpio -o -H newc --quiet) >"$base.cpio.tmp"
        rm -rf "$base.d" "$CACHE/.mmdebstrap-$name.log"
        mv "$base.cpio.tmp" "$base.cpio"
        echo "PI5-SERVICE: base system $name made in $((SECONDS - t)) s ($(du -m "$base.cpio" | cut -f1) MB)"
    fi
    MADE=$base
}
if [[ " ${LOADS[*]} " == *" http "* ]]; then make_base base unattended-upgrades; else make_base base; fi
BASE=$MADE
flock -u 9
echo "PI5-SERVICE: kernel $KREL; cache $(du -smc "$BASE.cpio" "$K" "$BUILD_ROOT" | tail -n 1 | cut -f1) MB (base system, kernel, build chroot); prepared in $((SECONDS - t_all)) s"

# --- the repository, and the board's own files ------------------------------------------
rm -rf "$WORK" && mkdir -p "$WORK/repo"
"$HERE/repo-prepare" --signed-only "$WORK/repo" "$DEB" >"$WORK/repo-prepare.log" 2>&1 ||
    { cat "$WORK/repo-prepare.log"; die "publishing the package with scripts/publish-repo failed"; }
aarch64-linux-gnu-gcc -O2 -Wall -Wextra -Werror -static -o "$WORK/poke" "$HERE/pi5-guest/poke.c" ||
    die "building pi5-guest/poke.c"
# QEMU's virt machine as the Pi 5's board: the A76 is the Pi 5's core (the
# A72 has no 16K granule); the NVMe controller's 1 MiB memory buffer (BAR 2)
# holds the RP1's GPIO blocks, no driver binds the controller itself
# shellcheck disable=SC2054 # (commas within one argument)
MACHINE=(-M virt -cpu cortex-a76 -m 1024 -smp 2 -nic none -device nvme,serial=rp1window,cmb_size_mb=1)
rp1_device_tree "$WORK" "${MACHINE[@]}" || die "making the device tree (QEMU's dumpdtb, dtc)"
# The http boot's machine: virtio-net on one of the virt machine's
# virtio-mmio transports (not PCI: the NVMe buffer stays where the tree
# puts the RP1), and a second PL011 for its control line, which adds that
# UART to its own device tree.
# shellcheck disable=SC2054 # (commas within one argument)
HTTP_DEVICES=(-device virtio-net-device,netdev=n0)
if [[ " ${LOADS[*]} " == *" http "* ]]; then
    mkdir -p "$WORK/http-dt"
    rp1_device_tree "$WORK/http-dt" "${MACHINE[@]}" -netdev user,id=n0,restrict=on "${HTTP_DEVICES[@]}" \
        -serial null -serial null || die "making the http boot's device tree (QEMU's dumpdtb, dtc)"
fi
cp "$K/vmlinuz" "$WORK/"
VERSION=$(dpkg-deb -f "$DEB" Version)
PROGRAM_MD5=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/bin/tarn_pivot | md5sum | cut -d' ' -f1)

# boot LABEL LOAD: one board, to its verdict; leaves $WORK/LABEL/console.log,
# gpio-writes.log and took (seconds from QEMU's start to the verdict)
boot() {
    local label=$1 load=$2 out=$WORK/$1 ov=$WORK/$1/overlay base=$BASE modules=$K/lib/modules/$KREL dtb=$WORK/board.dtb
    local qemu_net=() timeout=${ARM_SERVICE_TIMEOUT:-900}
    # (the http boot's directory holds its nginx's files already)
    [ "$label" = http ] || rm -rf "$out"
    mkdir -p "$ov"/{etc/systemd/system/multi-user.target.wants,usr/local/sbin,usr/local/bin,usr/lib/modules,srv}
    cat >"$ov/etc/tarn-pi5-test.env" <<EOT
LABEL=$label
LOAD=$load
VERSION=$VERSION
NEW_VERSION=$VERSION+1
PROGRAM_MD5=$PROGRAM_MD5
WIN=$RP1_WINDOW
HOST_TIME=$(date +%s)
EOT
    if [ "$label" = http ]; then
        # its network drivers, the restricted user network to nginx, and
        # its control line to the host (http-serve.sh) on the second UART
        modules=$K/net/lib/modules/$KREL dtb=$WORK/http-dt/board.dtb
        timeout=${ARM_SERVICE_HTTP_TIMEOUT:-2700}
        install -m 644 "$HERE/guest/helpers" "$HERE/guest/http-checks" "$ov/usr/local/sbin/"
        install -D -m 644 "$HERE/guest/10-http-repo.network" "$ov/etc/systemd/network/10-http-repo.network"
        qemu_net=(-netdev "$HTTP_NETDEV" "${HTTP_DEVICES[@]}" -serial file:/mnt/run/http/control)
    fi
    cp -R "$modules" "$ov/usr/lib/modules/"
    cp -R "$WORK/repo/srv/tarn-pivot-repos" "$ov/srv/"
    install -m 755 "$HERE/pi5-guest/first-boot" "$ov/usr/local/sbin/first-boot"
    install -m 755 "$HERE/pi5-guest/checks" "$ov/usr/local/sbin/pi5-checks"
    install -m 755 "$WORK/poke" "$ov/usr/local/bin/poke"
    install -m 644 "$HERE/pi5-guest/pi5-checks.service" "$ov/etc/systemd/system/"
    ln -s ../pi5-checks.service "$ov/etc/systemd/system/multi-user.target.wants/pi5-checks.service"
    if [ "$load" = early ]; then # by systemd-modules-load, before udev's coldplug, as if built in
        mkdir -p "$ov/etc/modules-load.d" && printf 'pinctrl_rp1\ngpiomem0\n' >"$ov/etc/modules-load.d/pi5-gpio.conf"
    fi
    # a second archive over the base one: the kernel unpacks both in turn
    (cd "$ov" && find . -mindepth 1 | cpio -o -H newc -R 0:0 --quiet) >"$out/overlay.cpio"
    rm -rf "$ov"
    cat "$base.cpio" "$out/overlay.cpio" >"$out/initrd.cpio" && rm -f "$out/overlay.cpio"
    ln -f "$WORK/vmlinuz" "$out/vmlinuz" && ln -f "$dtb" "$out/board.dtb"
    # The 16K-page kernel's soft-lockup and RCU stall reports measure the
    # host (a vCPU thread not run for 20 s), not the guest: off, as on the
    # boards' Pi 5.
    local t0=$SECONDS deadline=$((SECONDS + timeout)) pid
    (ROOT=$QEMU_ROOT in_qemu10 "$out" qemu-system-aarch64 "${MACHINE[@]}" -kernel /mnt/run/vmlinuz -dtb /mnt/run/board.dtb \
        -initrd /mnt/run/initrd.cpio -serial file:/mnt/run/console.log "${qemu_net[@]}" -display none -monitor none -no-reboot \
        -append "console=ttyAMA0 rdinit=/usr/local/sbin/first-boot quiet systemd.show_status=0 nosoftlockup rcupdate.rcu_cpu_stall_suppress=1" \
        -trace "memory_region_ops_write,file=/mnt/run/mmio.log") </dev/null >"$out/qemu.log" 2>&1 &
    pid=$!
    until grep -aq -e 'PI5-SERVICE-RESULT:' -e 'end Kernel panic' "$out/console.log" 2>/dev/null; do
        kill -0 $pid 2>/dev/null || break
        [ $SECONDS -lt $deadline ] || break
        sleep 0.5
    done
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    echo "$((SECONDS - t0))" >"$out/took"
    gpio_writes "$out/mmio.log" rp1 >"$out/gpio-writes.log" || true
    rm -f "$out/mmio.log" "$out/initrd.cpio" "$out/vmlinuz" "$out/board.dtb"
}

# --- the checks -------------------------------------------------------------------------
passed=0 failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; return 1; fi; }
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
# The http boot's presses are the test's writes to GPIO 4's input bits
# (SYS_RIO0's NOSYNC_IN and SYNC_IN) and bank 0's PCIE_INTS, which neither
# the program nor the kernel writes: left out of its runs' order.
PRESS_WRITES="0x10008 0x1000c 0x00124"
# The kernel acknowledges the first press by the IRQ-reset bit written to
# CTRL's SET alias, which then holds it, so it skips every later
# acknowledgement and the release's own write there: in the run of the
# presses that write (a kernel:release) may come before the old process's
# pull-off.
PRESSED_LEAD="(kernel:release )?"
# The http boot's device tree against the others': the same but for the
# second UART's node and its alias (the per-dump random seeds aside), so
# the PCIe host with the NVMe buffer, the RP1's node and the virtio-mmio
# transports are where they are for the other boots.
dt_lines() { grep -vE '^\s*(rng-seed|kaslr-seed) = ' "$1/board.dts"; }
dt_only_uart_added() {
    local d
    d=$(diff <(dt_lines "$WORK") <(dt_lines "$WORK/http-dt") | grep -E '^[<>]')
    grep -q 'virtio_mmio@' "$WORK/http-dt/board.dts" && grep -q 'pinctrl@8000000000' "$WORK/http-dt/board.dts" &&
        ! grep -q '^<' <<<"$d" && grep -qP '^>\s*serial1 = "/pl011@9040000";$' <<<"$d" &&
        grep -qP '^>\s*pl011@9040000 \{$' <<<"$d" &&
        ! grep -vqP '^>\s*(serial1 = "/pl011@9040000";|pl011@9040000 \{|(clock-names|clocks|interrupts|reg|compatible) = .*;|\};|)$' <<<"$d"
}

# judge LABEL: the guest's lines, then the write log
judge() {
    local label=$1 n kind
    out=$WORK/$1 LOG=$WORK/$1/gpio-writes.log
    if ! grep -aq 'PI5-SERVICE-RESULT:' "$out/console.log" 2>/dev/null; then
        fail "$label: the board gave no verdict in $(cat "$out/took") s (console in $out/console.log)"
        tail -n 15 "$out/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/    /'
        return
    fi
    guest_verdicts "$label" PI5-SERVICE-BEGIN PI5-SERVICE-RESULT "$out/console.log"
    local by="apt-get upgrade"
    if [ "$label" = http ]; then
        by="unattended-upgrade over HTTP"
        awk -v skip=" $PRESS_WRITES " 'index(skip, " " $1 " ") == 0' "$LOG" >"$out/gpio-writes.no-press.log"
        LOG=$out/gpio-writes.no-press.log
        check "$label: its device tree is the other boots' with the second UART added, nothing else changed (the PCIe host, the RP1's window, the virtio-mmio transports)" \
            dt_only_uart_added || diff <(dt_lines "$WORK") <(dt_lines "$WORK/http-dt") | head -n 20 | sed 's/^/    /'
    fi
    while read -r _ n kind; do
        case $kind in
            START-STOP)
                check "$label: run $n (start and stop): the program's pad writes: the pull-up, at the stop the pull-off, then the pad restored with its pull off; no other pad" \
                    rp1_pads_right "$n" || echo "    pad writes of run $n: $(rp1_pad_writes "$n"); expected: $(rp1_pad_expected)"
                check "$label: run $n (start and stop): the kernel's and the program's writes in order: $ORDER_RP1" \
                    rp1_order_right "$n" || show_order "$n" ;;
            UPGRADE)
                local lead=
                [ "$label:$n" != http:1 ] || lead=$PRESSED_LEAD
                check "$label: run $n ($by${lead:+, pressed meanwhile}): the old process gives GPIO 4 back before the new one takes it: ${lead:+an acknowledgement, }$GIVEN_BACK, then the kernel's edges" \
                    given_back "$n" "$lead" || show_order "$n" ;;
            STOP)
                check "$label: run $n (stop after the upgrade): $STOP_ORDER" \
                    test "$(rp1_order "$n")" = "$STOP_ORDER" || show_order "$n" ;;
        esac
    done < <(console_lines "$out/console.log" | grep -a '^RUN [0-9]* [A-Z-]*$')
    echo "    $label: $(cat "$out/took") s from QEMU's start to the verdict; console in $out/console.log, writes in $LOG"
}

# The boots: ARM_SERVICE_BOOTS per load mode, ARM_SERVICE_JOBS at a time
# (default a boot per two cores: each guest has two vCPUs).
JOBS=${ARM_SERVICE_JOBS:-$(($(nproc) / 2))}
[ "$JOBS" -ge 1 ] || JOBS=1
# Only the boots are waited for: nginx and its watcher run on meanwhile.
LABELS=() BOOT_PIDS=()
running() { local p n=0; for p in "${BOOT_PIDS[@]}"; do ! kill -0 "$p" 2>/dev/null || n=$((n + 1)); done; echo $n; }
for load in "${LOADS[@]}"; do
    if [ "$load" = http ]; then # once, first (the longest), with nginx over http-prepare's snapshots
        LABELS+=(http)
        http_start "$WORK/http" "$DEB"
        boot http udev &
        BOOT_PIDS+=($!)
        continue
    fi
    for i in $(seq 1 "$BOOTS"); do
        if [ "$BOOTS" = 1 ]; then label=$load; else label=$load-$i; fi
        LABELS+=("$label")
        while [ "$(running)" -ge "$JOBS" ]; do wait -n "${BOOT_PIDS[@]}" || sleep 1; done
        boot "$label" "$load" &
        BOOT_PIDS+=($!)
    done
done
wait "${BOOT_PIDS[@]}" || true
http_stop
echo "PI5-SERVICE: ${#LABELS[@]} boot(s), $JOBS at a time, in $((SECONDS - t_all)) s since the start"
declare -A first_failed
for label in "${LABELS[@]}"; do
    judge "$label"
    [ "$label" != http ] || continue
    load=${label%%-*}
    # grep reads it all (no -q): one that quits at the match would end the
    # reader with SIGPIPE, which pipefail counts as a failed start
    console_lines "$WORK/$label/console.log" | grep -ax 'FIRST-START: ok' >/dev/null ||
        first_failed[$load]="${first_failed[$load]:-} $label"
done
for load in "${LOADS[@]}"; do
    [ "$load" != http ] || continue
    read -ra bad <<<"${first_failed[$load]:-}"
    echo "    modules loaded by $load: ${#bad[@]} of $BOOTS boot(s) failed their first start${bad[*]:+ (${bad[*]})}"
done

HOST_AFTER=$(host_state)
echo "    host before: $HOST_BEFORE" | tr '\n' ' '; echo
check "the host's binfmt_misc entries, dpkg architectures and apt sources are as before the run" \
    test "$HOST_AFTER" = "$HOST_BEFORE" || echo "    host after:  $HOST_AFTER" | tr '\n' ' '
echo "    Pi 5 under systemd: $((SECONDS - t_all)) s"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
