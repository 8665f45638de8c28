#!/bin/bash
# The ARM packages as a Pi operator runs them: each installed on an emulated
# Raspberry Pi 3 B (QEMU 10's raspi3b, the boards' QEMU) running Debian 12
# or 13 arm64 (ARM_SERVICE_SUITE) with systemd as PID 1, on Debian 12's own
# kernel, device tree and pinctrl-bcm2835 (both bases boot on it, so one
# kernel and one gpiomem module serve both), from the signed apt repository scripts/publish-repo
# makes, and started at boot by its own unit (user, sandbox, device policy,
# system call filter):
#
#   arm64   tarn-pivot           the debian suite's arm64 build
#   armhf   tarn-pivot:armhf     the debian suite's armhf (ARMv7) build,
#                                armhf a foreign architecture, as on a
#                                64-bit Raspberry Pi OS
#   armv6   tarn-pivot:armhf     the raspios suite's armhf (ARMv6) build
#   no-window  the arm64 package on a board without /dev/gpiomem
#   http       the arm64 package, then over HTTP from nginx on this host
#              (http-serve.sh, guest/http-checks) through QEMU's usb-net:
#              unattended-upgrade, a key rotation, refusals
#
# Debian's kernels have no /dev/gpiomem. Its stand-in: arm-guest/gpiomem.c,
# a misc device named gpiomem over the GPIO block, built here out of tree
# against Debian's linux-headers and bound to a node added to the device
# tree; udev loads it by the node's modalias, and the package's own rule
# gives the node its group.
#
# The board installs the package itself on its first boot (arm-guest/
# first-boot), before systemd starts; arm-guest/checks then checks the
# service systemd started, stops, restarts and upgrades it, and marks runs
# in QEMU's log of the writes to the GPIO block, which this script checks.
# One PASS/FAIL line per check, "N passed, N failed".
#
# The base system is made once by mmdebstrap, whose ARM maintainer scripts
# run under qemu-user: binfmt_misc entries exist only while it runs. The
# host's binfmt entries, dpkg architectures and apt sources are compared
# before and after every run.
#
# usage: arm.sh ARM64_DEB ARMHF_DEB ARMV6_DEB   ("-" leaves one out; the
#        no-window and http runs come with the arm64 package)
# env:   ARM_SERVICE_CACHE  kernel, module, base system
#                           (default ~/.cache/tarn-arm-service)
#        ARM_SERVICE_WORK   per-run console.log and gpio-writes.log
#                           (default $ARM_SERVICE_CACHE/run)
#        BOARDS_CACHE       QEMU 10's chroot, shared with ../boards/run.sh
#        BOARDS_MIRROR      the Debian mirror (default: the host's own)
#        ARM_SERVICE_SUITE  the Debian release of the board's base system:
#                           bookworm (systemd 252, the default) or trixie
#                           (systemd 257); the packages are the same
#                           Debian 12 builds either way
#        ARM_SERVICE_TIMEOUT seconds a boot may take to its verdict (900)
#        ARM_SERVICE_HTTP_TIMEOUT the same for the http board (2700)
#        ARM_SERVICE_LABELS only the boots named (e.g. "arm64 http")
#        ARM_SERVICE_BOOTS  N: instead of the checks above, each package's
#                           board booted N times to the at-boot checks
#                           alone, one line per package: how many boots
#                           failed the service's first start (a measure for
#                           demonstrations, not for every CI run)
#        ARM_SERVICE_JOBS   boots at once for ARM_SERVICE_BOOTS (nproc / 4)
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU, the kernel or the Debian packages
#        cannot be had
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/../harness/steps.sh"
skip() { cannot_run "ARM packages under systemd" "$@"; }
die() { echo "FAIL: ARM packages under systemd: $*"; echo "0 passed, 1 failed"; exit 1; }

[ $# = 3 ] || die "usage: arm.sh ARM64_DEB ARMHF_DEB ARMV6_DEB"
DEBS=("$@")
for deb in "${DEBS[@]}"; do [ "$deb" = - ] || [ -f "$deb" ] || die "no package $deb"; done
[ "$(id -u)" = 0 ] || skip "needs root (mmdebstrap, binfmt_misc, QEMU's chroot)"
for tool in apt-get dpkg-deb mmdebstrap fdtput cpio unshare aarch64-linux-gnu-gcc qemu-aarch64-static qemu-arm-static make; do
    command -v $tool >/dev/null || skip "$tool not found (scripts/setup test installs what scripts/deps/service.txt lists)"
done
t_all=$SECONDS


SUITE=${ARM_SERVICE_SUITE:-bookworm}
case $SUITE in
    bookworm) SYSTEMD_MAJOR=252 ;;
    trixie) SYSTEMD_MAJOR=257 ;;
    *) die "ARM_SERVICE_SUITE: $SUITE is neither bookworm nor trixie" ;;
esac
CACHE=${ARM_SERVICE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-arm-service}
WORK=${ARM_SERVICE_WORK:-$CACHE/run-$SUITE}
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
source "$HERE/../boards/lib.sh"
source "$HERE/http-serve.sh"
# What a run must leave as it found (host_state, ../boards/lib.sh).
HOST_BEFORE=$(host_state)

# --- QEMU 10: the boards' --------------------------------------------------------------
boards_qemu10
MIRROR=$(mirror)

# --- the kernel and the gpiomem module ---------------------------------------------------
# Fetched once through an apt state of its own (lists, status, archives in a
# temporary directory): Debian 12's arm64 kernel image, its headers and
# kbuild tools. The headers stay in the cache (83 MB), so a change to
# arm-guest/gpiomem.c only rebuilds the module: out of tree, with the
# host's aarch64-linux-gnu-gcc (the compiler Debian's kernel was built
# with), the headers bound over /usr/src in a mount namespace of its own.
K=$CACHE/kernel
APT_TMP=
trap '[ -z "$APT_TMP" ] || rm -rf "$APT_TMP"' EXIT
# The http board's network: the SoC's DWC2 USB host, its PHY, and the
# driver of QEMU's usb-net (CDC Ethernet), with what they load first.
NET_MODULES="usb-common usbcore roles udc-core dwc2 phy-generic mii usbnet cdc_ether"
if [ ! -f "$K/VERSION" ] || [ ! -d "$K/kbuild" ] || [ "$(cat "$K/net/MODULES" 2>/dev/null)" != "$NET_MODULES" ]; then
    echo "ARM-SERVICE: fetching Debian 12's arm64 kernel and its headers"
    # amd64 first: the kbuild tools run on this machine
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
    rm -rf "$K/src" "$K"/gpiomem-*.ko && mkdir "$K/src"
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

# --- the base system, once ------------------------------------------------------------
# Debian $SUITE arm64 with armhf as a foreign architecture (and its C library),
# systemd, udev, kmod and adduser. No gpio group: plain Debian has none,
# and the package's postinst makes it. The guest has no network to
# Debian: no apt sources. The kernel's modules come with each boot's own
# archive. With the http board among the boots the base has
# unattended-upgrades (and its Python) too, for every boot: a base of its
# own would cost a second mmdebstrap under qemu-user (7 minutes on two
# busy cores), far more than the larger archive costs the other boots.
# Its shutdown unit is masked, so no boot does more work for it.
# shellcheck disable=SC2054 # (commas within one argument)
BASE_ARGS=(--variant=apt --architectures=arm64,armhf
    --include=systemd,systemd-sysv,udev,dbus,kmod,adduser,libc6:armhf
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' "$SUITE")
BASE_HOOKS=(
    --customize-hook='echo tarnpi >"$1/etc/hostname"; : >"$1/etc/machine-id"; rm -f "$1/etc/apt/sources.list"'
    --customize-hook='chroot "$1" systemctl mask --quiet serial-getty@ttyAMA0.service getty@tty1.service systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer dpkg-db-backup.timer unattended-upgrades.service')
trap 'binfmt_off; http_stop; [ -z "$APT_TMP" ] || rm -rf "$APT_TMP"' EXIT
# make_base NAME [PACKAGES]: makes $CACHE/NAME-$SUITE-HASH.cpio unless it
# is there, the packages (comma-separated) included besides; sets MADE to
# its path without .cpio
make_base() {
    local name=$1 args=("${BASE_ARGS[@]}") base t status=0
    [ -z "${2:-}" ] || args[2]+=",$2"
    base=$CACHE/$name-$SUITE-$(printf '%s\n' "${args[@]}" "${BASE_HOOKS[@]}" | sha256sum | cut -c1-12)
    if [ ! -f "$base.cpio" ]; then
        [ -n "$MIRROR" ] || skip "no Debian mirror in the host's apt sources (set BOARDS_MIRROR)"
        echo "ARM-SERVICE: making the Debian $SUITE arm64 base system $name with mmdebstrap (once; ARM programs under qemu-user)"
        t=$SECONDS
        rm -rf "$CACHE/$name-$SUITE"-* && mkdir -p "$base.tmp"
        # binfmt_misc entries for the ARM programs of mmdebstrap's maintainer
        # scripts, only while it runs (binfmt_on, ../boards/lib.sh); removed,
        # and binfmt_misc unmounted if mounted here, whatever happens (the
        # exit trap).
        binfmt_on aarch64 arm
        fetch --log "$base.tmp/mmdebstrap.log" mmdebstrap --format=tar --skip=check/qemu "${args[@]}" \
            "${BASE_HOOKS[@]}" "$base.tmp/base.tar" "deb $MIRROR $SUITE main" </dev/null || status=$?
        binfmt_off
        if [ $status != 0 ]; then
            tail -n 5 "$base.tmp/mmdebstrap.log"
            rm -rf "$base.tmp"
            skip "mmdebstrap of the arm64 base system $name failed twice (no network to $MIRROR?)"
        fi
        mkdir "$base.tmp/root"
        tar -C "$base.tmp/root" --numeric-owner -xpf "$base.tmp/base.tar"
        # Uncompressed: the kernel unpacks it faster than it could inflate it under TCG.
        (cd "$base.tmp/root" && find . | cpio -o -H newc --quiet) >"$base.cpio.tmp"
        rm -rf "$base.tmp"
        mv "$base.cpio.tmp" "$base.cpio"
        echo "ARM-SERVICE: base system $name made in $((SECONDS - t)) s ($(du -m "$base.cpio" | cut -f1) MB)"
    fi
    MADE=$base
}
if [ "${DEBS[0]}" != - ]; then make_base base unattended-upgrades; else make_base base; fi
BASE=$MADE
flock -u 9
echo "ARM-SERVICE: cache $(du -smc "$BASE.cpio" "$K" | tail -n 1 | cut -f1) MB (base system and kernel); prepared in $((SECONDS - t_all)) s"

# --- the repository, and the board's own files ------------------------------------------
rm -rf "$WORK" && mkdir -p "$WORK/repo"
given=()
for deb in "${DEBS[@]}"; do [ "$deb" = - ] || given+=("$deb"); done
"$HERE/repo-prepare" --signed-only "$WORK/repo" "${given[@]}" >"$WORK/repo-prepare.log" 2>&1 ||
    { cat "$WORK/repo-prepare.log"; die "publishing the packages with scripts/publish-repo failed"; }
aarch64-linux-gnu-gcc -O2 -Wall -Wextra -Werror -static -o "$WORK/gpioword" "$HERE/arm-guest/gpioword.c" ||
    die "building arm-guest/gpioword.c"
# Debian's Pi 3 B tree as it is (the no-window board's), and with a node
# over the GPIO block (bus address 0x7e200000 = CPU 0x3f200000, one page)
# that arm-guest/gpiomem.c binds to.
cp "$K/bcm2837-rpi-3-b.dtb" "$WORK/board-no-window.dtb"
cp "$K/bcm2837-rpi-3-b.dtb" "$WORK/board.dtb"
fdtput -c "$WORK/board.dtb" /soc/gpiomem@7e200000
fdtput -t s "$WORK/board.dtb" /soc/gpiomem@7e200000 compatible tarn-test,gpiomem
fdtput -t x "$WORK/board.dtb" /soc/gpiomem@7e200000 reg 7e200000 1000
cp "$K/vmlinuz" "$WORK/"

# --- the checks -------------------------------------------------------------------------
passed=0 failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; return 1; fi; }
show_writes() { run_writes "$1" | sed 's/^/    write: /'; }

# boot LABEL DEB PACKAGE SUITE COMPONENT WINDOW: one board, to its verdict;
# leaves $WORK/LABEL/console.log and gpio-writes.log
boot() {
    local label=$1 deb=$2 package=$3 suite=$4 component=$5 window=$6
    local out=$WORK/$label version
    mkdir -p "$out/overlay"/{etc/systemd/system/multi-user.target.wants,usr/local/sbin,usr/local/bin,usr/lib,srv}
    version=$(dpkg-deb -f "$deb" Version)
    cat >"$out/overlay/etc/tarn-arm-test.env" <<EOF
LABEL=$label
PACKAGE=$package
SUITE=$suite
COMPONENT=$component
VERSION=$version
NEW_VERSION=$version+1
PROGRAM_MD5=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/tarn_pivot | md5sum | cut -d' ' -f1)
WINDOW=$window
SYSTEMD_MAJOR=$SYSTEMD_MAJOR
HOST_TIME=$(date +%s)
CHECKS=$CHECKS
EOF
    cp -R "$WORK/repo/srv/tarn-pivot-repos" "$out/overlay/srv/"
    install -m 755 "$HERE/arm-guest/first-boot" "$out/overlay/usr/local/sbin/first-boot"
    install -m 755 "$HERE/arm-guest/checks" "$out/overlay/usr/local/sbin/arm-checks"
    install -m 755 "$WORK/gpioword" "$out/overlay/usr/local/bin/gpioword"
    install -m 644 "$HERE/guest/helpers" "$out/overlay/usr/local/sbin/"
    # usr/lib/modules, not lib/modules: the kernel would replace the base's
    # /lib link to usr/lib with a directory. first-boot runs depmod.
    mkdir -p "$out/overlay/usr/lib/modules/$KREL/updates"
    cp "$K/modules/$KREL"/* "$out/overlay/usr/lib/modules/$KREL/"
    cp "$MODULE" "$out/overlay/usr/lib/modules/$KREL/updates/gpiomem.ko"
    local base=$BASE qemu_net=()
    if [ "$label" = http ]; then
        # its network: QEMU's usb-net on the SoC's USB host, the kernel's
        # drivers for both, the restricted user network to nginx; its
        # control line to the host (http-serve.sh) the second UART, the
        # mini UART (ttyS1)
        cp -R "$K/net/kernel" "$out/overlay/usr/lib/modules/$KREL/"
        install -m 644 "$HERE/guest/http-checks" "$out/overlay/usr/local/sbin/"
        install -D -m 644 "$HERE/guest/10-http-repo.network" "$out/overlay/etc/systemd/network/10-http-repo.network"
        # shellcheck disable=SC2054 # (commas within one argument)
        qemu_net=(-netdev "$HTTP_NETDEV" -device usb-net,netdev=n0 -serial file:/mnt/run/http/control)
    fi
    install -m 644 "$HERE/arm-guest/arm-checks.service" "$out/overlay/etc/systemd/system/"
    ln -s ../arm-checks.service "$out/overlay/etc/systemd/system/multi-user.target.wants/arm-checks.service"
    # a second archive over the base one: the kernel unpacks both in turn
    (cd "$out/overlay" && find . -mindepth 1 | cpio -o -H newc -R 0:0 --quiet) >"$out/overlay.cpio"
    rm -rf "$out/overlay"
    cat "$base.cpio" "$out/overlay.cpio" >"$out/initrd.cpio"
    ln -f "$WORK/vmlinuz" "$out/vmlinuz"
    if [ "$window" = no ]; then ln -f "$WORK/board-no-window.dtb" "$out/board.dtb"; else ln -f "$WORK/board.dtb" "$out/board.dtb"; fi
    local append="console=ttyAMA0 earlycon=pl011,0x3f201000 rdinit=/usr/local/sbin/first-boot quiet systemd.show_status=0"
    local t0=$SECONDS deadline=$((SECONDS + ${ARM_SERVICE_TIMEOUT:-900})) pid
    [ "$label" != http ] || deadline=$((SECONDS + ${ARM_SERVICE_HTTP_TIMEOUT:-2700}))
    local trace=(-trace "memory_region_ops_write,file=/mnt/run/mmio.log")
    [ "$CHECKS" = all ] || trace=()
    in_qemu10 "$out" qemu-system-aarch64 -M raspi3b -kernel /mnt/run/vmlinuz -dtb /mnt/run/board.dtb \
        -initrd /mnt/run/initrd.cpio -append "$append" -serial file:/mnt/run/console.log "${qemu_net[@]}" \
        -display none -monitor none -no-reboot "${trace[@]}" </dev/null >"$out/qemu.log" 2>&1 &
    pid=$!
    # the raspi machines never power off: QEMU is ended at the verdict
    until grep -aq -e 'ARM-SERVICE-RESULT:' -e 'end Kernel panic' "$out/console.log" 2>/dev/null; do
        kill -0 $pid 2>/dev/null || break
        [ $SECONDS -lt $deadline ] || break
        sleep 0.5
    done
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    echo "$((SECONDS - t0))" >"$out/took"
    [ "$CHECKS" != all ] || gpio_writes "$out/mmio.log" >"$out/gpio-writes.log" || true
    rm -f "$out/mmio.log" "$out/initrd.cpio" "$out/overlay.cpio" "$out/vmlinuz" "$out/board.dtb"
}

# judge LABEL WINDOW: the guest's lines, then the write log
judge() {
    local label=$1 window=$2 out=$WORK/$1 n kind
    LOG=$out/gpio-writes.log
    if ! grep -aq 'ARM-SERVICE-RESULT:' "$out/console.log" 2>/dev/null; then
        fail "$label: the board gave no verdict in $(cat "$out/took") s (console in $out/console.log)"
        tail -n 15 "$out/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/    /'
        return
    fi
    guest_verdicts "$label" ARM-SERVICE-BEGIN ARM-SERVICE-RESULT "$out/console.log"
    if [ "$window" = no ]; then
        # the pull of GPIO 4 (GPPUDCLK0 bit 4) is written by the program only
        no_pull_of_gpio4() {
            local off val
            while read -r off val; do [ "$off" != 0x98 ] || [ $((val & 0x10)) = 0 ] || return 1; done <"$LOG"
        }
        check "$label: the program never reached the registers: no write to GPIO 4's pull all boot" no_pull_of_gpio4 ||
            awk '$1 == "0x94" || $1 == "0x98"' "$LOG" | sed 's/^/    write: /'
    else
        while read -r _ n kind; do
            case $kind in
                START-STOP)
                    check "$label: run $n (start and stop): the pull-up, then at the stop the pull-off, each in its four writes (GPPUD, GPPUDCLK0)" \
                        test "$(pull_writes "$n")" = "$PULL_UP $PULL_OFF" || echo "    pull writes: $(pull_writes "$n")"
                    check "$label: run $n (start and stop): the kernel's and the program's writes in order: $ORDER" \
                        order_right "$n" || { echo "    order: $(write_order "$n")"; show_writes "$n"; } ;;
                UPGRADE)
                    local given_back="pull edges-off GPFSEL0:ALT0 GPFSEL0:input pull edges-on" by="apt-get upgrade"
                    [ "$label" != http ] || by="unattended-upgrade over HTTP"
                    check "$label: run $n ($by): the old process gives GPIO 4 back (pull-off, release, ALT0) before the new one takes it: $given_back" \
                        test "$(write_order "$n")" = "$given_back" || { echo "    order: $(write_order "$n")"; show_writes "$n"; } ;;
                STOP)
                    check "$label: run $n (stop after the upgrade): pull-off, the kernel's release, GPFSEL0 back to ALT0 last" \
                        test "$(write_order "$n")" = "pull edges-off GPFSEL0:ALT0" || { echo "    order: $(write_order "$n")"; show_writes "$n"; } ;;
            esac
        done < <(tr -d '\r' <"$out/console.log" | grep -a '^RUN [0-9]* [A-Z-]*$')
    fi
    echo "    $label: $(cat "$out/took") s from QEMU's start to the verdict; console in $out/console.log, writes in $LOG"
}

#       label      deb          package           suite    component window
RUNS=()
[ "${DEBS[0]}" = - ] || RUNS+=("arm64 ${DEBS[0]} tarn-pivot debian main yes")
[ "${DEBS[1]}" = - ] || RUNS+=("armhf ${DEBS[1]} tarn-pivot:armhf debian main yes")
[ "${DEBS[2]}" = - ] || RUNS+=("armv6 ${DEBS[2]} tarn-pivot:armhf raspios rpi yes")
[ "${DEBS[0]}" = - ] || RUNS+=("no-window ${DEBS[0]} tarn-pivot debian main no")
[ "${DEBS[0]}" = - ] || RUNS+=("http ${DEBS[0]} tarn-pivot debian main yes")
if [ -n "${ARM_SERVICE_LABELS:-}" ]; then
    # only the boots named (a developer's shortcut)
    mapfile -t RUNS < <(printf '%s\n' "${RUNS[@]}" | grep -E "^($(echo "$ARM_SERVICE_LABELS" | tr ' ,' '||')) ")
    [ ${#RUNS[@]} -gt 0 ] || die "ARM_SERVICE_LABELS: no boot of these packages is named $ARM_SERVICE_LABELS"
fi
CHECKS=all
if [ -n "${ARM_SERVICE_BOOTS:-}" ]; then
    # Many boots of each package to the at-boot checks alone, as many at
    # once as the cores allow (QEMU's raspi3b runs its four CPUs on four
    # threads): how often the service's first start fails at boot.
    CHECKS=boot
    jobs=${ARM_SERVICE_JOBS:-$(($(nproc) / 4))}
    [ "$jobs" -ge 1 ] || jobs=1
    echo "ARM-SERVICE: $ARM_SERVICE_BOOTS boots of each package, $jobs at a time; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for run in "${RUNS[@]}"; do
        read -r label deb package suite component window <<<"$run"
        [ "$window" = yes ] && [ "$label" != http ] || continue
        for i in $(seq "$ARM_SERVICE_BOOTS"); do
            while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
            boot "$label.$i" "$deb" "$package" "$suite" "$component" "$window" >/dev/null 2>&1 &
        done
    done
    wait
    echo "ARM-SERVICE: boots done; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for run in "${RUNS[@]}"; do
        read -r label _ _ _ _ window <<<"$run"
        [ "$window" = yes ] && [ "$label" != http ] || continue
        n=0 bad=0 restarts=() lost=0
        for i in $(seq "$ARM_SERVICE_BOOTS"); do
            line=$(tr -d '\r' <"$WORK/$label.$i/console.log" 2>/dev/null | grep -a '^ARM-SERVICE-BOOT: ' | head -n 1) || true
            if [ -z "$line" ]; then lost=$((lost + 1)); continue; fi
            echo "    $label.$i: ${line#ARM-SERVICE-BOOT: } ($(cat "$WORK/$label.$i/took") s)"
            n=$((n + 1))
            [[ $line == *" failed-starts=0 nrestarts=0 "* ]] || bad=$((bad + 1))
            r=${line#* nrestarts=} && restarts+=("${r%% *}")
        done
        tally=$(printf '%s\n' "${restarts[@]}" | sort -n | uniq -c | awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }')
        check "$label: $n boots: $bad failed their first start at boot (NRestarts: $tally)$([ $lost = 0 ] || echo ", $lost without a verdict")" \
            test "$bad:$lost" = 0:0 || true
    done
else
    for run in "${RUNS[@]}"; do
        read -r label deb package suite component window <<<"$run"
        # nginx for the http board, over the snapshots of http-prepare
        [ "$label" != http ] || http_start "$WORK/http" "$deb"
        boot "$label" "$deb" "$package" "$suite" "$component" "$window"
        [ "$label" != http ] || http_stop
        judge "$label" "$window"
    done
fi

HOST_AFTER=$(host_state)
echo "    host before: $HOST_BEFORE" | tr '\n' ' '; echo
check "the host's binfmt_misc entries, dpkg architectures and apt sources are as before the run" \
    test "$HOST_AFTER" = "$HOST_BEFORE" || echo "    host after:  $HOST_AFTER" | tr '\n' ' '
echo "    ARM packages under systemd on $SUITE: $((SECONDS - t_all)) s"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
