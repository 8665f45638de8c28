#!/bin/bash
# Hardware in the loop: boots Debian's own x86_64 kernel (Debian 12's or
# 13's: HIL_SUITE) in QEMU (TCG, so no
# KVM is needed) with gpio-sim chips standing in for a Raspberry Pi's GPIO
# controller, and runs the given tarn_pivot binary, unmodified, against the
# real kernel GPIO character device (uAPI v2).  The guest's /init and
# scenarios.sh do the checking; this script prepares everything and boots.
#
# usage: run.sh TARN_PIVOT
# env:   HIL_SUITE    the Debian release of the kernel: bookworm (default) or
#                     trixie
#        HIL_CACHE    downloads and the built modules of both releases
#                     (default ~/.cache/tarn-hil, which survives fresh
#                     clones on the same machine)
#        HIL_WORK     initramfs and console.log (default $HIL_CACHE/run-SUITE)
#        HIL_TIMEOUT  seconds the guest may run (default 700)
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU and the kernel cannot be had (under
#        CI=true that is a failure, exit 1)
#
# prepare.sh gets QEMU, the kernel and the gpio-sim module (shared with the
# service test, tests/service).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../harness/steps.sh"
source "$HERE/../harness/boot.sh"
# shellcheck disable=SC2034 # read by the ERR trap of steps.sh
TARN_STEP=hil

skip() { cannot_run hil "$@"; }
die() { echo "HIL: $*" >&2; echo "0 passed, 1 failed"; exit 1; }

[ $# = 1 ] && [ -x "$1" ] || die "usage: run.sh TARN_PIVOT (an executable)"
BINARY=$(realpath "$1")
[ "$(id -u)" = 0 ] || skip "needs root (apt-get for QEMU and the kernel packages)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    skip "needs a Debian system (apt-get, dpkg-deb)"

source "$HERE/prepare.sh"
WORK=${HIL_WORK:-$CACHE/run-$SUITE}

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
cp "$K/configfs.ko" "$M/gpio-sim.ko" "$R/lib/modules/" # plain .ko (prepare.sh)
install -m 755 "$HERE/init" "$R/init"
install -m 644 "$HERE/scenarios.sh" "$R/scenarios.sh"
install -m 644 "$HERE/../harness/guest.sh" "$R/guest.sh"
(cd "$R" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) > "$WORK/initramfs.cpio.gz"

# --- boot; the guest powers itself off when done -------------------------------
KERNEL=$K/vmlinux
[ -f "$KERNEL" ] || KERNEL=$K/vmlinuz
echo "HIL: booting $KVER ($SUITE, $(basename "$KERNEL")) with $BINARY"
trap boot_stop EXIT
# Ahead of compilers and other tests on the host: a guest that is not
# scheduled stretches the sub-millisecond bounces the scenarios time.
# The guest prints a check at least every minute (the longest, the train
# of presses, takes seconds).
boot_guest --deadline "${HIL_TIMEOUT:-700}" --stall 180 --powers-off hil "$WORK/console.log" \
    nice -n -10 qemu-system-x86_64 -accel tcg -cpu max -m 256 -smp 1 \
    -display none -no-reboot -nodefaults -serial "file:$WORK/console.log" \
    -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1" || true
echo "HIL: guest wall time $BOOT_SECONDS s (/init at $BOOT_BEGUN s), $BOOT_TRIES boot(s), console in $WORK/console.log"
passed=0 failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
read_verdict hil "$WORK/console.log"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
