# shellcheck shell=bash
# Sourced by the scripts that boot emulated Raspberry Pi boards (./run.sh,
# ../service/arm.sh and ../service/pi5.sh): QEMU 10 in its Debian 13 chroot,
# how to run it there, the Pi 5's kernel and device tree, how to read back
# QEMU's log of the writes to the GPIO block, and the host's state with the
# binfmt_misc entries a base system's build needs. The
# caller sources ../harness/steps.sh (fetch) and defines skip (a step that
# cannot run) and CACHE (the chroot's cache); this file sources
# ../harness/boot.sh, which boots a guest and reads its verdict.
source "$(dirname "${BASH_SOURCE[0]}")/../harness/boot.sh"

# packages_of MODE ARG...: PACKAGES, the scripts' package arguments, each a
# package, a directory holding one (as cpack leaves it) or "-" (left out);
# in MODE prepare as given (the packages may not be made yet)
packages_of() {
    local mode=$1 deb found
    shift
    PACKAGES=()
    for deb in "$@"; do
        if [ "$mode" = prepare ]; then PACKAGES+=("$deb"); continue; fi
        if [ -d "$deb" ]; then
            found=("$deb"/*.deb)
            [ ${#found[@]} = 1 ] && [ -f "${found[0]}" ] || die "no single package in $deb: ${found[*]}"
            deb=${found[0]}
        fi
        [ "$deb" = - ] || [ -f "$deb" ] || die "no package $deb"
        PACKAGES+=("$deb")
    done
}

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
# boards_qemu10: the boards' QEMU 10 chroot (ensure_qemu10) for a script
# with a cache of its own: made or checked under the boards' cache lock
# (BOARDS_CACHE), the caller's CACHE left as it was; sets ROOT
boards_qemu10() {
    local CACHE=${BOARDS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/pi-boards}
    mkdir -p "$CACHE"
    exec 8>"$CACHE/.lock"
    flock 8
    ensure_qemu10
    exec 8>&-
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

# Without a window the program writes no register: pinctrl-bcm2835 sets the
# pull the line request asks for in three writes (GPPUD, GPPUDCLK0's bit,
# GPPUDCLK0 cleared; GPPUD is left as it is), where the program's own
# sequence has four. The request and the edge set-up each ask for the
# pull-up; the program's last reconfiguration, before it closes the
# request, for none. And no write brings ALT0 back: the kernel's release
# leaves GPIO 4 an input.
# shellcheck disable=SC2034 # (used by the scripts that source this)
KERNEL_PULL_UP="0x94 0x2 0x98 0x10 0x98 0x0"
# shellcheck disable=SC2034
KERNEL_PULL_OFF="0x94 0x0 0x98 0x10 0x98 0x0"
kernel_pulls_right() { [[ "$(pull_writes "$1") " =~ ^("$KERNEL_PULL_UP ")+"$KERNEL_PULL_OFF "$ ]]; }
ORDER_KERNEL="GPFSEL0:input pull edges-on pull edges-off"

# The Pi 5's kernel: Debian's 16K-page arm64 flavour with the RP1 pin
# controller as a module (CONFIG_PINCTRL_RP1=m), which bookworm's and
# trixie's kernels lack: the newest trixie-backports version that has it,
# found from the suite's index at each fetch, since backports move on.
# These kernels come split: linux-binary-unsigned-V (the image),
# linux-modules-V and linux-base-V (its config in /usr/lib/modules/V/),
# so the small base package tells whether a version has the module before
# the large ones are fetched.
#
# rp1_kernel_pick: in the trixie-backports state of apt_state, sets RP1_KVER
# to that version; leaves its linux-base package unpacked in $APT_TMP/debs/x.
rp1_kernel_pick() {
    local v='' versions tried=() x=$APT_TMP/debs/x
    versions=$(query aptx apt-cache pkgnames linux-base- | sed -n 's/^linux-base-\(.*-arm64-16k\)$/\1/p' | sort -rV)
    [ -n "$versions" ] || skip "no package linux-base-*-arm64-16k:arm64 in trixie-backports"
    for v in $versions; do
        tried+=("$v")
        rm -rf "${APT_TMP:?}/debs" && mkdir -p "$x"
        (cd "$APT_TMP/debs" && aptx fetch apt-get download -qq "linux-base-$v:arm64" >/dev/null 2>&1) || { v= && continue; }
        dpkg-deb -x "$APT_TMP"/debs/linux-base-*.deb "$x"
        grep -qx 'CONFIG_PINCTRL_RP1=m' "$x/usr/lib/modules/$v/config" 2>/dev/null && break
        v=
    done
    [ -n "$v" ] || skip "no trixie-backports arm64-16k kernel with CONFIG_PINCTRL_RP1=m (linux-base-V of ${tried[*]})"
    RP1_KVER=$v
}

# rp1_device_tree [--no-window] DIR QEMU-OPTION...: DIR/board.dtb for the
# Pi 5's board (the options: the machine's CPU, memory and devices):
# QEMU's own tree of its virt machine with the Pi 5's compatible and model,
# so that the program takes its BCM2712 path, and:
# - the RP1's GPIO node as in Debian's bcm2712-rpi-5-b.dtb (IO_BANK0-2,
#   SYS_RIO0-2, PADS_BANK0-2, 0xc000 each) moved into the NVMe buffer,
#   where Linux puts BAR 2 on this machine (RP1_WINDOW, checked in the
#   guest): the three blocks at 0x0, 0x10000 and 0x20000 of it, as in
#   /dev/gpiomem0. Three spare GIC SPIs stand in for the RP1's per-bank
#   interrupts; the driver needs no clock, reset or PCIe parent;
# - the BCM2712's own GPIO banks as Debian's bcm2712.dtsi has them, for
#   the gpio-brcmstb driver: gio (banks of 32 and 22 lines, an interrupt
#   of its own, a spare SPI here) and gio_aon (17 and 6, no interrupt),
#   0x40 bytes each, at 0x40000 and 0x44000 of the same buffer: four more
#   chips, which take the low numbers when they come first, as on a real
#   Pi 5;
# - unless --no-window (a mainline tree, as Debian's), the window's own
#   node as in Raspberry Pi OS's tree (raspberrypi,gpiomem, chardev-name
#   gpiomem0) over the RP1's 0x30000 bytes, to which its driver binds.
# The virt machine's PL061 GPIO controller (and the gpio-keys node on it)
# is switched off (and the tree made only if both were found): a Pi 5 has
# none, and as a built-in driver's it would be gpiochip0 before any of the
# chips above.
RP1_WINDOW=0x8000000000
rp1_device_tree() {
    local window=yes
    [ "$1" != --no-window ] || { window=no; shift; }
    local out=$1 hi=$((RP1_WINDOW >> 32)) lo=$((RP1_WINDOW & 0xffffffff)) node
    shift
    (in_qemu10 "$out" qemu-system-aarch64 -M virt,dumpdtb=/mnt/run/virt.dtb "$@" -display none) >/dev/null 2>&1 || return 1
    node=$(printf '\tpinctrl@%x {\n\t\tcompatible = "raspberrypi,rp1-gpio";\n\t\treg = <0x%x 0x%x 0x0 0xc000>, <0x%x 0x%x 0x0 0xc000>, <0x%x 0x%x 0x0 0xc000>;\n\t\tgpio-controller;\n\t\t#gpio-cells = <2>;\n\t\tinterrupt-controller;\n\t\t#interrupt-cells = <2>;\n\t\tinterrupts = <0 200 4>, <0 201 4>, <0 202 4>;\n\t};' \
        $((RP1_WINDOW)) $hi $lo $hi $((lo + 0x10000)) $hi $((lo + 0x20000)))
    node+=$(printf '\n\tgpio@%x {\n\t\tcompatible = "brcm,bcm7445-gpio", "brcm,brcmstb-gpio";\n\t\treg = <0x%x 0x%x 0x0 0x40>;\n\t\tinterrupts = <0 203 4>;\n\t\tgpio-controller;\n\t\t#gpio-cells = <2>;\n\t\tinterrupt-controller;\n\t\t#interrupt-cells = <2>;\n\t\tbrcm,gpio-bank-widths = <32 22>;\n\t};\n\tgpio@%x {\n\t\tcompatible = "brcm,bcm7445-gpio", "brcm,brcmstb-gpio";\n\t\treg = <0x%x 0x%x 0x0 0x40>;\n\t\tgpio-controller;\n\t\t#gpio-cells = <2>;\n\t\tbrcm,gpio-bank-widths = <17 6>;\n\t};' \
        $((RP1_WINDOW + 0x40000)) $hi $((lo + 0x40000)) $((RP1_WINDOW + 0x44000)) $hi $((lo + 0x44000)))
    [ $window = no ] || node+=$(printf '\n\tgpiomem@%x {\n\t\tcompatible = "raspberrypi,gpiomem";\n\t\treg = <0x%x 0x%x 0x0 0x30000>;\n\t\tchardev-name = "gpiomem0";\n\t};' \
        $((RP1_WINDOW)) $hi $lo)
    dtc -q -I dtb -O dts "$out/virt.dtb" |
        sed -e 's/^\tcompatible = "linux,dummy-virt";/\tcompatible = "raspberrypi,5-model-b", "brcm,bcm2712";/' \
            -e 's/^\tmodel = "linux,dummy-virt";/\tmodel = "Raspberry Pi 5 Model B (QEMU virt, RP1 GPIO in an NVMe buffer)";/' \
            -e '/^\tpl061@[0-9a-f]* {$/a\\t\tstatus = "disabled";' -e '/^\tgpio-keys {$/a\\t\tstatus = "disabled";' |
        awk -v node="$node" '{ line[NR] = $0 } END { for (i = NR; i > 0; i--) if (line[i] == "};") { last = i; break }
            for (i = 1; i <= NR; i++) { if (i == last) print node; print line[i] } }' >"$out/board.dts" &&
        [ "$(grep -P -A1 '^\t(pl061@[0-9a-f]+|gpio-keys) \{$' "$out/board.dts" | grep -cP '^\t\tstatus = "disabled";$')" = 2 ] &&
        dtc -q -I dts -O dtb -o "$out/board.dtb" "$out/board.dts" && rm -f "$out/virt.dtb"
}

# RP1: who wrote what. The guest prints the kernel's own record of its
# register writes in run N (the regmap_reg_write trace: block offset and
# value) as "REGMAP N OFFSET VALUE" lines; matched in order against the
# run's writes, the rest are the program's. The guest empties the trace a
# moment before it writes the run's begin marker, so a write the kernel
# makes in between (the acknowledgement of a press) is in the trace but
# before the run in QEMU's log: a trace entry that no write still to come
# in the run matches is passed over, so it cannot hold up the match of
# every kernel write after it. rp1_tagged N: run N's writes, each with k
# (the kernel's) or p (the program's).
rp1_tagged() {
    local n=$1 kernel=() writes=() keys=() i=0 t j key
    mapfile -t kernel < <(console_lines "$out/console.log" | awk -v n="$n" '$1 == "REGMAP" && $2 == n { print $3, $4 }')
    mapfile -t writes < <(run_writes "$n")
    for t in "${!writes[@]}"; do
        key=${writes[t]}
        keys[t]="$((${key% *} & 0xffff)) $((${key#* }))"
    done
    for i in "${!kernel[@]}"; do kernel[i]="$((0x${kernel[i]% *})) $((0x${kernel[i]#* }))"; done
    i=0
    for t in "${!writes[@]}"; do
        while [ $i -lt ${#kernel[@]} ] && [ "${kernel[i]}" != "${keys[t]}" ]; do
            for ((j = t + 1; j < ${#writes[@]}; j++)); do [ "${keys[j]}" != "${kernel[i]}" ] || break; done
            [ $j = ${#writes[@]} ] || break
            i=$((i + 1))
        done
        if [ $i -lt ${#kernel[@]} ] && [ "${kernel[i]}" = "${keys[t]}" ]; then
            echo "${writes[t]} k"
            i=$((i + 1))
        else
            echo "${writes[t]} p"
        fi
    done
}
# The order of run N's writes on the RP1, a run of one kind named once: the
# kernel's request of line 4 as an input (SYS_RIO0's OE cleared, FUNCSEL 5), its
# edge set-up (CTRL's edge bits, PCIE_INTE set) and release (PCIE_INTE
# cleared, the IRQ-reset bit); the program's writes to GPIO 4's pad (by the
# pull they set), to its CTRL (by the function) and to SYS_RIO.
rp1_order() {
    local off val who o v name last=
    rp1_tagged "$1" | while read -r off val who; do
        o=$((off)) v=$((val)) name="$who:other($off)"
        if [ "$who" = k ]; then
            case $o in
                $((0x13004))) name=kernel:OE-clear ;;
                $((0x24))) [ $((v & 0x1f)) != 5 ] || name=kernel:FUNCSEL5 ;;
                $((0x3024)) | $((0x211c))) name=kernel:edges ;;
                $((0x2024))) [ $((v & 0x10000000)) = 0 ] && name=kernel:edges || name=kernel:release ;;
                $((0x311c))) name=kernel:release ;;
            esac
        elif [ $o = $((0x20014)) ]; then
            case $(((v >> 2) & 3)) in 0) name=pad:off ;; 1) name=pad:down ;; 2) name=pad:up ;; *) name=pad:both ;; esac
        elif [ $o = $((0x24)) ]; then
            [ $((v & 0x1f)) = 0 ] && name=CTRL:ALT0 || name=CTRL:other
        elif [ $o -ge $((0x10000)) ] && [ $o -lt $((0x1c000)) ]; then name=RIO
        fi
        [ "$name" = "$last" ] || printf '%s ' "$name"
        last=$name
    done | sed 's/ $//'
}
# The kernel's request writes before the program's pull-up; at the stop the
# program's pull-off while the line is still requested, the kernel's
# release, then the program's restore: the pad (the pull left off), GPIO 4's
# function (ALT0, as the guest set it), the RIO bits.
ORDER_RP1="kernel:OE-clear kernel:FUNCSEL5 pad:up kernel:edges pad:off kernel:release pad:off CTRL:ALT0 RIO"
rp1_order_right() { [ "$(rp1_order "$1")" = "$ORDER_RP1" ]; }
# The program's writes to the pad block in run N, and what they must be on
# a pad the guest seeded with 0x56 (input enabled, pull-down, Schmitt
# trigger, 4 mA) before the run: the pull-up (bits 3:2 = 10), the pull off
# (00), the pad restored with its pull off; every other bit as seeded, no
# other line's pad.
RP1_PAD_SEED=0x56
rp1_pad_writes() { rp1_tagged "$1" | awk '$3 == "p" && $1 >= "0x20000" && $1 < "0x2c000" { print $1, $2 }' | tr '\n' ' ' | sed 's/ $//'; }
rp1_pad_expected() {
    local up off
    up=$(printf '0x%x' $(((RP1_PAD_SEED & ~0xc) | 0x8))) off=$(printf '0x%x' $((RP1_PAD_SEED & ~0xc)))
    echo "0x20014 $up 0x20014 $off 0x20014 $off"
}
rp1_pads_right() { [ "$(rp1_pad_writes "$1")" = "$(rp1_pad_expected)" ]; }
# A press's writes: the test's own, to GPIO 4's input bits (SYS_RIO0's
# NOSYNC_IN and SYNC_IN) and bank 0's PCIE_INTS, which neither the program
# nor the kernel writes. rp1_unpressed N: run N's writes tagged, those left out.
RP1_PRESS_WRITES="0x10008 0x1000c 0x00124"
rp1_unpressed() { rp1_tagged "$1" | awk -v skip=" $RP1_PRESS_WRITES " 'index(skip, " " $1 " ") == 0'; }
# Without a window, every other write of run N is the kernel's, and the
# pad's are its pull-up (the request) and its pull-off (the program's last
# reconfiguration): on the pad seeded 0x56, 0x5a and 0x52.
rp1_all_kernel() { ! rp1_unpressed "$1" | awk '$3 != "k"' | grep -q .; }
rp1_kernel_pads() { rp1_unpressed "$1" | awk '$3 == "k" && $1 >= "0x20000" && $1 < "0x2c000" { print $1, $2 }' | tr '\n' ' ' | sed 's/ $//'; }
rp1_kernel_pads_expected() {
    printf '0x20014 0x%x 0x20014 0x%x' $(((RP1_PAD_SEED & ~0xc) | 0x8)) $((RP1_PAD_SEED & ~0xc))
}

# --- the host's state, and binfmt_misc entries only while they are needed -------
# Several runs may make base systems at once, each with binfmt_misc entries
# of its own (tarn-ARCH-PID). Each holds BINFMT_LOCK shared while it has
# them; binfmt_misc is mounted, when it is not, by the first of them (under
# BINFMT_LOCK.mount, with BINFMT_MARK left to say a run mounted it) and
# unmounted by the last (the one that then gets BINFMT_LOCK alone).
BINFMT_LOCK=/run/lock/tarn-binfmt.lock BINFMT_MARK=/run/lock/tarn-binfmt.mounted
# host_state: what a run must leave as it found: binfmt_misc (whether the
# host has it mounted, its entries), dpkg's architectures, and apt's
# sources and keyrings. Other runs' entries, and a mount made by a run
# for its entries, are theirs and left out; this run's own are in. It
# waits only for a run that holds binfmt_misc alone (an unmount, or a
# run of an older script).
host_state() {
    local mounted entries
    {
        flock -s 5
        mounted=$(grep -c ' /proc/sys/fs/binfmt_misc binfmt_misc ' /proc/mounts) || true
        [ ! -e "$BINFMT_MARK" ] || mounted=0 # (a run's, for its entries)
        entries=$(ls /proc/sys/fs/binfmt_misc 2>/dev/null | grep -vxE 'register|status' |
            grep -vE "^tarn-[a-z0-9]+-([0-9]+)$" ; ls /proc/sys/fs/binfmt_misc 2>/dev/null | grep -E "^tarn-[a-z0-9]+-$$\$") || true
    } 5>"$BINFMT_LOCK"
    echo "binfmt_misc: the host's mount(s): $mounted; entries: $(echo "$entries" | sort | tr '\n' ' ')"
    echo "dpkg architectures: $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ')"
    echo "apt sources: $(find /etc/apt/sources.list /etc/apt/sources.list.d /etc/apt/trusted.gpg.d /etc/apt/keyrings \
        -type f -exec sha256sum {} + 2>/dev/null | sort | sha256sum | cut -c1-16)"
}
# binfmt_on ARCH...: a binfmt_misc entry per ARCH (aarch64, arm) for its
# qemu-user interpreter, for the ARM maintainer scripts of an mmdebstrap
# run, named after this run (tarn-ARCH-PID), beside any other run's;
# binfmt_misc mounted first if it is not. Flag F: the interpreter is
# opened now, so it works inside the chroot too. binfmt_off removes them
# (and unmounts binfmt_misc if a run mounted it and no other run holds
# entries); the caller runs it on every way out.
BINFMT_ENTRIES=()
binfmt_on() {
    local bf=/proc/sys/fs/binfmt_misc arch magic mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    exec 6>"$BINFMT_LOCK"
    flock -s 6
    {
        flock 4
        if [ ! -e $bf/register ]; then mount -t binfmt_misc binfmt_misc $bf && : >"$BINFMT_MARK"; fi
    } 4>"$BINFMT_LOCK.mount"
    for arch; do
        case $arch in
            aarch64) magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' ;;
            arm) magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' ;;
        esac
        echo ":tarn-$arch-$$:M::$magic:$mask:$(command -v "qemu-$arch-static"):F" >$bf/register
        BINFMT_ENTRIES+=("tarn-$arch-$$")
    done
}
binfmt_off() {
    local e
    for e in "${BINFMT_ENTRIES[@]}"; do [ ! -e "/proc/sys/fs/binfmt_misc/$e" ] || echo -1 >"/proc/sys/fs/binfmt_misc/$e"; done
    [ ${#BINFMT_ENTRIES[@]} != 0 ] || return 0
    BINFMT_ENTRIES=()
    {
        flock 4
        exec 6>&-
        # the last run with entries unmounts what a run mounted: alone on
        # BINFMT_LOCK now, no other run has its share
        if [ -e "$BINFMT_MARK" ] && { flock -n 5 && umount /proc/sys/fs/binfmt_misc && rm -f "$BINFMT_MARK"; } 5>"$BINFMT_LOCK"; then :; fi
    } 4>"$BINFMT_LOCK.mount"
}
