#!/bin/bash
# The Debian package under systemd: boots a Debian 12 or 13 guest with
# systemd as PID 1 in QEMU (TCG, so no KVM is needed) on the kernel and
# gpio-sim module of the hardware-in-the-loop test, with a fake Raspberry Pi
# 3 and the amd64 package of the given build installed by dpkg and enabled.  The guest's
# checks drive the service with systemctl and read the journal; this script
# prepares everything and boots.
#
# usage: run.sh BUILD_DIR [SUITE]   (a configured and built release tree)
#        SUITE names a cell, as CTest runs them (service.bookworm,
#        service.trixie): it runs under CI=true or when SERVICE_SUITE names
#        it, and is skipped otherwise
# env:   SERVICE_SUITE    the guest's Debian release: bookworm (12, the
#                         default) or trixie (13)
#        SERVICE_CACHE    the Debian base systems (default ~/.cache/tarn-service)
#        SERVICE_WORK     package, initramfs and console.log
#                         (default $SERVICE_CACHE/run-SUITE)
#        SERVICE_TIMEOUT  seconds the guest may run (default 2000: its own
#                         guard ends the checks after 1800 s of its time)
#        SERVICE_MIRROR   the Debian mirror the base system comes from
#                         (default: the one mmdebstrap picks itself)
#        HIL_CACHE        kernel and module, see ../hil/prepare.sh
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU, the kernel or the Debian packages
#        cannot be had (under CI=true that is a failure, exit 1)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../harness/steps.sh"
source "$HERE/../harness/boot.sh"
# shellcheck disable=SC2034 # read by the ERR trap of steps.sh
TARN_STEP=service
source "$HERE/http-serve.sh"

skip() { cannot_run "${STEP:-service}" "$@"; }
die() { echo "SERVICE: $*" >&2; echo "0 passed, 1 failed"; exit 1; }
elapsed() { awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $1 }"; }

[ $# -le 2 ] && [ -f "${1:-}/CPackConfig.cmake" ] || die "usage: run.sh BUILD_DIR [SUITE] (a configured and built tree)"
BUILD=$(realpath "$1")
SUITE=${2:-${SERVICE_SUITE:-bookworm}}
# The publishing machine's side (scripts/publish-repo, its service and
# timer) runs on the release the packages are built and published on,
# Debian 12: its base has reprepro, gpg and gpg-agent besides.
case $SUITE in
    bookworm) RELEASE="Debian 12" SYSTEMD_MAJOR=252 PUBLISHER=publisher ;;
    trixie) RELEASE="Debian 13" SYSTEMD_MAJOR=257 PUBLISHER='' ;;
    *) die "no such guest release: $SUITE (bookworm or trixie)" ;;
esac
# what the guest must be running, its first check, and whether it publishes
GUEST_RELEASE="$SUITE $SYSTEMD_MAJOR${PUBLISHER:+ $PUBLISHER}"
# Both releases get the package built here, on Debian 12, as a Debian 13
# board gets it from the same repository. A cell (CTest's service.bookworm
# and service.trixie) is a step of its own, run under CI=true or when
# SERVICE_SUITE names it.
[ $# = 1 ] || STEP=service.$SUITE
[ $# = 1 ] || [ "${CI:-}" = true ] || [ "${SERVICE_SUITE:-bookworm}" = "$SUITE" ] ||
    skip "the $RELEASE cell runs under CI=true or with SERVICE_SUITE=$SUITE"
[ "$(id -u)" = 0 ] || skip "needs root (apt-get, chroot for dpkg, QEMU)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    skip "needs a Debian system (apt-get, dpkg-deb)"
command -v cpack >/dev/null || die "cpack not found"
t_all=$(date +%s.%N)

# prepare.sh sets SUITE to its kernel's release (Debian 12's unless
# HIL_SUITE says otherwise): the guest's release is kept apart.
guest_suite=$SUITE
source "$HERE/../hil/prepare.sh"
SUITE=$guest_suite
KERNEL=$K/vmlinux
[ -f "$KERNEL" ] || KERNEL=$K/vmlinuz

GUEST_CACHE=${SERVICE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-service}
WORK=${SERVICE_WORK:-$GUEST_CACHE/run-$SUITE}
mkdir -p "$GUEST_CACHE"
# one base build at a time per release; the two releases' may run together
exec 8>"$GUEST_CACHE/.lock-$SUITE"
flock 8

# --- the base system, made once --------------------------------------------------
# systemd and udev; kmod for insmod, adduser for the package's scripts;
# unattended-upgrades, which takes the package's upgrades over HTTP; where
# the guest publishes, publish-repo's tools; no documentation, which only
# makes the initramfs bigger.
BASE_PACKAGES=systemd,systemd-sysv,udev,dbus,kmod,adduser,unattended-upgrades
[ -z "$PUBLISHER" ] || BASE_PACKAGES+=,reprepro,gpg,gpg-agent
BASE_ARGS=(--variant=apt --include="$BASE_PACKAGES"
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*'
    "$SUITE")
# What the guest never uses stays out of its initramfs (a smaller one boots
# faster): udev's hardware database, iconv modules, the perl that only
# usrmerge needs (adduser runs on perl-base).
PRUNE=(usr/lib/udev/hwdb.bin usr/lib/udev/hwdb.d usr/lib/x86_64-linux-gnu/gconv
    usr/lib/x86_64-linux-gnu/perl usr/share/perl)
BASE=$GUEST_CACHE/base-$(printf '%s\n' "${BASE_ARGS[@]}" | sha256sum | cut -c1-12)
CPIO=$BASE-$(printf '%s\n' "${PRUNE[@]}" | sha256sum | cut -c1-8).cpio
if [ ! -f "$BASE.tar" ]; then
    if ! command -v mmdebstrap >/dev/null; then
        echo "SERVICE: installing mmdebstrap"
        { flock 7; fetch apt-get update -qq && fetch env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            --no-install-recommends mmdebstrap; } 7>"$GUEST_CACHE/.lock" </dev/null >/dev/null 2>&1 ||
            skip "mmdebstrap is not installed and apt-get cannot install it"
    fi
    echo "SERVICE: making the $RELEASE ($SUITE) base system with mmdebstrap (once)"
    t=$(date +%s.%N)
    rm -rf "$BASE".*
    # The mirror is no part of the base's name: any mirror gives the same system.
    fetch --clean "$BASE.tar.tmp" --log "$BASE.log" mmdebstrap --format=tar \
        "${BASE_ARGS[@]}" "$BASE.tar.tmp" ${SERVICE_MIRROR:+"deb $SERVICE_MIRROR $SUITE main"} </dev/null ||
        { tail -n 5 "$BASE.log" >&2
          skip "mmdebstrap of the $RELEASE base system failed twice (no network to ${SERVICE_MIRROR:-the Debian mirror}?)"; }
    rm -f "$BASE.log"
    mv "$BASE.tar.tmp" "$BASE.tar"
    echo "SERVICE: base system made in $(elapsed "$t") s"
fi
if [ ! -f "$CPIO" ]; then
    rm -rf "$BASE".*.cpio "$BASE.tmp" && mkdir "$BASE.tmp"
    tar -C "$BASE.tmp" -xf "$BASE.tar"
    (cd "$BASE.tmp" && rm -rf "${PRUNE[@]}")
    # Uncompressed: the kernel unpacks it faster than it could inflate it under TCG.
    (cd "$BASE.tmp" && find . | cpio -o -H newc --quiet) > "$CPIO.tmp"
    rm -rf "$BASE.tmp"
    mv "$CPIO.tmp" "$CPIO"
fi
flock -u 8

# --- the package of this build --------------------------------------------------
# Made here from the build tree, so the test always installs the binary CTest was given.
rm -rf "$WORK" && mkdir -p "$WORK/deb" "$WORK/root"
cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/deb" > "$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log" >&2; die "cpack failed"; }
debs=("$WORK"/deb/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || die "cpack made no single package: ${debs[*]}"
DEB=${debs[0]}
# The same tree packed with a higher version, which the checks install over
# the running service.
UPGRADE=$("$HERE/../packaging/bump-version" "$DEB" "$(dpkg-deb --field "$DEB" Version)+upgrade" \
    "$WORK/upgrade") || die "cannot repack $(basename "$DEB") with a higher version"

# --- the guest's own files: a second cpio over the cached one ----------------------
# The base is unpacked, the package installed into it by dpkg in a chroot
# (never dpkg-deb -x, which would replace the merged-/usr symlinks), and
# everything that changed since the unpacking becomes the second archive;
# the kernel unpacks both, the second over the first.
R=$WORK/root
tar -C "$R" -xf "$BASE.tar"
touch "$WORK/unpacked"
cp "$DEB" "$R/tmp/"
chroot "$R" dpkg -i "/tmp/$(basename "$DEB")" > "$WORK/dpkg.log" 2>&1 ||
    { cat "$WORK/dpkg.log" >&2; die "dpkg -i of the package failed in the chroot"; }
rm "$R/tmp/$(basename "$DEB")"
mkdir -p "$R/var/tmp/tarn-pivot-upgrade"
cp "$UPGRADE" "$R/var/tmp/tarn-pivot-upgrade/"
# The apt repositories the guest serves itself through a file: source, one
# snapshot after another, as an operator republishing would.
"$HERE/repo-prepare" ${PUBLISHER:+--publisher} "$R" "$DEB" > "$WORK/repo-prepare.log" 2>&1 ||
    { cat "$WORK/repo-prepare.log" >&2; die "preparing the apt repositories failed"; }
# The publishing machine's checkout: what publish-repo runs from (and the
# keyring package's maker with what it reads), and the service and timer
# with their settings as shipped.
if [ -n "$PUBLISHER" ]; then
    SRC=$HERE/../..
    install -D -m 755 -t "$R/srv/tarn_pivot/scripts" "$SRC/scripts/publish-repo"
    install -D -m 755 -t "$R/srv/tarn_pivot/packaging/keyring" "$SRC/packaging/keyring/make-keyring-deb"
    install -D -m 644 -t "$R/srv/tarn_pivot/packaging" "$SRC/packaging/CMakeLists.txt"
    install -D -m 644 -t "$R/srv/tarn_pivot/packaging/debian" "$SRC/packaging/debian/copyright"
    install -D -m 644 -t "$R/srv/tarn_pivot/packaging/publisher" "$SRC"/packaging/publisher/tarn-pivot-publish.*
fi
# The same packages over HTTP, from nginx on the host (http-serve.sh).
trap 'http_stop; boot_stop' EXIT
http_start "$WORK" "$DEB"
mkdir -p "$R/lib/modules/extra"
cp "$K"/configfs.ko* "$K"/e1000.ko* "$M/gpio-sim.ko" "$R/lib/modules/extra/"
install -m 755 "$HERE/guest/fake-pi" "$HERE/guest/checks" "$R/usr/local/sbin/"
echo "$GUEST_RELEASE" >"$R/etc/tarn-test-release"
install -D -m 644 -t "$R/usr/local/lib/tarn-test" "$HERE/../harness/guest.sh" "$HERE/guest/suite.sh" \
    "$HERE/guest/repo-checks" "$HERE/guest/http-checks" "$HERE/guest/daily-checks" "$HERE/guest/publisher-checks"
install -D -m 644 "$HERE/guest/10-http-repo.network" "$R/etc/systemd/network/10-http-repo.network"
install -m 644 "$HERE/guest/fake-pi.service" "$HERE/guest/checks.service" "$R/etc/systemd/system/"
# The service starts at boot, on the board the fake board unit has set up.
chroot "$R" systemctl enable --quiet tarn-pivot.service fake-pi.service checks.service ||
    die "systemctl enable failed in the chroot"
# A getty on the console would hang it up (vhangup) under the checks' output;
# the rest is work a headless guest without modules or logins need not do
# (on 2 emulated CPUs it all adds up to seconds of boot).
for unit in serial-getty@ttyS0.service getty@tty1.service systemd-logind.service \
    systemd-user-sessions.service systemd-update-utmp.service systemd-update-utmp-runlevel.service \
    modprobe@.service kmod-static-nodes.service systemd-modules-load.service \
    dev-hugepages.mount sys-kernel-debug.mount sys-kernel-tracing.mount sys-fs-fuse-connections.mount \
    proc-sys-fs-binfmt_misc.automount systemd-binfmt.service systemd-pstore.service \
    apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer fstrim.timer; do
    ln -sf /dev/null "$R/etc/systemd/system/$unit"
done
# No generator has anything to do here (no fstab, no disks, no sysv scripts),
# and each runs at boot and at every daemon-reload. The package's own waits
# for the device units of the board's device tree, which the fake Pi lays
# over /sys/firmware only after boot, and whose window is a plain file:
# fake-pi.service orders the service after the board instead.
mkdir -p "$R/etc/systemd/system-generators"
for generator in "$R"/usr/lib/systemd/system-generators/*; do
    ln -sf /dev/null "$R/etc/systemd/system-generators/$(basename "$generator")"
done
(cd "$R" && find . -cnewer "$WORK/unpacked" | cpio -o -H newc --quiet) > "$WORK/overlay.cpio"
rm -rf "$R"
cat "$CPIO" "$WORK/overlay.cpio" > "$WORK/initramfs.cpio"
echo "SERVICE: prepared in $(elapsed "$t_all") s; booting $RELEASE ($SUITE) on $KVER with $(basename "$DEB")"

# --- boot; the guest powers itself off when done ------------------------------------
# Its longest silence on the console is the boot itself, up to its first
# line (kernel, systemd, the checks' unit): under a minute warm on a busy
# 2-core machine.
boot_guest --deadline "${SERVICE_TIMEOUT:-2000}" --stall 300 --powers-off "service.$SUITE" "$WORK/console.log" \
    qemu-system-x86_64 -accel tcg -cpu max -m 1024 -smp 2 \
    -display none -no-reboot -nodefaults -serial "file:$WORK/console.log" \
    -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio" "${HTTP_QEMU[@]}" \
    -append "console=ttyS0 rdinit=/lib/systemd/systemd quiet systemd.show_status=0 panic=-1" || true
rm -f "$WORK/initramfs.cpio"
http_stop
echo "SERVICE: guest wall time $BOOT_SECONDS s ($BOOT_TRIES boot(s)), whole test $(elapsed "$t_all") s, console in $WORK/console.log"
passed=0 failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
read_verdict "" "$WORK/console.log"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
