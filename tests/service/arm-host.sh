# shellcheck shell=bash
# The host half of the ARM boards under systemd, sourced by ./arm.sh (the
# Pi 3 B) and ./pi5.sh (the Pi 5): the base system they share, the signed
# repository each board installs from, each boot's own archive over the
# base, the boot itself (../harness/boot.sh), the guest's verdict and the
# write log run by run, the boot runner's many boots, and the host's state
# before and after. The board's script says what is its own, before it
# calls arm_main:
#
#   NAME, WHO      its step's name ("ARM packages under systemd") and the
#                  word on its progress lines (ARM-SERVICE)
#   CACHE          its cache (the base systems are in ARM_SERVICE_CACHE)
#   CELLS          its cells, one row each: "LABEL PACKAGE FIELD...", PACKAGE
#                  the index of the cell's package among the script's
#                  arguments (a cell whose package is "-" is left out), the
#                  other fields its own
#   BOOT_LABELS    the cells the boot runner boots (--boots)
#   board_prepare  its kernel, modules, device trees and tools (under its
#                  cache's lock), calling host_before before it fetches or
#                  builds anything
#   board_work     its files of this run in $WORK (tools built for the
#                  guest, device trees)
#   board_cell LABEL
#                  sets DEB (the package the cell installs) and NET ("yes":
#                  the cell takes the package over HTTP, ./http-serve.sh)
#   board_overlay LABEL OV
#                  its files in the boot's archive OV (the board's checks as
#                  usr/local/sbin/board-checks, its modules), and the lines
#                  it adds to OV/etc/tarn-test.env
#   board_qemu LABEL OUT
#                  sets QEMU_ARGS: the machine, its devices, kernel, device
#                  tree and command line (the files in OUT, which in_qemu10
#                  shows QEMU as /mnt/run/); the console is the first
#                  serial port, any other -serial a later one
#   board_writes LABEL OUT
#                  QEMU's write log into OUT/gpio-writes.log ($LOG)
#   board_run LABEL N KIND
#                  the host's checks of run N's writes
#   board_log LABEL
#                  the host's checks of the boot's whole write log
#
# usage (the board's script's own):
#   SCRIPT [--prepare | --cell LABEL | --boots N] PACKAGE...
#     --prepare   the base system and the board's kernel and tools (CTest's
#                 fixture), nothing booted
#     --cell LABEL  that cell alone; a trixie cell runs under CI=true or when
#                 ARM_SERVICE_SUITE names trixie, and is skipped otherwise
#     --boots N   the boot runner: each of BOOT_LABELS booted N times to the
#                 at-boot checks alone, ARM_SERVICE_JOBS at a time; a boot
#                 is good when the guest's verdict, read as every other
#                 (read_verdict), holds: the unit active (running), no
#                 failed start, no restart. A measure for demonstrations,
#                 not for every CI run.
#     neither     every cell, one after the other
# env:   ARM_SERVICE_SUITE  the Debian release of the board's base system:
#                           bookworm (the default) or trixie
#        ARM_SERVICE_CACHE  the base systems (default ~/.cache/tarn-arm-service)
#        ARM_SERVICE_TIMEOUT seconds a boot may take to its verdict (900)
#        ARM_SERVICE_HTTP_TIMEOUT the same for a cell over HTTP (2700)
#        ARM_SERVICE_JOBS   boots at once for --boots (a boot per 2 cores)
#        ARM_SERVICE_BOOT_LABELS  the cells --boots boots (default
#                           BOOT_LABELS, the board's script's)
#        BOARDS_CACHE       QEMU 10's chroot, shared with ../boards/run.sh
#        BOARDS_MIRROR      the Debian mirror (default: the host's own)
# The caller sources ../harness/steps.sh and defines skip and die.

ARM_HOST_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$ARM_HOST_DIR/../boards/lib.sh"
source "$ARM_HOST_DIR/http-serve.sh"

SUITE=${ARM_SERVICE_SUITE:-bookworm}
case $SUITE in
    bookworm) SYSTEMD_MAJOR=252 ;;
    trixie) SYSTEMD_MAJOR=257 ;;
    *) die "ARM_SERVICE_SUITE: $SUITE is neither bookworm nor trixie" ;;
esac

# --- the base system, once per release -------------------------------------------------
# Debian arm64 with armhf as a foreign architecture (and its C library),
# as a 64-bit Raspberry Pi OS has it, systemd, udev, kmod, adduser and
# unattended-upgrades (and its Python: a base of its own for the boards
# over HTTP would cost a second mmdebstrap under qemu-user, far more than
# the larger archive costs the other boots). No gpio group: plain Debian
# has none, and the package's postinst makes it. The guest has no network
# to Debian: no apt sources. Gettys, timers and unattended-upgrades'
# shutdown unit masked, so no boot does work for them. One base serves
# every ARM board of a release; each boot's archive brings its hostname
# and kernel modules.
# shellcheck disable=SC2054 # (commas within one argument)
BASE_ARGS=(--variant=apt --architectures=arm64,armhf
    --include=systemd,systemd-sysv,udev,dbus,kmod,adduser,libc6:armhf,unattended-upgrades
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' "$SUITE")
# shellcheck disable=SC2016 # (the hooks' $1 is mmdebstrap's)
BASE_HOOKS=(
    --customize-hook=': >"$1/etc/machine-id"; rm -f "$1/etc/apt/sources.list"'
    --customize-hook='chroot "$1" systemctl mask --quiet serial-getty@ttyAMA0.service getty@tty1.service systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer dpkg-db-backup.timer unattended-upgrades.service')
# make_base: $BASE_CACHE/base-SUITE-HASH.cpio unless it is there (under that
# cache's lock); sets BASE to its path without .cpio
make_base() {
    local base t status=0
    BASE_CACHE=${ARM_SERVICE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tarn-arm-service}
    mkdir -p "$BASE_CACHE"
    exec 7>"$BASE_CACHE/.lock-$SUITE"
    flock 7
    base=$BASE_CACHE/base-$SUITE-$(printf '%s\n' "${BASE_ARGS[@]}" "${BASE_HOOKS[@]}" | sha256sum | cut -c1-12)
    if [ ! -f "$base.cpio" ]; then
        [ -n "$MIRROR" ] || skip "no Debian mirror in the host's apt sources (set BOARDS_MIRROR)"
        echo "$WHO: making the Debian $SUITE arm64 base system with mmdebstrap (once; ARM programs under qemu-user)"
        t=$SECONDS
        host_before
        rm -rf "$BASE_CACHE/base-$SUITE"-* && mkdir -p "$base.tmp"
        # binfmt_misc entries for the ARM programs of mmdebstrap's maintainer
        # scripts, only while it runs (binfmt_on, ../boards/lib.sh); removed,
        # and binfmt_misc unmounted if mounted here, whatever happens (the
        # exit trap).
        # The emulated core is the Pi 3 B's, a Cortex-A53: QEMU's default
        # (max) has pointer authentication, which Debian 13's arm64
        # programs use and qemu-user emulates slowly (236 s for this base
        # against 80 s). qemu-arm knows no such core and would refuse to
        # run an armhf program: none runs here, and one that did would fail
        # the build, naming the core.
        binfmt_on aarch64 arm
        fetch --log "$base.tmp/mmdebstrap.log" env QEMU_CPU=cortex-a53 mmdebstrap --format=tar --skip=check/qemu \
            "${BASE_ARGS[@]}" "${BASE_HOOKS[@]}" "$base.tmp/base.tar" "deb $MIRROR $SUITE main" </dev/null || status=$?
        binfmt_off
        if [ $status != 0 ]; then
            tail -n 5 "$base.tmp/mmdebstrap.log"
            rm -rf "$base.tmp"
            skip "mmdebstrap of the arm64 base system failed twice (no network to $MIRROR?)"
        fi
        mkdir "$base.tmp/root"
        tar -C "$base.tmp/root" --numeric-owner -xpf "$base.tmp/base.tar"
        # Uncompressed: the kernel unpacks it faster than it could inflate it under TCG.
        (cd "$base.tmp/root" && find . | cpio -o -H newc --quiet) >"$base.cpio.tmp"
        rm -rf "$base.tmp"
        mv "$base.cpio.tmp" "$base.cpio"
        echo "$WHO: base system made in $((SECONDS - t)) s ($(du -m "$base.cpio" | cut -f1) MB)"
    fi
    exec 7>&-
    BASE=$base
}

# --- the host's state -------------------------------------------------------------------
# What a run that makes a base system or fetches a kernel must leave as it
# found (host_state, ../boards/lib.sh: binfmt_misc, dpkg's architectures,
# apt's sources). It is read under binfmt_misc's lock, which a base's
# build holds for minutes: a cell that only boots what its fixtures made
# touches none of it, and reads it only if it has to prepare something
# itself (host_before, called by what prepares, before it starts).
host_before() { [ -n "${HOST_BEFORE:-}" ] || HOST_BEFORE=$(host_state); }

# --- one boot --------------------------------------------------------------------------
# arm_boot LABEL: the cell's archive over the base, its boot to a verdict;
# leaves $WORK/LABEL/console.log and gpio-writes.log
arm_boot() {
    local label=$1 out=$WORK/$1 ov=$WORK/$1/overlay version deadline=${ARM_SERVICE_TIMEOUT:-900}
    rm -rf "$out" && mkdir -p "$ov"/{etc/systemd/system/multi-user.target.wants,usr/local/sbin,usr/local/bin,usr/local/lib/tarn-test,usr/lib/modules,srv}
    DEB='' NET=no
    board_cell "$label"
    # the boot runner's boots check the service at boot and nothing else
    [ "$CHECKS" = all ] || NET=no
    version=$(dpkg-deb -f "$DEB" Version)
    {
        echo "LABEL=$label"
        echo "VERSION=$version"
        echo "NEW_VERSION=$version+1"
        echo "PROGRAM_MD5=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/bin/tarn_pivot | md5sum | cut -d' ' -f1)"
        echo "BASE_SUITE=$SUITE"
        echo "SYSTEMD_MAJOR=$SYSTEMD_MAJOR"
        echo "HOST_TIME=$(date +%s)"
        echo "CHECKS=$CHECKS"
        echo "NET=$NET"
    } >"$ov/etc/tarn-test.env"
    board_overlay "$label" "$ov" || { fail "$label: the boot's own files"; return 1; }
    echo "tarnpi" >"$ov/etc/hostname"
    cp -R "$WORK/repo/srv/tarn-pivot-repos" "$ov/srv/"
    install -m 755 "$ARM_HOST_DIR/guest/first-boot" "$ov/usr/local/sbin/first-boot"
    install -m 644 "$ARM_HOST_DIR/../harness/guest.sh" "$ARM_HOST_DIR/guest/suite.sh" "$ov/usr/local/lib/tarn-test/"
    install -m 644 "$ARM_HOST_DIR/guest/board-checks.service" "$ov/etc/systemd/system/"
    ln -s ../board-checks.service "$ov/etc/systemd/system/multi-user.target.wants/board-checks.service"
    if [ "$NET" = yes ]; then
        install -m 644 "$ARM_HOST_DIR/guest/http-checks" "$ov/usr/local/lib/tarn-test/"
        install -D -m 644 "$ARM_HOST_DIR/guest/10-http-repo.network" "$ov/etc/systemd/network/10-http-repo.network"
        deadline=${ARM_SERVICE_HTTP_TIMEOUT:-2700}
        http_start "$out" "$DEB"
    fi
    # a second archive over the base one: the kernel unpacks both in turn
    (cd "$ov" && find . -mindepth 1 | cpio -o -H newc -R 0:0 --quiet) >"$out/overlay.cpio"
    rm -rf "$ov"
    cat "$BASE.cpio" "$out/overlay.cpio" >"$out/initrd.cpio" && rm -f "$out/overlay.cpio"
    board_qemu "$label" "$out"
    local trace=(-trace "memory_region_ops_write,file=/mnt/run/mmio.log")
    [ "$CHECKS" = all ] || trace=()
    # QEMU runs chrooted (in_qemu10, ../boards/lib.sh), its console in
    # OUT/console.log; the raspi machines never power off, nor does this
    # one: QEMU is ended at the verdict. The boot's longest silence is the
    # first boot's installation and systemd's start after it: about 2
    # minutes on a busy 2-core machine.
    boot_guest --deadline "$deadline" --stall 420 --log "$out/qemu.log" "$NAME/$label" "$out/console.log" \
        in_qemu10 "$out" qemu-system-aarch64 -serial file:/mnt/run/console.log "${QEMU_ARGS[@]}" \
        -initrd /mnt/run/initrd.cpio -display none -monitor none -no-reboot "${trace[@]}" || true
    [ "$NET" != yes ] || http_stop
    [ "$CHECKS" != all ] || board_writes "$label" "$out" || true
    rm -f "$out/mmio.log" "$out/initrd.cpio" "$out"/vmlinuz "$out"/board.dtb
}

# arm_judge LABEL: the guest's lines (its plan, checks and tally), then the
# write log run by run (board_run)
arm_judge() {
    local label=$1 n kind
    out=$WORK/$1 LOG=$WORK/$1/gpio-writes.log
    read_verdict "$label" "$out/console.log"
    while read -r _ n kind; do
        board_run "$label" "$n" "$kind"
    done < <(guest_lines "$out/console.log" | grep -a '^RUN [0-9]* [A-Z-]*$')
    board_log "$label"
    echo "    $label: $BOOT_SECONDS s from QEMU's start to the verdict, $BOOT_TRIES boot(s); console in $out/console.log, writes in $LOG"
}

# many_boots N: the boot runner (--boots)
many_boots() {
    local n=$1 jobs=${ARM_SERVICE_JOBS:-$(($(nproc) / 2))} label i good lost bad
    [ "$jobs" -ge 1 ] || jobs=1
    CHECKS=boot
    if [ -n "${ARM_SERVICE_BOOT_LABELS:-}" ]; then
        # shellcheck disable=SC2206 # a list of words
        BOOT_LABELS=($ARM_SERVICE_BOOT_LABELS)
        for label in "${BOOT_LABELS[@]}"; do cell_row "$label" >/dev/null || die "ARM_SERVICE_BOOT_LABELS: no cell $label"; done
    fi
    echo "$WHO: $n boots of each of ${BOOT_LABELS[*]}, $jobs at a time; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for label in "${BOOT_LABELS[@]}"; do
        for i in $(seq "$n"); do
            while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
            arm_boot_as "$label" "$label.$i" >/dev/null 2>&1 &
        done
    done
    wait
    echo "$WHO: boots done; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for label in "${BOOT_LABELS[@]}"; do
        good=0 lost=0 bad=()
        for i in $(seq "$n"); do
            # every rule of the verdict, its plan and tally too, and the
            # at-boot checks: active (running), no failed start, no restart
            read_verdict --quiet "$label.$i" "$WORK/$label.$i/console.log" >/dev/null
            if [ "$VERDICT_GOOD" = yes ]; then
                good=$((good + 1))
            elif has_verdict "$WORK/$label.$i/console.log"; then
                bad+=("$label.$i")
            else
                lost=$((lost + 1)) bad+=("$label.$i")
            fi
            console_lines "$WORK/$label.$i/console.log" | grep -a '^note: at boot: ' | head -n 1 | sed "s/^note: /    $label.$i: /"
        done
        check "$label: $n boots: $good good (active (running), no failed start, no restart, the verdict whole)$([ $lost = 0 ] || echo ", $lost without a verdict")${bad[*]:+; not good: ${bad[*]}}" \
            test "$good" = "$n" || true
    done
}
# arm_boot_as CELL LABEL: cell CELL's boot, under another label
arm_boot_as() {
    local row
    row=$(cell_row "$1") || return 1
    CELLS+=("$2${row#"$1"}")
    arm_boot "$2"
}
# cell_row LABEL: that cell's row of CELLS
cell_row() {
    local row
    for row in "${CELLS[@]}"; do [ "${row%% *}" != "$1" ] || { echo "$row"; return 0; }; done
    return 1
}

# --- the run ----------------------------------------------------------------------------
passed=0 failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; return 1; fi; }

# arm_main ARG...: the script's arguments, as the usage above
arm_main() {
    local mode=all label labels=() row boots='' i
    case ${1:-} in
        --prepare) mode=prepare; shift ;;
        --cell) mode=cell labels=("${2:-}"); shift 2 || die "usage: --cell LABEL" ;;
        --boots) mode=boots boots=${2:-}; shift 2 || die "usage: --boots N" ;;
    esac
    local deb given=()
    # (the preparation needs no package: they may not be made yet)
    packages_of $mode "$@"
    # the cells of the packages given
    for row in "${CELLS[@]}"; do
        read -r _ i _ <<<"$row"
        [ "${PACKAGES[$i]:--}" = - ] || given+=("$row")
    done
    CELLS=("${given[@]}")
    if [ $mode = cell ]; then
        cell_row "${labels[0]}" >/dev/null || die "no cell ${labels[0]} of these packages"
        # shellcheck disable=SC2034 # (read by the ERR trap of steps.sh, and skip)
        STEP="$NAME: ${labels[0]} on $SUITE"
        [ "$SUITE" = bookworm ] || [ "${CI:-}" = true ] || [ "${ARM_SERVICE_SUITE:-}" = "$SUITE" ] ||
            skip "the $SUITE cell runs under CI=true or with ARM_SERVICE_SUITE=$SUITE"
    elif [ $mode = all ]; then
        for row in "${CELLS[@]}"; do labels+=("${row%% *}"); done
    fi
    [ "$(id -u)" = 0 ] || skip "needs root (mmdebstrap, binfmt_misc, QEMU's chroot)"
    local tool
    for tool in apt-get dpkg-deb mmdebstrap fdtput dtc cpio unshare aarch64-linux-gnu-gcc qemu-aarch64-static qemu-arm-static make; do
        command -v $tool >/dev/null || skip "$tool not found (scripts/setup test installs what scripts/deps/service.txt lists)"
    done
    local t_all=$SECONDS
    HOST_BEFORE=
    [ $mode = cell ] || host_before
    APT_TMP=
    trap 'boot_stop; binfmt_off; http_stop; [ -z "$APT_TMP" ] || rm -rf "$APT_TMP"' EXIT
    boards_qemu10
    QEMU_ROOT=$ROOT
    MIRROR=$(mirror)
    mkdir -p "$CACHE"
    # the board's kernel and tools under its cache's lock, the base under
    # its release's (a cell of the other release need not wait for it)
    exec 9>"$CACHE/.lock"
    flock 9
    board_prepare
    flock -u 9
    make_base
    echo "$WHO: base $(basename "$BASE") ($(du -m "$BASE.cpio" | cut -f1) MB); prepared in $((SECONDS - t_all)) s"
    if [ $mode = prepare ]; then
        pass "$NAME: the $SUITE base system and the board's kernel and tools ready"
    else
        # the repository, as every cell installs from it
        WORK=${WORK:-$CACHE/run-$SUITE}
        [ $mode != cell ] || WORK=$WORK/${labels[0]}
        rm -rf "$WORK" && mkdir -p "$WORK/repo"
        given=()
        for deb in "${PACKAGES[@]}"; do [ "$deb" = - ] || given+=("$deb"); done
        "$ARM_HOST_DIR/repo-prepare" --signed-only "$WORK/repo" "${given[@]}" >"$WORK/repo-prepare.log" 2>&1 ||
            { cat "$WORK/repo-prepare.log"; die "publishing the packages with scripts/publish-repo failed"; }
        board_work
        if [ $mode = boots ]; then
            many_boots "$boots"
        else
            CHECKS=all
            for label in "${labels[@]}"; do
                ROOT=$QEMU_ROOT
                arm_boot "$label"
                arm_judge "$label"
            done
        fi
    fi
    if [ -n "$HOST_BEFORE" ]; then
        HOST_AFTER=$(host_state)
        echo "    host before: $HOST_BEFORE" | tr '\n' ' '; echo
        check "the host's binfmt_misc entries, dpkg architectures and apt sources are as before the run" \
            test "$HOST_AFTER" = "$HOST_BEFORE" || echo "    host after:  $HOST_AFTER" | tr '\n' ' '
    fi
    echo "    $NAME on $SUITE: $((SECONDS - t_all)) s"
    echo "$passed passed, $failed failed"
    [ $failed = 0 ] || exit 1
    exit 0
}
