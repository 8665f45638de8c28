#!/bin/bash
# Emulated Raspberry Pi boards: QEMU's raspi0, raspi2b and raspi3b machines
# boot Debian's own kernels and device trees, so the kernel's real
# pinctrl-bcm2835 driver runs over QEMU's model of the BCM2835 GPIO block,
# and each board runs the program taken out of its Debian package:
#
#   Pi Zero (BCM2835, ARM1176)    the static ARMv6 package
#   Pi 2 B  (BCM2836, Cortex-A7)  the armhf package
#   Pi 3 B  (BCM2837, Cortex-A53) the arm64 package
#
# QEMU records every MMIO write to the GPIO block, the program's and the
# kernel's, in order. The guest (./init) runs the program several times and
# checks what it can see itself; this script then checks the write log run
# by run, and prints one PASS/FAIL line per check and board.
#
# usage: run.sh ZERO_DEB PI2_DEB PI3_DEB   ("-" leaves that board out)
# env:   BOARDS_CACHE    downloaded kernels, device trees and busybox
#                        (default ~/.cache/pi-boards)
#        BOARDS_WORK     per-board initramfs, console.log, gpio-writes.log
#                        (default $BOARDS_CACHE/run)
#        BOARDS_STALL_TIMEOUT  seconds of silence on a guest's console after
#                        which it is taken as hung and booted once more
#                        (default 120)
# exit:  0 every check passed, 1 a check or the preparation failed,
#        77 skipped: not root, or QEMU or the packages cannot be had
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: emulated Raspberry Pi boards not run: $*"; exit 77; }
die() { echo "FAIL: emulated Raspberry Pi boards: $*"; exit 1; }

[ $# = 3 ] || die "usage: run.sh ZERO_DEB PI2_DEB PI3_DEB"
DEBS=("$@")
for deb in "${DEBS[@]}"; do [ "$deb" = - ] || [ -f "$deb" ] || die "no package $deb"; done
[ "$(id -u)" = 0 ] || skip "needs root (apt-get for QEMU and the boards' kernel packages)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || skip "needs a Debian system (apt-get, dpkg-deb)"

CACHE=${BOARDS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/pi-boards}
WORK=${BOARDS_WORK:-$CACHE/run}
mkdir -p "$CACHE"

# The board table. kernel: the Debian meta package whose image boots that
# machine (arm64's is signed for EFI; the -unsigned twin is the bare Image).
#  name  machine  qemu                kernel                  unsigned  dtb (in the kernel package)   console     GPIO block  arch   C compiler               clock past 2038
BOARDS=(
  "zero  raspi0   qemu-system-arm     linux-image-rpi:armel   no        bcm2835-rpi-zero.dtb          0x20201000  0x20200000  armel  arm-linux-gnueabi-gcc    yes"
  "pi2   raspi2b  qemu-system-arm     linux-image-armmp:armhf no        bcm2836-rpi-2-b.dtb           0x3f201000  0x3f200000  armhf  arm-linux-gnueabihf-gcc  yes"
  "pi3   raspi3b  qemu-system-aarch64 linux-image-arm64:arm64 yes       bcm2837-rpi-3-b.dtb           0x3f201000  0x3f200000  arm64  aarch64-linux-gnu-gcc    no"
)
# the cross toolchain's sysroot, for a dynamic program's loader and libraries
sysroot_of() { case $1 in arm64) echo /usr/aarch64-linux-gnu ;; armhf) echo /usr/arm-linux-gnueabihf ;; *) echo /usr/arm-linux-gnueabi ;; esac; }

# one preparation at a time per cache; the boots themselves need no lock
exec 9>"$CACHE/.lock"
flock 9

# --- packages ------------------------------------------------------------------
# QEMU and the device-tree tools are installed; the boards' kernels and
# busybox are only downloaded, and the few files used are kept in the cache.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
HOST_PKGS=(qemu-system-arm device-tree-compiler cpio)
missing_host() { NEED=(); for p in "${HOST_PKGS[@]}"; do installed "$p" || NEED+=("$p"); done; [ ${#NEED[@]} -gt 0 ]; }
# What each board boots, from the apt lists: "NAME KERNEL-PACKAGE VERSION
# BUSYBOX-VERSION" per board in $RESOLVED. Asking apt-cache takes seconds on
# a busy machine, so the answer is kept until the lists change.
RESOLVED=$CACHE/resolved
resolve_all() {
    [ -s "$RESOLVED" ] && [ "$RESOLVED" -nt /var/lib/apt/lists ] && return 0
    local metas=() name machine qemu meta unsigned dtb console gpio arch cc clock
    for i in 0 1 2; do read -r name machine qemu meta unsigned dtb console gpio arch cc clock <<<"${BOARDS[$i]}"; metas+=("$meta"); done
    # each meta package's first linux-image-N... dependency
    local images versions wanted=() pkg
    images=$(apt-cache depends "${metas[@]}" 2>/dev/null | awk '
        /^[^ ]/ { meta = $1; next }
        $1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ && !(meta in image) { sub(/:.*/, "", $2); image[meta] = $2; print meta, $2 }')
    for i in 0 1 2; do
        read -r name machine qemu meta unsigned dtb console gpio arch cc clock <<<"${BOARDS[$i]}"
        pkg=$(awk -v m="$meta" '$1 == m { print $2 }' <<<"$images")
        [ -n "$pkg" ] || return 1
        [ "$unsigned" = yes ] && pkg=$pkg-unsigned
        wanted+=("$pkg:$arch" "busybox-static:$arch")
    done
    versions=$(apt-cache show --no-all-versions "${wanted[@]}" 2>/dev/null | awk '
        /^Package:/ { p = $2 } /^Version:/ { v = $2 } /^Architecture:/ { a = $2 }
        /^$/ { if (p) print p ":" a, v; p = "" } END { if (p) print p ":" a, v }')
    local out=""
    version_of() { awk -v k="$1" '$1 == k { print $2; exit }' <<<"$versions"; }
    for i in 0 1 2; do
        read -r name machine qemu meta unsigned dtb console gpio arch cc clock <<<"${BOARDS[$i]}"
        pkg=${wanted[$((2 * i))]%:*}
        local kver bver
        kver=$(version_of "$pkg:$arch") bver=$(version_of "busybox-static:$arch")
        [ -n "$kver" ] && [ -n "$bver" ] || return 1
        out+="$name $pkg $kver $bver"$'\n'
    done
    printf '%s' "$out" >"$RESOLVED"
}
# board_files NAME: sets PKG, VER (the kernel's) and BBVER for that board
board_files() { read -r _ PKG VER BBVER < <(grep "^$1 " "$RESOLVED"); }
# sets WANT: the boards whose files are not all in the cache yet
missing_downloads() {
    WANT=()
    resolve_all || { WANT=(all); return 0; }
    local name machine qemu meta unsigned dtb console gpio arch cc clock
    for i in 0 1 2; do
        [ "${DEBS[$i]}" = - ] && continue
        read -r name machine qemu meta unsigned dtb console gpio arch cc clock <<<"${BOARDS[$i]}"
        board_files "$name"
        [ -f "$CACHE/$PKG-$VER/vmlinuz" ] && [ -f "$CACHE/busybox-$BBVER-$arch/busybox" ] || WANT+=("$name")
    done
    [ ${#WANT[@]} -gt 0 ]
}

# (the list is read whole first: grep -q leaving early would fail the pipe)
known_arch() { local known; known=$(dpkg --print-foreign-architectures); grep -qx "$1" <<<"$known"; }
foreign_missing() {
    local arch
    for arch in armel armhf arm64; do known_arch $arch || return 0; done
    return 1
}
if foreign_missing || missing_host || missing_downloads; then # something to fetch: refresh the lists once
    # apt-get download of another architecture's packages needs it known to dpkg
    for arch in armel armhf arm64; do
        known_arch $arch || dpkg --add-architecture $arch ||
            skip "dpkg --add-architecture $arch failed"
    done
    apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed (no network to the Debian mirror?)"
    rm -f "$RESOLVED"
    resolve_all || skip "the boards' kernel packages or busybox-static are not in the apt lists"
    if missing_host; then
        echo "BOARDS: installing ${NEED[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${NEED[@]}" \
            </dev/null >/dev/null || skip "apt-get install ${NEED[*]} failed"
    fi
fi
for tool in qemu-system-arm qemu-system-aarch64 fdtput cpio; do
    command -v $tool >/dev/null || skip "$tool not found (Debian packages qemu-system-arm, device-tree-compiler, cpio)"
done

# fetch PKG VER ARCH DIR FILES...: download PKG=VER:ARCH, keep the named files
# (shell patterns inside the package) flat in DIR
fetch() {
    local pkg=$1 ver=$2 arch=$3 dir=$4 tmp
    shift 4
    echo "BOARDS: downloading $pkg:$arch $ver"
    tmp=$(mktemp -d "$CACHE/.fetch.XXXXXX")
    if ! (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "$pkg:$arch=$ver" >/dev/null 2>&1); then
        rm -rf "$tmp"
        skip "apt-get download of $pkg:$arch $ver failed"
    fi
    mkdir "$tmp/x" "$tmp/keep"
    dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp/x" --wildcards "$@" ||
        { rm -rf "$tmp"; die "unpacking $pkg:$arch failed"; }
    find "$tmp/x" -type f -exec mv {} "$tmp/keep/" \;
    rm -rf "$dir" && mv "$tmp/keep" "$dir" && rm -rf "$tmp"
}
for i in 0 1 2; do
    [ "${DEBS[$i]}" = - ] && continue
    read -r name machine qemu meta unsigned dtb console gpio arch cc clock <<<"${BOARDS[$i]}"
    board_files "$name"
    if [ ! -f "$CACHE/$PKG-$VER/vmlinuz" ]; then
        fetch "$PKG" "$VER" "$arch" "$CACHE/$PKG-$VER" './boot/vmlinuz-*' "*/$dtb"
        mv "$CACHE/$PKG-$VER"/vmlinuz-* "$CACHE/$PKG-$VER/vmlinuz"
    fi
    [ -f "$CACHE/busybox-$BBVER-$arch/busybox" ] ||
        fetch busybox-static "$BBVER" "$arch" "$CACHE/busybox-$BBVER-$arch" ./bin/busybox
done
flock -u 9

# --- one board: initramfs, boot, write log ---------------------------------------
# boot_board I: leaves $WORK/<name>/console.log and gpio-writes.log
boot_board() {
    local i=$1 name machine qemu meta unsigned dtb console gpio arch cc clock
    read -r name machine qemu meta unsigned dtb console gpio arch cc clock <<<"${BOARDS[$i]}"
    local out=$WORK/$name root=$WORK/$name/root
    rm -rf "$out" && mkdir -p "$root"/{bin,etc,proc,sys,dev,tmp,lib,usr/local/bin}
    board_files "$name"
    local kdir=$CACHE/$PKG-$VER
    cp "$CACHE/busybox-$BBVER-$arch/busybox" "$root/bin/"
    cp "$kdir/$dtb" "$out/board.dtb"
    # QEMU 7.2 does not model the BCM2835 power manager; the armel kernel
    # faults probing it
    [ "$name" = zero ] && fdtput -t s "$out/board.dtb" /soc/watchdog@7e100000 status disabled

    # the program exactly as its package installs it
    dpkg-deb --fsys-tarfile "${DEBS[$i]}" | tar -xO ./usr/bin/tarn_pivot >"$root/usr/local/bin/tarn_pivot" ||
        { echo "FAIL: $name: no ./usr/bin/tarn_pivot in ${DEBS[$i]}"; return 1; }
    chmod 755 "$root/usr/local/bin/tarn_pivot"
    local interp sys lib
    interp=$(readelf -l "$root/usr/local/bin/tarn_pivot" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    if [ -n "$interp" ]; then # a dynamic program: its loader and libraries
        sys=$(sysroot_of "$arch")/lib
        mkdir -p "$root$(dirname "$interp")"
        cp -L "$sys/$(basename "$interp")" "$root$interp"
        for lib in $(readelf -d "$root/usr/local/bin/tarn_pivot" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
            cp -L "$sys/$lib" "$root/lib/"
        done
    fi
    "$cc" -O2 -Wall -Wextra -Werror -static -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 \
        -o "$root/bin/guest-tool" "$HERE/guest-tool.c" ||
        { echo "FAIL: $name: building guest-tool.c with $cc"; return 1; }
    printf 'root:x:0:0:root:/:/bin/sh\npi:x:1000:1000:an unprivileged user:/tmp:/bin/sh\n' >"$root/etc/passwd"
    printf 'root:x:0:\npi:x:1000:\n' >"$root/etc/group"
    printf 'BOARD=%s\nGPIO_BASE=%s\nCLOCK_2038=%s\n' "$name" "$gpio" "$clock" >"$root/board.env"
    install -m 755 "$HERE/init" "$root/init"
    (cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$out/initrd.gz"
    rm -rf "$root"

    # The raspi machines never power off: the guest prints its verdict and
    # idles, and QEMU is ended here. Now and then the emulated Zero hangs, most
    # often early in its boot, sometimes later: all output stops. A guest
    # that prints nothing for a while (its runs print at least every 60 s) is
    # booted once more. A run that hangs does not stop the guest: its checks
    # fail, and the guest's watchdog gives a verdict after 300 s.
    local try pid deadline size last quiet=${BOARDS_STALL_TIMEOUT:-120}
    for try in 1 2; do
        rm -f "$out/console.log" "$out/mmio.log" "$out/qemu.log"
        nice -n -5 "$qemu" -M "$machine" -kernel "$kdir/vmlinuz" -dtb "$out/board.dtb" -initrd "$out/initrd.gz" \
            -append "console=ttyAMA0 earlycon=pl011,$console rdinit=/init iomem=relaxed quiet" \
            -serial "file:$out/console.log" -display none -monitor none -no-reboot \
            -trace "memory_region_ops_write,file=$out/mmio.log" </dev/null 2>"$out/qemu.log" &
        pid=$!
        deadline=$((SECONDS + 400)) size=-1 last=$SECONDS
        until grep -aq '^BOARD-RESULT:' "$out/console.log" 2>/dev/null; do
            kill -0 $pid 2>/dev/null && [ $SECONDS -lt $deadline ] || break
            if [ "$(stat -c %s "$out/console.log" 2>/dev/null || echo 0)" != $size ]; then
                size=$(stat -c %s "$out/console.log" 2>/dev/null || echo 0) last=$SECONDS
            fi
            [ $((SECONDS - last)) -lt "$quiet" ] || break
            sleep 0.25
        done
        kill $pid 2>/dev/null || true
        wait $pid 2>/dev/null || true
        grep -aq '^BOARD-RESULT:' "$out/console.log" 2>/dev/null && break
        echo "BOARDS: $name: boot $try gave no verdict (silent for $((SECONDS - last)) s); last console lines:"
        tail -n 5 "$out/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/    /'
        [ $try = 2 ] || mv "$out/console.log" "$out/console-boot1.log" 2>/dev/null || true
    done
    # "OFFSET VALUE" per write, offsets within the GPIO block
    grep -a "name 'bcm2835_gpio'" "$out/mmio.log" 2>/dev/null |
        sed -E 's/.* addr 0x([0-9a-f]+) value 0x([0-9a-f]+).*/\1 \2/' |
        while read -r addr value; do printf '0x%02x 0x%x\n' $((0x$addr & 0xfff)) $((0x$value)); done \
        >"$out/gpio-writes.log" || true
    rm -f "$out/mmio.log"
}

# --- the checks ---------------------------------------------------------------------
passed=0 failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; return 1; fi; }

# The guest writes MARK_BEGIN+N and MARK_END+N to an offset the block does not
# use before and after its run N, so that the write log can be cut per run.
MARK_OFFSET=0xffc MARK_BEGIN=$((0x7a000000)) MARK_END=$((0x7e000000))
# run_writes N: the writes of run N, markers left out
run_writes() {
    awk -v off=$MARK_OFFSET -v b=$(printf '0x%x' $((MARK_BEGIN + $1))) -v e=$(printf '0x%x' $((MARK_END + $1))) '
        $1 == off && $2 == b { on = 1; next }
        $1 == off && $2 == e { on = 0; next }
        on' "$LOG"
}
# the pull writes (GPPUD, GPPUDCLK0) of run N, on one line
pull_writes() { run_writes "$1" | awk '$1 == "0x94" || $1 == "0x98"' | tr '\n' ' ' | sed 's/ $//'; }
PULL_UP="0x94 0x2 0x98 0x10 0x94 0x0 0x98 0x0"
PULL_OFF="0x94 0x0 0x98 0x10 0x94 0x0 0x98 0x0"
pulls_are() { [ "$(pull_writes "$1")" = "$2" ]; }
no_writes() { [ -z "$(run_writes "$1")" ]; }
show_pulls() { echo "    pull writes of run $1: $(pull_writes "$1")"; }

status=0
for i in 0 1 2; do
    [ "${DEBS[$i]}" = - ] && continue
    read -r name _ <<<"${BOARDS[$i]}"
    start=$SECONDS failed_before=$failed
    boot_board "$i" || { failed=$((failed + 1)); continue; }
    out=$WORK/$name LOG=$WORK/$name/gpio-writes.log
    if ! grep -aq '^BOARD-RESULT:' "$out/console.log" 2>/dev/null; then
        fail "$name: the guest gave no verdict (console in $out/console.log)"
        continue
    fi
    # the guest's own checks, as they stand on its console
    while IFS= read -r line; do
        case $line in
            "ok: "*) pass "$name: ${line#ok: }" ;;
            "FAIL: "*) fail "$name: ${line#FAIL: }" ;;
            "note: "*) echo "    $line" ;;
        esac
    done < <(tr -d '\r' <"$out/console.log" | sed -n '/^BOARD-BEGIN/,/^BOARD-RESULT/p')
    # the write log, run by run ("RUN N KIND" on the console says which is which)
    while read -r _ n kind; do
        case $kind in
            INT | TERM | HUP | TSTP)
                check "$name: run $n ($kind): the pull-up is written in order (GPPUD=2, GPPUDCLK0=1<<4, GPPUD=0, GPPUDCLK0=0), then at release the pull-off (GPPUD=0, GPPUDCLK0=1<<4, GPPUD=0, GPPUDCLK0=0), and no other pull write" \
                    pulls_are "$n" "$PULL_UP $PULL_OFF" || show_pulls "$n" ;;
            USER)
                check "$name: run $n ($kind): no write to the GPIO block while the unprivileged run lasts" \
                    no_writes "$n" || run_writes "$n" | sed 's/^/    write: /' ;;
        esac
    done < <(tr -d '\r' <"$out/console.log" | grep -a '^RUN [0-9]* [A-Z]*$')
    if [ $failed -gt $failed_before ]; then # what the program printed, run by run
        tr -d '\r' <"$out/console.log" | grep -aE '^(RUN [0-9]|out: |err: )' | sed 's/^/    /'
    fi
    echo "    $name: $((SECONDS - start)) s, console in $out/console.log, writes in $LOG"
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
