# shellcheck shell=bash
# Sourced by the scripts that boot emulated Raspberry Pi boards (./run.sh and
# ../service/arm.sh): QEMU 10 in its Debian 13 chroot, how to run it there,
# and how to read back QEMU's log of the writes to the GPIO block. The
# caller sources ../harness/steps.sh (fetch) and defines skip (a step that
# cannot run) and CACHE (the chroot's cache); this file sources
# ../harness/verdict.sh, which reads the guest's verdict.
source "$(dirname "${BASH_SOURCE[0]}")/../harness/verdict.sh"

# The host's own Debian mirror: the first Debian URI in its apt sources.
mirror() {
    [ -z "${BOARDS_MIRROR:-}" ] || { echo "$BOARDS_MIRROR"; return; }
    { cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true; } |
        sed -n -e 's/^URIs: *\([^ ]*debian\/*\)$/\1/p' -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*debian\/*\) .*/\2/p' | head -n 1
}

# Debian 12's QEMU 7.2 has no raspi4b. Debian 13's qemu-system-arm (which holds
# qemu-system-aarch64 too) is installed into a chroot of its own, kept in the
# cache; its apt sources are removed, so no mirror address stays there.
# ensure_qemu10: makes it under $CACHE/qemu10 unless it is there; sets ROOT
ensure_qemu10() {
    ROOT=$CACHE/qemu10
    if [ ! -x "$ROOT/usr/bin/qemu-system-aarch64" ] || [ ! -x "$ROOT/usr/bin/qemu-system-arm" ]; then
        MIRROR=$(mirror)
        [ -n "$MIRROR" ] || skip "no Debian mirror in the host's apt sources (set BOARDS_MIRROR)"
        echo "BOARDS: making QEMU 10's chroot (Debian 13, qemu-system-arm) in $ROOT"
        rm -rf "$ROOT"
        fetch --clean "$CACHE/.qemu10.new" --log "$CACHE/.mmdebstrap.log" mmdebstrap --variant=essential \
            --include=qemu-system-arm --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
            --dpkgopt='path-exclude=/usr/share/locale/*' --customize-hook='rm -f "$1/etc/apt/sources.list"' \
            trixie "$CACHE/.qemu10.new" "deb $MIRROR trixie main" </dev/null ||
            { tail -n 5 "$CACHE/.mmdebstrap.log"; skip "mmdebstrap of QEMU 10's chroot failed twice (no network to $MIRROR?)"; }
        mv "$CACHE/.qemu10.new" "$ROOT"
        rm -f "$CACHE/.mmdebstrap.log"
    fi
}

# aptx COMMAND...: an apt command on the throw-away state in $APT_TMP, for
# the architectures APT_ARCHES
aptx() {
    local opts=(-o Dir::State="$APT_TMP/state" -o Dir::State::status="$APT_TMP/status"
        -o Dir::Cache="$APT_TMP/cache" -o Dir::Etc::SourceList="$APT_TMP/sources.list"
        -o Dir::Etc::SourceParts=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
        -o APT::Architecture="${APT_ARCHES[0]}" -o Debug::NoLocking=1 -o APT::Sandbox::User=root) a
    for a in "${APT_ARCHES[@]}"; do opts+=(-o APT::Architectures::="$a"); done
    "$@" "${opts[@]}"
}
# apt_state SUITE ARCH...: a new throw-away apt state in $APT_TMP with the
# mirror's SUITE for those architectures (the first is apt's own), its lists
# fetched; the host's apt set-up and dpkg architectures are not touched.
# APT_WHO names the caller in its progress line. The caller removes
# $APT_TMP when done.
apt_state() {
    local suite=$1
    shift
    APT_ARCHES=("$@")
    MIRROR=$(mirror)
    [ -n "$MIRROR" ] || skip "no Debian mirror in the host's apt sources (set BOARDS_MIRROR)"
    APT_TMP=$(mktemp -d)
    mkdir -p "$APT_TMP/state/lists/partial" "$APT_TMP/cache/archives/partial" "$APT_TMP/debs"
    : >"$APT_TMP/status"
    echo "deb [arch=$(IFS=,; echo "$*") signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR $suite main" \
        >"$APT_TMP/sources.list"
    echo "${APT_WHO:-BOARDS}: fetching from $suite ($*, $MIRROR)"
    aptx fetch apt-get update -qq >/dev/null 2>&1 || skip "apt-get update of a throw-away apt state ($suite) failed twice (no network to $MIRROR?)"
}
# in_qemu10 OUT QEMU ARG... &: runs QEMU chrooted in a mount namespace of
# its own, which takes the bind mounts of OUT (seen by QEMU as /mnt/run),
# /dev and /proc with it when it ends. Only as a background job: the job's
# subshell execs, so that $! is QEMU's PID (every step after it execs too)
# and killing it ends QEMU, not a shell that would leave QEMU running.
in_qemu10() {
    exec unshare -m sh -c '
        root=$1 out=$2; shift 2
        mount --make-rprivate /
        mkdir -p "$root/mnt/run"
        mount --bind "$out" "$root/mnt/run" && mount --bind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
            exec chroot "$root" "$@"' sh "$ROOT" "$@"
}

# gpio_writes MMIO-LOG [SOC]: "OFFSET VALUE" per write to the GPIO block,
# offsets within the block (QEMU 10 traces the absolute address); with SOC
# rp1, the writes to the RP1's 1 MiB window (the Pi 5's board)
gpio_writes() {
    local region='(bcm2835|bcm2838)_gpio' mask=0xfff format='0x%02x 0x%x\n'
    [ "${2:-}" != rp1 ] || region=nvme-cmb mask=0xfffff format='0x%05x 0x%x\n'
    # shellcheck disable=SC2059 # the format is one of the two here
    grep -aE "name '$region'" "$1" 2>/dev/null |
        sed -E 's/.* addr 0x([0-9a-f]+) value 0x([0-9a-f]+).*/\1 \2/' |
        while read -r addr value; do printf "$format" $((0x$addr & mask)) $((0x$value)); done
}

# guest_verdicts NAME BEGIN END CONSOLE: the guest's own "ok: ", "FAIL: "
# and "note: " lines from BEGIN to END on its console, as the caller's pass
# and fail (with "NAME: " before them) and indented notes; a fail for a
# console cut short, without a check, or with a tally that disagrees
# (read_verdict, ../harness/verdict.sh, which says more)
guest_verdicts() { read_verdict "$@"; }

# --- a write log ($LOG, as gpio_writes makes it), run by run -------------------
# The guest writes MARK_BEGIN+N and MARK_END+N to an offset the block does not
# use before and after its run N, so that the write log can be cut per run:
# 0xffc of the BCM GPIO block, 0x30000 of the RP1's window, past its three
# blocks (the caller sets MARK_OFFSET per board).
MARK_OFFSET=0xffc MARK_BEGIN=$((0x7a000000)) MARK_END=$((0x7e000000))
# run_writes N: the writes of run N, markers left out
run_writes() {
    awk -v off=$MARK_OFFSET -v b=$(printf '0x%x' $((MARK_BEGIN + $1))) -v e=$(printf '0x%x' $((MARK_END + $1))) '
        $1 == off && $2 == b { on = 1; next }
        $1 == off && $2 == e { on = 0; next }
        on' "$LOG"
}
# writes_before N: every write before run N began
writes_before() { awk -v off=$MARK_OFFSET -v b=$(printf '0x%x' $((MARK_BEGIN + $1))) '$1 == off && $2 == b { exit } { print }' "$LOG"; }
# BCM2835/6/7: the pull writes (GPPUD, GPPUDCLK0) of run N, on one line
pull_writes() { run_writes "$1" | awk '$1 == "0x94" || $1 == "0x98"' | tr '\n' ' ' | sed 's/ $//'; }
# shellcheck disable=SC2034 # (used by the scripts that source this)
PULL_UP="0x94 0x2 0x98 0x10 0x94 0x0 0x98 0x0"
# shellcheck disable=SC2034
PULL_OFF="0x94 0x0 0x98 0x10 0x94 0x0 0x98 0x0"

# The order of run N's writes, as a line of names, a run of one kind of write
# named once: GPFSEL0 (GPIO 4's function, by its value), the pull registers,
# the kernel's edge-detect enables (on when a bit is set, off when cleared,
# and the event-status writes of a disable).
write_order() {
    local off val o name last=
    run_writes "$1" | while read -r off val; do
        o=$((off))
        if [ $o = 0 ]; then
            case $(((val >> 12) & 7)) in 0) name=GPFSEL0:input ;; 4) name=GPFSEL0:ALT0 ;; *) name=GPFSEL0:other ;; esac
        elif [ $o -le $((0x14)) ]; then name=GPFSEL1-5
        elif [ $o = $((0x40)) ] || [ $o = $((0x44)) ]; then name=edges-off
        elif [ $o -ge $((0x4c)) ] && [ $o -le $((0x8c)) ]; then
            [ $((val)) = 0 ] && name=edges-off || name=edges-on
        elif { [ $o -ge $((0x94)) ] && [ $o -le $((0x9c)) ]; } || { [ $o -ge $((0xe4)) ] && [ $o -le $((0xf0)) ]; }; then name=pull
        else name="other($off)"
        fi
        [ "$name" = "$last" ] || printf '%s ' "$name"
        last=$name
    done | sed 's/ $//'
}
# GPIO 4 made an input (by the kernel, as the line is requested), the
# program's pull-up, the kernel's edge enables; at release the program's
# pull-off while the line is still requested, the kernel's edge disables as
# the request is closed, and GPIO 4's earlier function (ALT0) last, once the
# kernel has let the line go: written before that, the kernel would undo it.
ORDER="GPFSEL0:input pull edges-on pull edges-off GPFSEL0:ALT0"
order_right() { [ "$(write_order "$1")" = "$ORDER" ]; }
