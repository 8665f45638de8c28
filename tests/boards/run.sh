#!/bin/bash
# Emulated Raspberry Pi boards: QEMU 10's raspi0, raspi2b, raspi3b and raspi4b
# machines boot Debian's own kernels and device trees (Debian 12's or 13's:
# a cell per release), so the kernel's real
# pinctrl-bcm2835 driver runs over QEMU's model of the BCM2835 (or BCM2711)
# GPIO block, and each board runs the program taken out of a Debian package:
#
#   Pi Zero (BCM2835, ARM1176)    the static ARMv6 package
#   Pi 2 B  (BCM2836, Cortex-A7)  the armhf package
#   Pi 3 B  (BCM2837, Cortex-A53) the arm64 package
#   Pi 4 B  (BCM2711, Cortex-A72) the arm64 package, and the armhf package
#                                 (32-bit programs on the 64-bit kernel)
#   Pi 5    (BCM2712 + RP1,       the arm64 package
#            Cortex-A76)
#
# No emulator of the Pi 5 exists: its board is QEMU's virt machine running
# Debian's 16K-page arm64 kernel (trixie-backports), whose unchanged
# pinctrl-rp1 module is bound to a device-tree node with the RP1's GPIO
# register blocks in the controller-memory buffer of an emulated NVMe
# device, which is plain memory that QEMU traces; /dev/gpiomem0 is the same
# window. The guest makes presses through the driver's own interrupt path.
#
# QEMU records every MMIO write to the GPIO block, the program's and the
# kernel's, in order. The guest (./init) runs the program several times and
# checks what it can see itself; this script then checks the write log run
# by run, and prints one PASS/FAIL line per check.
#
# QEMU 10 comes from a Debian 13 chroot made by mmdebstrap, and the boards'
# kernels and busybox are fetched through a throw-away apt state: the host's
# dpkg architectures and apt lists are left as they are.
#
# A cell is one board on one release's kernel: BOARD/SUITE (zero, pi2, pi3,
# pi4, pi4-armhf on bookworm or trixie), and the Pi 5 once, on its own
# kernel. CTest runs each as a test of its own (tests/boards/CMakeLists.txt:
# boards.SUITE.BOARD, boards.pi5, after boards.prepare), side by side as the
# cores allow.
#
# usage: run.sh [--prepare | --cell SUITE BOARD] ZERO PI2 PI3 PI4_ARM64 PI4_ARMHF PI5
#        each a package, or a directory holding one (as cpack leaves it);
#        "-" leaves that board out (the Pi 5 also tries the Zero's and the
#        Pi 2 B's 32-bit packages on its 16K-page kernel).
#        --prepare  QEMU's chroot and the kernels and busybox of every cell
#                   of the given packages (the releases of BOARDS_SUITE)
#        --cell SUITE BOARD  that cell alone (SUITE is ignored for pi5), with
#                   whatever it lacks prepared first; a trixie cell runs
#                   under CI=true or when BOARDS_SUITE names trixie, and is
#                   skipped otherwise
#        neither    every cell of BOARDS_SUITE, one after the other
# env:   BOARDS_CACHE    QEMU's chroot, the kernels, device trees and busybox
#                        (default ~/.cache/pi-boards)
#        BOARDS_WORK     per-board initramfs, console.log, gpio-writes.log
#                        (default $BOARDS_CACHE/run)
#        BOARDS_MIRROR   the Debian mirror (default: the first Debian URI in
#                        the host's own apt sources)
#        BOARDS_SUITE    the Debian releases whose kernels and busybox the
#                        Zero, Pi 2 B, Pi 3 B and Pi 4 B boot: bookworm,
#                        trixie, or both ("bookworm trixie", the default
#                        under CI=true; else bookworm)
#        BOARDS_STALL_TIMEOUT  seconds of silence on a guest's console after
#                        which it is taken as hung and booted once more
#                        (default 120)
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU, its chroot or the packages cannot be
#        had (under CI=true that is a failure, exit 1)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../harness/steps.sh"
source "$HERE/lib.sh"
# shellcheck disable=SC2034 # read by the ERR trap of steps.sh
TARN_STEP=boards

skip() { cannot_run "${STEP:-emulated Raspberry Pi boards}" "$@"; }
die() { echo "FAIL: ${STEP:-emulated Raspberry Pi boards}: $*"; echo "0 passed, 1 failed"; exit 1; }

MODE=all
case ${1:-} in
    --prepare) MODE=prepare; shift ;;
    --cell) MODE=cell CELL_SUITE=${2:-} CELL_BOARD=${3:-}; shift 3 || die "usage: --cell SUITE BOARD" ;;
esac
[ $# = 6 ] || die "usage: run.sh [--prepare | --cell SUITE BOARD] ZERO_DEB PI2_DEB PI3_DEB PI4_ARM64_DEB PI4_ARMHF_DEB PI5_DEB"
# (the preparation needs only to know which boards are wanted: their
# packages may not be made yet)
packages_of $MODE "$@"
DEBS=("${PACKAGES[@]}")
CACHE=${BOARDS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/pi-boards}
WORK=${BOARDS_WORK:-$CACHE/run}
# The releases whose cells run: under CI=true both, else BOARDS_SUITE's
# shellcheck disable=SC2206 # a list of words
SUITES=(${BOARDS_SUITE:-$([ "${CI:-}" = true ] && echo bookworm trixie || echo bookworm)})
for suite in "${SUITES[@]}"; do
    case $suite in bookworm | trixie) ;; *) die "BOARDS_SUITE: $suite is neither bookworm nor trixie" ;; esac
done

# for the Pi 5's RP1, whose kernel (karch arm64-16k: Debian's 16K-page
# flavour, from trixie-backports) and device tree are made differently (see
# fetch_rp1_kernel and rp1_device_tree); its busybox is arm64's.
#  name      machine  qemu                kernel             karch     dtb                   earlycon                 GPIO block    parch  clock past 2038  soc
BOARDS=(
  "zero      raspi0   qemu-system-arm     linux-image-rpi    armel bcm2835-rpi-zero.dtb  pl011,0x20201000         0x20200000  armel  yes  2835"
  "pi2       raspi2b  qemu-system-arm     linux-image-armmp  armhf bcm2836-rpi-2-b.dtb   pl011,0x3f201000         0x3f200000  armhf  yes  2835"
  "pi3       raspi3b  qemu-system-aarch64 linux-image-arm64  arm64 bcm2837-rpi-3-b.dtb   pl011,0x3f201000         0x3f200000  arm64  no   2835"
  "pi4       raspi4b  qemu-system-aarch64 linux-image-arm64  arm64 bcm2711-rpi-4-b.dtb   pl011,mmio32,0xfe201000  0xfe200000  arm64  no   2711"
  "pi4-armhf raspi4b  qemu-system-aarch64 linux-image-arm64  arm64 bcm2711-rpi-4-b.dtb   pl011,mmio32,0xfe201000  0xfe200000  armhf  yes  2711"
  "pi5       virt     qemu-system-aarch64 -                  arm64-16k -                   pl011,0x9000000          0x8000000000  arm64  no   rp1"
)
BOARD_FIELDS="name machine qemu meta karch dtb earlycon gpio parch clock soc"
# board I: sets the fields above from row I
board() { read -r $BOARD_FIELDS <<<"${BOARDS[$1]}"; }
wanted() { [ "${DEBS[$1]}" != - ]; }
busybox_arch() { echo "${1%-16k}"; }
sysroot_of() { case $1 in arm64) echo /usr/aarch64-linux-gnu ;; armhf) echo /usr/arm-linux-gnueabihf ;; *) echo /usr/arm-linux-gnueabi ;; esac; }
cc_of() { case $1 in arm64) echo aarch64-linux-gnu-gcc ;; armhf) echo arm-linux-gnueabihf-gcc ;; *) echo arm-linux-gnueabi-gcc ;; esac; }
# Device-tree nodes switched off. QEMU does not model the BCM2835 power
# manager, which the armel kernel faults probing. QEMU 10's raspi4b maps no
# HDMI block at 0xfef00000: the built-in drivers of its interrupt controller,
# DDC buses and clock die of an external abort probing them, and PID 1 with
# them. (QEMU itself disables the Pi 4's PCIe, RNG, thermal and Ethernet.)
disabled_nodes() {
    case $1 in
        zero) echo /soc/watchdog@7e100000 ;;
        pi4*) echo /soc/interrupt-controller@7ef00100 /soc/i2c@7ef04500 /soc/i2c@7ef09500 /soc/clock@7ef00000 ;;
    esac
}
# QEMU options of a board beyond the common ones. The Zero has no ARM generic
# timer: its kernel's clock events come from the BCM2835 system timer, whose
# next event it sets as the counter read plus a delta of a few microseconds.
# When QEMU's thread is descheduled between that read and the write (a busy
# host), the compare value is already past and the event never comes: the
# guest hangs, early in its boot or later in a sleep, in 4 of 10 boots on a
# loaded 2-core host. With -icount the guest's time follows its
# instructions, so no compare value can be passed in between (0 of 10).
#
# The Pi 5's board: the A76 is the Pi 5's core (the A72 has no 16K
# granule); the NVMe controller's 1 MiB memory buffer (BAR 2) holds the
# RP1's GPIO blocks, no driver binds the controller itself.
qemu_options() {
    case $1 in
        zero) echo -icount shift=auto ;;
        pi5) echo -cpu cortex-a76 -m 512 -smp 1 -nic none -device nvme,serial=rp1window,cmb_size_mb=1 ;;
    esac
}
# Kernel options of a board beyond the common ones. The Pi 5's kernel
# (trixie-backports) reports a soft lockup when QEMU's one vCPU thread has
# not run for 20 s of the guest's clock, which follows the host's: at a load
# average of 26 on the 2-core host it did so in its boot ("stuck for 31s",
# a kworker), which the kernel-log check then fails on. That measures the
# host, not the guest: its detector is off, and so is RCU's stall warning,
# which is timed and printed (with a call trace) the same way.
kernel_options() { case $1 in pi5) echo nosoftlockup rcupdate.rcu_cpu_stall_suppress=1 ;; esac; }


# board_index NAME: the row of the board named NAME
board_index() {
    local i $BOARD_FIELDS
    for i in "${!BOARDS[@]}"; do board "$i"; [ "$name" != "$1" ] || { echo "$i"; return; }; done
    return 1
}
# The cells: "SUITE I" for each wanted board of each release, the Pi 5
# once (named by the first release, whose arm64 busybox it boots)
CELLS=()
for i in "${!BOARDS[@]}"; do
    for suite in "${SUITES[@]}"; do
        wanted "$i" || continue
        board "$i"
        [ "$soc" != rp1 ] || [ "$suite" = "${SUITES[0]}" ] || continue
        CELLS+=("$suite $i")
    done
done
if [ $MODE = cell ]; then
    i=$(board_index "$CELL_BOARD") || die "no board $CELL_BOARD (zero, pi2, pi3, pi4, pi4-armhf, pi5)"
    board "$i"
    [ "$soc" != rp1 ] || CELL_SUITE=bookworm
    STEP="boards.$CELL_SUITE.$CELL_BOARD"
    [ "$soc" != rp1 ] || STEP=boards.pi5
    case $CELL_SUITE in bookworm | trixie) ;; *) die "no release $CELL_SUITE (bookworm or trixie)" ;; esac
    wanted "$i" || die "the $CELL_BOARD board's package is left out (-)"
    [ "$soc" = rp1 ] || [[ " ${SUITES[*]} " == *" $CELL_SUITE "* ]] ||
        skip "the $CELL_SUITE cell runs under CI=true or with BOARDS_SUITE naming $CELL_SUITE"
    SUITES=("$CELL_SUITE")
    CELLS=("$CELL_SUITE $i")
fi
[ "$(id -u)" = 0 ] || skip "needs root (the chroot, QEMU in it, the boards' kernel packages)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || skip "needs a Debian system (apt-get, dpkg-deb)"
mkdir -p "$CACHE"

# one preparation at a time per cache; the boots themselves need no lock
exec 9>"$CACHE/.lock"
flock 9

# --- the host's tools -------------------------------------------------------------
NEED=$(not_installed mmdebstrap device-tree-compiler cpio binutils xz-utils) || die "cannot read dpkg's database (dpkg-query)"
mapfile -t NEED < <(sed '/^$/d' <<<"$NEED")
if [ ${#NEED[@]} -gt 0 ]; then
    echo "BOARDS: installing ${NEED[*]}"
    { fetch apt-get update -qq && fetch env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "${NEED[@]}"; } </dev/null >/dev/null 2>&1 || skip "apt-get install ${NEED[*]} failed twice"
fi
for tool in mmdebstrap fdtput dtc cpio readelf unshare xz; do
    command -v $tool >/dev/null || skip "$tool not found (Debian packages mmdebstrap, device-tree-compiler, cpio, binutils, xz-utils)"
done

# prep NAME COMMAND...: one preparation, in a subshell of its own (its apt
# state removed when it ends) with its output kept until prep_wait prints
# it, side by side with the others (QEMU's chroot, each release's kernels,
# the Pi 5's): they wait on the mirror far more than they compute
PREPS=()
prep() {
    local log=$CACHE/.prep-$1.log
    shift
    (trap '[ -z "${APT_TMP:-}" ] || rm -rf "$APT_TMP"' EXIT && "$@") </dev/null >"$log" 2>&1 &
    PREPS+=("$!:$log")
}
# prep_wait: prints what each preparation said; exits with the first
# failure's status (1, or 77 for a step that cannot run)
prep_wait() {
    local p s status=0
    for p in "${PREPS[@]}"; do
        s=0
        wait "${p%%:*}" || s=$?
        cat "${p#*:}" && rm -f "${p#*:}"
        [ $status != 0 ] || status=$s
    done
    PREPS=()
    [ $status = 0 ] || exit $status
}

# --- the boards' kernels and busybox ------------------------------------------------
# Per release (cell) and architecture, $CACHE/SUITE/kernel-ARCH holds the
# kernel image (vmlinuz), the Broadcom device trees and VERSION;
# $CACHE/SUITE/busybox-ARCH the static busybox. They are fetched once,
# through an apt state of their own in a temporary directory (lists, status,
# archives), for the missing architectures only, and kept until the cache is
# removed. The Pi 5's kernel ($CACHE/kernel-arm64-16k: vmlinuz,
# pinctrl-rp1.ko, config, VERSION) comes from trixie-backports the same way;
# its busybox is arm64's of the first cell.
# arches_missing SUITE: the architectures whose kernel or busybox the cells
# of that release lack (the Pi 5's cell needs that release's arm64 busybox)
arches_missing() {
    local c arches=() $BOARD_FIELDS
    for c in "${CELLS[@]}"; do
        [ "${c% *}" = "$1" ] || continue
        board "${c#* }"
        if [ "$karch" = arm64-16k ]; then
            karch=$(busybox_arch "$karch")
            [ -f "$CACHE/$1/busybox-$karch/busybox" ] && continue
        fi
        [ -f "$CACHE/$1/kernel-$karch/vmlinuz" ] && [ -f "$CACHE/$1/busybox-$karch/busybox" ] && continue
        [[ " ${arches[*]} " == *" $karch "* ]] || arches+=("$karch")
    done
    echo "${arches[*]}"
}
# fetch_suite SUITE ARCH...: that release's kernel and busybox for each ARCH.
# The kernel is the one the index names now (the meta package's first
# linux-image-N... dependency). A mirror may list a build whose files its
# pool does not hold yet: then the newest older build of the same flavour
# in the index that can be had, said in a note.
fetch_suite() {
    local suite=$1 arch i kpkg sfx try kdeb bdeb d $BOARD_FIELDS
    shift
    APT_WHO="BOARDS ($suite)" apt_state "$suite" "$@"
    for arch in "$@"; do
        for i in "${!BOARDS[@]}"; do board "$i"; [ "$karch" = "$arch" ] && break; done
        kpkg=$(query aptx apt-cache depends "$meta:$arch" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ :<>]*\).*/\1/p' | head -n 1)
        [ -n "$kpkg" ] || skip "$meta:$arch is not in the $suite lists"
        sfx=
        [ "$arch" = arm64 ] && sfx=-unsigned
        kpkg=$kpkg$sfx
        rm -rf "${APT_TMP:?}/debs" && mkdir -p "$APT_TMP/debs/x"
        (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "busybox-static:$arch" >/dev/null 2>&1) ||
            skip "apt-get download of busybox-static:$arch ($suite) failed twice"
        for try in "$kpkg" $(query aptx apt-cache pkgnames linux-image- 2>/dev/null |
            grep -E "^linux-image-[0-9][0-9.]*(-[0-9]+|\+deb[0-9]+)-${meta#linux-image-}$sfx\$" | grep -vxF "$kpkg" | sort -rV) ""; do
            [ -n "$try" ] || skip "apt-get download of $kpkg:$arch ($suite), or of an older build of it in the index, failed"
            (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "$try:$arch" >/dev/null 2>&1) && break
            rm -f "$APT_TMP"/debs/linux-image-*.deb
        done
        [ "$try" = "$kpkg" ] ||
            echo "note: BOARDS ($suite): the index names $kpkg:$arch, which the mirror does not serve; $try:$arch, the newest build that could be had, instead"
        kdeb=$(ls "$APT_TMP"/debs/linux-image-*.deb) bdeb=$(ls "$APT_TMP"/debs/busybox-static_*.deb)
        # only the image and the Broadcom device trees: modules are not used
        dpkg-deb --fsys-tarfile "$kdeb" | tar -x -C "$APT_TMP/debs/x" --wildcards './boot/vmlinuz-*' '*/bcm2*.dtb' ||
            die "unpacking $try:$arch failed"
        # ./bin/busybox up to Debian 12, ./usr/bin/busybox from 13 on (merged /usr)
        dpkg-deb --fsys-tarfile "$bdeb" | tar -x -C "$APT_TMP/debs/x" --wildcards '*bin/busybox' ||
            die "unpacking busybox-static:$arch ($suite) failed"
        d=$CACHE/$suite
        rm -rf "$d/kernel-$arch" "$d/busybox-$arch"
        mkdir -p "$d/kernel-$arch" "$d/busybox-$arch"
        find "$APT_TMP/debs/x" -name '*.dtb' -exec mv {} "$d/kernel-$arch/" \;
        mv "$APT_TMP"/debs/x/boot/vmlinuz-* "$d/kernel-$arch/vmlinuz"
        mv "$(find "$APT_TMP/debs/x" -path '*bin/busybox' -type f | head -n 1)" "$d/busybox-$arch/busybox"
        echo "$try $(dpkg-deb -f "$kdeb" Version)" >"$d/kernel-$arch/VERSION"
        echo "busybox-static $(dpkg-deb -f "$bdeb" Version)" >"$d/busybox-$arch/VERSION"
    done
}

# The Pi 5's kernel (rp1_kernel_pick, ./lib.sh): its image, config and the
# modules of RP1_MODULES: the RP1's pin controller; the BCM2712's own GPIO
# banks' driver; and gpio-sim (with configfs, which it needs), whose chips
# hold the low numbers while the guest lays the chips out as some kernels
# number them (./init).
RP1_MODULES="pinctrl-rp1 gpio-brcmstb gpio-sim configfs"
fetch_rp1_kernel() {
    local v bin='' x=$APT_TMP/debs/x ko m
    rp1_kernel_pick
    v=$RP1_KVER
    for bin in "linux-binary-unsigned-$v" "linux-binary-$v"; do
        (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "$bin:arm64" >/dev/null 2>&1) && break
        bin=
    done
    [ -n "$bin" ] || skip "neither linux-binary-unsigned-$v:arm64 nor linux-binary-$v:arm64 could be fetched from trixie-backports"
    (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "linux-modules-$v:arm64" >/dev/null 2>&1) ||
        skip "linux-modules-$v:arm64 could not be fetched from trixie-backports (tried twice)"
    dpkg-deb --fsys-tarfile "$APT_TMP"/debs/linux-binary-*.deb | tar -x -C "$x" --wildcards '*/vmlinuz*' ||
        die "no kernel image in $bin"
    rm -rf "$CACHE/kernel-arm64-16k" && mkdir -p "$CACHE/kernel-arm64-16k"
    mv "$(find "$x" -name 'vmlinuz*' -type f | head -n 1)" "$CACHE/kernel-arm64-16k/vmlinuz"
    mv "$x/usr/lib/modules/$v/config" "$CACHE/kernel-arm64-16k/config"
    # the modules package unpacked once, for all of them (85 MB, xz)
    local want=()
    for m in $RP1_MODULES; do want+=("*/$m.ko*"); done
    dpkg-deb --fsys-tarfile "$APT_TMP"/debs/linux-modules-*.deb | tar -x -C "$x" --wildcards "${want[@]}" ||
        die "not all of $RP1_MODULES in linux-modules-$v"
    for m in $RP1_MODULES; do
        ko=$(find "$x" -name "$m.ko*" | head -n 1)
        [ -n "$ko" ] || die "no $m.ko in linux-modules-$v"
        case $ko in
            *.xz) xz -dc "$ko" ;;
            *) cat "$ko" ;;
        esac >"$CACHE/kernel-arm64-16k/$m.ko" || die "unpacking $ko failed"
    done
    echo "$bin $(dpkg-deb -f "$APT_TMP"/debs/linux-binary-*.deb Version)" >"$CACHE/kernel-arm64-16k/VERSION"
}
rp1_kernel() { apt_state trixie-backports arm64; fetch_rp1_kernel; }
# The preparation of the cells in CELLS: what they lack is fetched
RP1_KERNEL=
for c in "${CELLS[@]}"; do
    board "${c#* }"
    [ "$karch" = arm64-16k ] || continue
    [ -f "$CACHE/kernel-$karch/vmlinuz" ] || RP1_KERNEL=missing
    for m in $RP1_MODULES; do [ -f "$CACHE/kernel-$karch/$m.ko" ] || RP1_KERNEL=missing; done
done
APT_TMP='' t_prep=$SECONDS
prep qemu10 ensure_qemu10
for suite in "${SUITES[@]}"; do
    missing=$(arches_missing "$suite")
    # shellcheck disable=SC2086 # a list of words
    [ -z "$missing" ] || prep "kernels-$suite" fetch_suite "$suite" $missing
done
[ -z "$RP1_KERNEL" ] || prep kernel-arm64-16k rp1_kernel
prep_wait
ensure_qemu10 # sets ROOT: made by now
echo "BOARDS: prepared in $((SECONDS - t_prep)) s (${CELLS[*]})"
flock -u 9
if [ $MODE = prepare ]; then
    echo "PASS: boards: QEMU's chroot, the kernels and busybox of ${#CELLS[@]} cell(s) ready in $((SECONDS - t_prep)) s"
    echo "1 passed, 0 failed"
    exit 0
fi

# copy_program DEB DEST ROOT PARCH [LIBDIR]: the program that the package
# DEB installs, at ROOT/DEST; a dynamic one with its loader and the
# libraries it needs (in ROOT/LIBDIR, default /lib)
copy_program() {
    local deb=$1 dest=$2 root=$3 parch=$4 libdir=${5:-/lib} interp sys lib
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/tarn_pivot >"$root$dest" || return 1
    chmod 755 "$root$dest"
    interp=$(readelf -l "$root$dest" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    if [ -n "$interp" ]; then
        sys=$(sysroot_of "$parch")/lib
        mkdir -p "$root$(dirname "$interp")" "$root$libdir"
        cp -L "$sys/$(basename "$interp")" "$root$interp"
        for lib in $(readelf -d "$root$dest" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
            cp -L "$sys/$lib" "$root$libdir/"
        done
    fi
}

# --- the checks ---------------------------------------------------------------------
passed=0 failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; return 1; fi; }

no_writes() { [ -z "$(run_writes "$1")" ]; }
show_writes() { run_writes "$1" | sed 's/^/    write: /'; }

pulls_are() { [ "$(pull_writes "$1")" = "$2" ]; }
# BCM2711: the writes to the pull registers (GPIO_PUP_PDN_CNTRL_REG0-3) of run
# N, and what they must be: GPIO 4's bits 9:8 set to 01 (up), then to 00
# (none), every other line's bits as the guest left them before the run (its
# own last write to the register)
pup_writes() { run_writes "$1" | awk '$1 == "0xe4" || $1 == "0xe8" || $1 == "0xec" || $1 == "0xf0"' | tr '\n' ' ' | sed 's/ $//'; }
pup_expected() {
    local before
    before=$(writes_before "$1" | awk '$1 == "0xe4" { v = $2 } END { print v }')
    [ -n "$before" ] || return 0
    printf '0xe4 0x%x 0xe4 0x%x' $(((before & ~0x300) | 0x100)) $((before & ~0x300))
}
pups_right() { local want; want=$(pup_expected "$1"); [ -n "$want" ] && [ "$(pup_writes "$1")" = "$want" ]; }
# without a window, the kernel's: the pull-up at the request and again at
# the edge set-up, then the pull-off
kernel_pups_right() {
    local want up off
    want=$(pup_expected "$1") && [ -n "$want" ] || return 1
    read -r _ up _ off <<<"$want"
    [[ "$(pup_writes "$1") " =~ ^("0xe4 $up ")+"0xe4 $off "$ ]]
}
no_old_pull_writes() { ! awk '$1 == "0x94" || $1 == "0x98"' "$LOG" | grep -q .; }


# fits_16k PROGRAM: "runs" when every loadable segment's file offset and
# address are alike modulo 16 KiB (a 16K-page kernel can map it), else "dies"
fits_16k() {
    local off va
    while read -r off va; do
        [ $((off % 16384)) = $((va % 16384)) ] || { echo dies; return; }
    done < <(readelf -lW "$1" | awk '$1 == "LOAD" { print $2, $3 }')
    echo runs
}

# --- one board: initramfs, boot, write log ---------------------------------------
# cell SUITE I: board I in the cell of release SUITE: its fields, suite,
# label (as the checks name it), dir (its files under $WORK) and kdir (its
# kernel). The Pi 5 has one cell (its kernel is trixie-backports' whatever
# SUITE), named as the board alone.
cell() {
    board "$2"
    suite=$1 label=$name/$1 dir=$WORK/$1/$name kdir=$CACHE/$1/kernel-$karch
    [ "$soc" != rp1 ] || label=$name dir=$WORK/$name kdir=$CACHE/kernel-$karch
}
# boot_board SUITE I: leaves console.log and gpio-writes.log in the cell's
# dir; BOOT_* as boot_guest (../harness/boot.sh) sets them
boot_board() {
    cell "$1" "$2"
    local i=$2 out=$dir root=$dir/root cc
    rm -rf "$out" && mkdir -p "$root"/{bin,etc,proc,sys,dev,tmp,lib,usr/local/bin}
    cp "$CACHE/$suite/busybox-$(busybox_arch "$karch")/busybox" "$root/bin/"
    cp "$kdir/vmlinuz" "$out/vmlinuz"
    if [ "$soc" = rp1 ]; then
        rp1_device_tree "$out" $(qemu_options pi5) || { fail "$label: making the device tree (QEMU's dumpdtb, dtc)"; return 1; }
        for m in $RP1_MODULES; do cp "$kdir/$m.ko" "$root/lib/"; done
    else
        cp "$kdir/$dtb" "$out/board.dtb"
    fi
    local node
    for node in $(disabled_nodes "$name"); do fdtput -t s "$out/board.dtb" "$node" status disabled; done

    copy_program "${DEBS[$i]}" /usr/local/bin/tarn_pivot "$root" "$parch" ||
        { fail "$label: no ./usr/bin/tarn_pivot in ${DEBS[$i]}"; return 1; }
    if [ "$soc" = rp1 ]; then
        # the 32-bit packages' programs (the armhf one's libraries where its
        # loader looks first) and the armhf package's preinst, to be tried
        # on the 16K-page kernel
        if [ "${DEBS[1]}" != - ]; then
            copy_program "${DEBS[1]}" /usr/local/bin/tarn_pivot-armhf "$root" armhf /lib/arm-linux-gnueabihf ||
                { fail "$label: no ./usr/bin/tarn_pivot in ${DEBS[1]}"; return 1; }
            mkdir -p "$root/usr/local/share"
            dpkg-deb --ctrl-tarfile "${DEBS[1]}" | tar -xO ./preinst >"$root/usr/local/share/preinst-armhf" 2>/dev/null ||
                rm -f "$root/usr/local/share/preinst-armhf"
        fi
        if [ "${DEBS[0]}" != - ]; then
            copy_program "${DEBS[0]}" /usr/local/bin/tarn_pivot-armv6 "$root" armel ||
                { fail "$label: no ./usr/bin/tarn_pivot in ${DEBS[0]}"; return 1; }
        fi
    fi
    cc=$(cc_of "$parch")
    "$cc" -O2 -Wall -Wextra -Werror -static -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 \
        -o "$root/bin/guest-tool" "$HERE/guest-tool.c" ||
        { fail "$label: building guest-tool.c with $cc"; return 1; }
    ln -s guest-tool "$root/bin/getconf"
    printf 'root:x:0:0:root:/:/bin/sh\npi:x:1000:1000:an unprivileged user:/tmp:/bin/sh\n' >"$root/etc/passwd"
    printf 'root:x:0:\npi:x:1000:\n' >"$root/etc/group"
    printf 'BOARD=%s\nGPIO_BASE=%s\nCLOCK_2038=%s\nSOC=%s\nARMV6_16K=%s\n' "$label" "$gpio" "$clock" "$soc" \
        "$([ ! -x "$root/usr/local/bin/tarn_pivot-armv6" ] || fits_16k "$root/usr/local/bin/tarn_pivot-armv6")" >"$root/board.env"
    install -m 755 "$HERE/init" "$root/init"
    install -m 644 "$HERE/../harness/guest.sh" "$root/guest.sh"
    (cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$out/initrd.gz"
    rm -rf "$root"

    # QEMU runs chrooted (in_qemu10, ./lib.sh). The raspi machines never
    # power off: the guest prints its verdict and idles, and QEMU is ended
    # here (boot_guest, ../harness/boot.sh). A guest that prints nothing
    # for BOARDS_STALL_TIMEOUT s is taken as hung and booted once more: its
    # runs print at least every 60 s, and a quiet kernel's boot, silent
    # from "bootconsole [pl11] enabled" to /init, took up to 53 s on the
    # 2-core machine at a load average of 10. A run that hangs does not
    # stop the guest: its checks fail, and the guest's watchdog gives a
    # verdict after 300 s.
    boot_guest --deadline 400 --stall "${BOARDS_STALL_TIMEOUT:-120}" --log "$out/qemu.log" "$label" "$out/console.log" \
        in_qemu10 "$out" nice -n -5 \
        "$qemu" -M "$machine" -kernel /mnt/run/vmlinuz -dtb /mnt/run/board.dtb -initrd /mnt/run/initrd.gz \
        -append "console=ttyAMA0 earlycon=$earlycon rdinit=/init iomem=relaxed quiet $(kernel_options "$name")" \
        -serial file:/mnt/run/console.log -display none -monitor none -no-reboot $(qemu_options "$name") \
        -trace "memory_region_ops_write,file=/mnt/run/mmio.log" || true
    gpio_writes "$out/mmio.log" "$soc" >"$out/gpio-writes.log" || true
    rm -f "$out/mmio.log" "$out/vmlinuz"
}


# judge SUITE I: the guest's own checks, then its write log run by run
judge() {
    local failed_before=$failed n kind
    cell "$1" "$2"
    out=$dir LOG=$dir/gpio-writes.log MARK_OFFSET=0xffc
    [ "$soc" != rp1 ] || MARK_OFFSET=0x30000
    # the guest's own checks, its plan and tally (../harness/verdict.sh)
    read_verdict "$label" "$out/console.log"
    # the write log, run by run ("RUN N KIND" on the console says which is which)
    while read -r _ n kind; do
        case $kind in
            INT | TERM | HUP | TSTP)
                if [ "$soc" = rp1 ]; then
                    check "$label: run $n ($kind): the program's pad writes: the pull-up, at release the pull-off, then the pad restored with its pull off; no other pad" \
                        rp1_pads_right "$n" || echo "    pad writes of run $n: $(rp1_pad_writes "$n"); expected: $(rp1_pad_expected)"
                    check "$label: run $n ($kind): the kernel's and the program's writes in order: $ORDER_RP1" \
                        rp1_order_right "$n" || { echo "    order of run $n: $(rp1_order "$n")"; rp1_tagged "$n" | sed 's/^/    write: /'; }
                    continue
                fi
                if [ "$soc" = 2711 ]; then
                    check "$label: run $n ($kind): the pull-up is written to GPIO_PUP_PDN_CNTRL_REG0 (GPIO 4's bits 9:8 = 01, every other line's bits kept), then at release the pull-off (bits 9:8 = 00), and no other pull write" \
                        pups_right "$n" || echo "    pull writes of run $n: $(pup_writes "$n"); expected: $(pup_expected "$n")"
                else
                    check "$label: run $n ($kind): the pull-up is written in order (GPPUD=2, GPPUDCLK0=1<<4, GPPUD=0, GPPUDCLK0=0), then at release the pull-off (GPPUD=0, GPPUDCLK0=1<<4, GPPUD=0, GPPUDCLK0=0), and no other pull write" \
                        pulls_are "$n" "$PULL_UP $PULL_OFF" || echo "    pull writes of run $n: $(pull_writes "$n")"
                fi
                check "$label: run $n ($kind): the kernel's and the program's writes in order: $ORDER" \
                    order_right "$n" || { echo "    order of run $n: $(write_order "$n")"; show_writes "$n"; } ;;
            USER)
                check "$label: run $n ($kind): no write to the GPIO block while the unprivileged run lasts" \
                    no_writes "$n" || show_writes "$n" ;;
            NOWINDOW)
                if [ "$soc" = rp1 ]; then
                    check "$label: run $n ($kind): no write of the program's own: every write to the RP1's window in the run is the kernel's (its regmap trace) or the test's presses" \
                        rp1_all_kernel "$n" || rp1_unpressed "$n" | sed 's/^/    write: /'
                    check "$label: run $n ($kind): the kernel's pad writes: the pull-up the request asked for, at the stop the pull-off ($(rp1_kernel_pads_expected))" \
                        test "$(rp1_kernel_pads "$n")" = "$(rp1_kernel_pads_expected)" || echo "    the kernel's pad writes: $(rp1_kernel_pads "$n")"
                    continue
                fi
                if [ "$soc" = 2711 ]; then
                    check "$label: run $n ($kind): the kernel writes the pull-up to GPIO_PUP_PDN_CNTRL_REG0 (bits 9:8 = 01, every other line's bits kept) at the request and the edge set-up, then at the stop the pull-off (00), and no other pull write" \
                        kernel_pups_right "$n" || echo "    pull writes of run $n: $(pup_writes "$n"); the pull-up and -off: $(pup_expected "$n")"
                else
                    check "$label: run $n ($kind): the pull writes are the kernel's three (GPPUD, GPPUDCLK0=1<<4, GPPUDCLK0=0), none of the program's four: the pull-up at the request and the edge set-up, then at the stop the pull-off" \
                        kernel_pulls_right "$n" || echo "    pull writes of run $n: $(pull_writes "$n")"
                fi
                check "$label: run $n ($kind): the kernel's writes in order, and none brings ALT0 back: $ORDER_KERNEL" \
                    test "$(write_order "$n")" = "$ORDER_KERNEL" || { echo "    order of run $n: $(write_order "$n")"; show_writes "$n"; } ;;
            TWODIGIT | CHIP0)
                check "$label: run $n ($kind): the program's pad writes on the header's chip at $([ "$kind" = CHIP0 ] && echo gpiochip0 || echo gpiochip15): the pull-up, at release the pull-off, then the pad restored with its pull off; no other pad" \
                    rp1_pads_right "$n" || echo "    pad writes of run $n: $(rp1_pad_writes "$n"); expected: $(rp1_pad_expected)" ;;
            BUSY)
                check "$label: run $n ($kind): while another program holds line 4, no write to the GPIO block from the program's start to its end" \
                    no_writes "$n" || show_writes "$n" ;;
        esac
    done < <(guest_lines "$out/console.log" | grep -a '^RUN [0-9]* [A-Z]*$')
    if [ "$soc" = 2711 ]; then
        check "$label: no write to GPPUD or GPPUDCLK0 (0x94, 0x98), which the BCM2711 does not have, by the program or the kernel" \
            no_old_pull_writes || awk '$1 == "0x94" || $1 == "0x98"' "$LOG" | sed 's/^/    write: /'
    fi
    if [ $failed -gt $failed_before ]; then # what the program printed, run by run
        console_lines "$out/console.log" | grep -aE '^(RUN [0-9]|out: |err: )' | sed 's/^/    /'
    fi
    echo "    $label: $(cut -d' ' -f1 "$kdir/VERSION") ($(cut -d' ' -f2 "$kdir/VERSION")), $BOOT_SECONDS s from QEMU's start, $BOOT_TRIES boot(s), /init began $BOOT_BEGUN s after QEMU's start, console in $out/console.log, writes in $LOG"
}

trap boot_stop EXIT
for c in "${CELLS[@]}"; do
    # shellcheck disable=SC2086 # "SUITE I"
    boot_board $c || continue
    # shellcheck disable=SC2086
    judge $c
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
