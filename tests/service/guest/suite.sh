# shellcheck shell=bash disable=SC2034,SC2120 # read by the scripts that source it
# The systemd guests' suite of helpers, sourced by each after
# ../../harness/guest.sh (check, note, section, plan, finish, watchdog):
# the amd64 guest (./checks), the emulated Pi 3 B (../arm-guest/checks) and
# the Pi 5 (../pi5-guest/checks). Here: the unit as systemctl shows it, its
# journal, the checks every board makes of the service systemd started
# (its first start, its process and sandbox, the whole run's filter), and
# apt as repo-checks and http-checks drive it.
UNIT=tarn-pivot
ESC=$'\e'
STOPPED="${ESC}[3m${ESC}[90mtarn:${ESC}[0m task stopped"
FINAL='🚩 program terminated'
STATUS_TEXT='client role, watching GPIO 4'

uptime_s() { cut -d' ' -f1 /proc/uptime; }
now_cs() { # centiseconds since boot
    local up
    read -r up _ < /proc/uptime
    echo $((10#${up%.*} * 100 + 10#${up#*.}))
}
# us MICROSECONDS: as seconds, "none" for 0 or nothing
us() { awk -v t="$1" 'BEGIN { if (t == "" || t == 0) print "none"; else printf "%.2f s", t / 1e6 }'; }
# The guest's clock runs on while the host does not schedule it (TCG on a
# busy machine): a bound on the guest's time is a guard against a hang, set
# well above what the awaited thing needs, never the verdict itself.
wait_until() { # wait_until SECONDS COMMAND...: true once COMMAND is
    local end=$(($(now_cs) + $1 * 100))
    shift
    until "$@"; do
        [ "$(now_cs)" -lt $end ] || return 1
        sleep 0.2
    done
}
prop() { systemctl show -p "$1" --value "${2:-$UNIT}"; } # prop PROPERTY [UNIT]
state() { # "active (running)", as systemctl status puts it
    local s
    s=$(systemctl show -p ActiveState -p SubState --value "${1:-$UNIT}" | paste -sd' ')
    echo "${s% *} (${s#* })"
}
is_state() { [ "$(state)" = "$1" ]; }

# The journal from a mark on: the unit's own lines and systemd's about it.
# The mark is the unit's last entry: journalctl -u finds nothing after a
# cursor that does not match the unit.
mark() { CURSOR=$(journalctl -q -n 1 -o cat -u $UNIT --show-cursor | sed -n 's/^-- cursor: //p'); }
since() { journalctl -q --no-pager -o cat -u $UNIT --after-cursor="$CURSOR" "$@"; }
logged() { since | grep -qF -- "$1"; }
# the stop message first, then the final line
stopped_cleanly_in() { # stopped_cleanly_in JOURNALCTL-ARGS...
    journalctl -q --no-pager -o cat "$@" |
        awk -v s="$STOPPED" -v f="$FINAL" 'index($0, s) { a = NR } index($0, f) { b = NR } END { exit !(a && b > a) }'
}

# with_debug_log COMMAND...: a package command, with systemd at debug
# level meanwhile: only there does it name a main process's exit status
# ("Main process exited, code=exited, status=0/SUCCESS"), and after a
# removal the unit's properties are gone. The command's last lines are
# shown; its status returned.
with_debug_log() {
    local status
    systemd-analyze log-level debug
    note "$1 $2 at $(uptime_s) s"
    "$@" > /tmp/package.log 2>&1
    status=$?
    note "$1 $2 done at $(uptime_s) s"
    systemd-analyze log-level info
    tail -n 4 /tmp/package.log | notes "$1: "
    return $status
}
exited_zero() { logged 'Main process exited, code=exited, status=0/SUCCESS'; }

# --- what every board checks ------------------------------------------------------------
# release_is SUITE SYSTEMD_MAJOR: the guest runs the Debian release and the
# systemd it was made for, systemd as PID 1
release_is() {
    [ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = "$1" ] && [ "$(cat /proc/1/comm)" = systemd ] &&
        [ "$(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')" = "$2" ]
}
# boot_problems: the program's failed starts in this boot's journal
boot_problems() { journalctl -q -b --no-pager -o cat -u $UNIT | grep -c '^GPIO setup problem'; }
# first_start_held: what makes a boot good: the unit active (running) with
# its status, started once (no restart) and no failed start this boot. The
# boot runner (ARM_SERVICE_BOOTS) counts a boot as good on this check and
# the section's others, as the host reads them.
first_start_held() {
    test "$(state):$(prop StatusText):$(prop NRestarts):$(boot_problems)" = "active (running):$STATUS_TEXT:0:0"
}
# no_window_at_boot WINDOW: three checks of a boot on a kernel that makes no
# register window (no node for it in the device tree, no driver): the unit
# waits for the header's chip alone and allows no window; no device wait
# timed out (systemd's 90 s) and the service was active within 30 s of the
# header's chip's device unit; the program's notice, naming the missing
# window WINDOW (/dev/gpiomem: and /dev/mem refused, as the unit has it),
# is in the journal once, at the notice priority.
no_window_at_boot() {
    local window=$1 why header_at active_at
    why="$window does not exist"
    [ "$window" != /dev/gpiomem ] || why="$why, /dev/mem is refused"
    NOTICE="notice: no GPIO register window ($why): GPIO 4 is pulled up through the kernel, and its earlier function is not restored at the stop"
    note "Requires=$(prop Requires); DeviceAllow=$(prop DeviceAllow)"
    check "at boot, without the window: the unit waits for the header's chip and for no window (Requires= without dev-${window#/dev/}.device), and allows none" \
        eval '[[ " $(prop Requires) " == *" sys-subsystem-gpio-header.device "* && " $(prop Requires) " != *gpiomem* && "$(prop DeviceAllow)" != *gpiomem* ]]'
    header_at=$(prop ActiveEnterTimestampMonotonic sys-subsystem-gpio-header.device) active_at=$(prop ActiveEnterTimestampMonotonic)
    journalctl -q -b -o cat | grep -F 'Timed out waiting for device' | notes "journal: "
    check "at boot, without the window: no device wait timed out, and the service was active within 30 s of the header's chip's device unit ($(us "$header_at") -> $(us "$active_at"))" \
        eval '! journalctl -q -b -o cat | grep -q "Timed out waiting for device" && [ "${header_at:-0}" -gt 0 ] && [ "${active_at:-0}" -gt 0 ] && [ $((active_at - header_at)) -lt 30000000 ]'
    journalctl -q -b -o cat -u $UNIT | grep -F 'notice:' | notes "journal: "
    check "at boot, without the window: the program's notice is in the journal, once, at the notice priority: $NOTICE" \
        eval '[ "$(journalctl -q -b -o cat -u $UNIT -t tarn_pivot -p notice..notice | grep -cxF "$NOTICE")" = 1 ] && [ "$(journalctl -q -b -o cat -u $UNIT | grep -c "notice:")" = 1 ]'
}
# credentials PID: the service's main process as the unit sets it up
credentials() {
    local uid gid gpio s=/proc/$1/status
    uid=$(id -u tarn-pivot) && gid=$(getent group tarn-pivot | cut -d: -f3) &&
        gpio=$(getent group gpio | cut -d: -f3) &&
        [ "$(readlink /proc/"$1"/exe)" = /usr/bin/tarn_pivot ] &&
        grep -qP "^Uid:\t$uid\t$uid\t$uid\t$uid$" "$s" &&
        grep -qP "^Gid:\t$gid\t$gid\t$gid\t$gid$" "$s" &&
        grep -qP "^Groups:.*\b$gpio\b" "$s" &&
        grep -qP '^CapEff:\t0{16}$' "$s" && grep -qP '^CapBnd:\t0{16}$' "$s" &&
        grep -qP '^NoNewPrivs:\t1$' "$s"
}
# sandbox_checks PID: the process's credentials and its system call filter
# (2 checks)
sandbox_checks() {
    grep -E '^(Uid|Gid|Groups|CapEff|CapBnd|NoNewPrivs|Seccomp):' /proc/"$1"/status | notes
    check "the main process is tarn_pivot as tarn-pivot, group tarn-pivot and gpio, no capabilities, NoNewPrivs: 1" credentials "$1"
    check "the main process runs under the unit's system call filter (Seccomp: 2)" grep -qP '^Seccomp:\t2$' /proc/"$1"/status
}
# after an upgrade: active (running) on the new /usr/bin/tarn_pivot in a
# new process, the old one gone, its status set (NEW_PID, OLD_PID, old_exe:
# the old program's inode)
on_new_program() {
    is_state "active (running)" && [ "$NEW_PID" != 0 ] && [ "$NEW_PID" != "$OLD_PID" ] &&
        ! kill -0 "$OLD_PID" 2>/dev/null &&
        [ "$(stat -L -c %i /proc/"$NEW_PID"/exe)" = "$(stat -c %i /usr/bin/tarn_pivot)" ] &&
        [ "$(stat -c %i /usr/bin/tarn_pivot)" != "$old_exe" ] &&
        [ "$(prop StatusText)" = "$STATUS_TEXT" ]
}
# no_seccomp_kill [PID]: no process was killed by the filter all run (but
# PID, the one a check had it kill on purpose)
no_seccomp_kill() {
    journalctl -q -b -o cat | grep -E 'status=31/SYS' | notes "journal: "
    dmesg | grep -F 'type=1326' | notes "kernel: "
    if [ -n "${1:-}" ]; then
        ! dmesg | grep -F 'type=1326' | grep -vqE "pid=$1 "
    else
        ! journalctl -q -b -o cat | grep -q "status=31/SYS" && ! dmesg | grep -qF "type=1326"
    fi
}
# The boards that install the package at their first boot (first-boot, before
# systemd): installed_from_suite PACKAGE SUITE COMPONENT: by apt-get from the
# signed repository's file: source, without a warning, the package's own
# program (PROGRAM_MD5), and enabled
first_boot_ok() { grep -qx "$1-status 0" /var/log/tarn-first-boot.log; }
installed_from_suite() {
    first_boot_ok update && first_boot_ok install && first_boot_ok enable &&
        [ "$(dpkg-query -W -f='${db:Status-Abbrev}${Version}' tarn-pivot 2>/dev/null)" = "ii $VERSION" ] &&
        apt-cache policy "$1" | grep -qE "^ +[0-9]+ file:/srv/tarn-pivot $2/$3 [a-z0-9]+ Packages$" &&
        ! grep -qE '^[WE]: ' /var/log/tarn-first-boot.log &&
        [ "$(md5sum </usr/bin/tarn_pivot | cut -d' ' -f1)" = "$PROGRAM_MD5" ]
}
# apt_upgrade_run N: run N (run_begin, run_end: the board's markers), an
# apt-get update and upgrade from the file: source's next snapshot (v2),
# with the checks of the upgrade (3)
apt_upgrade_run() {
    local upgraded
    OLD_PID=$(prop MainPID)
    old_exe=$(stat -L -c %i /proc/"$OLD_PID"/exe)
    mark
    run_begin "$1" UPGRADE
    ln -sfn /srv/tarn-pivot-repos/v2 /srv/tarn-pivot
    { apt-get -q update && DEBIAN_FRONTEND=noninteractive apt-get -q upgrade -y; } >/tmp/upgrade.log 2>&1
    upgraded=$?
    wait_until 60 is_state "active (running)"
    run_end "$1"
    grep -E '^(E|W): |Unpacking|Setting up|upgraded' /tmp/upgrade.log | notes "apt: "
    NEW_PID=$(prop MainPID)
    since | tail -n 12 | notes "journal: "
    check "apt-get update && apt-get upgrade installs $NEW_VERSION (exit $upgraded)" \
        test "$upgraded:$(dpkg-query -W -f='${Version}' tarn-pivot)" = "0:$NEW_VERSION"
    check "after the upgrade: active (running) on the new /usr/bin/tarn_pivot in a new process, the old one gone" on_new_program
    check "the old process stopped cleanly ('Deactivated successfully', no failure)" \
        eval 'since | grep -q "tarn-pivot.service: Deactivated successfully" &&
            ! since | grep -qE "tarn-pivot.service: (Failed with result|Main process exited, code=(exited, status=[1-9]|killed))"'
}

# --- apt --------------------------------------------------------------------------------
KEYRING=/usr/share/keyrings/tarn-pivot-archive-keyring.gpg
export DEBIAN_FRONTEND=noninteractive
# apt's words for a signature by a key it does not have: apt 2.6 (Debian
# 12) "NO_PUBKEY FINGERPRINT", apt 3.0 (Debian 13) "Missing key
# FINGERPRINT, which is needed to verify signature"
NO_KEY='NO_PUBKEY|Missing key [0-9A-F]+, which is needed to verify signature'
# apt-get with its output kept for the notes
apt_() { apt-get -q "$@" > /tmp/apt.log 2>&1; }
apt_notes() { grep -E '^(E|W|N): |Unpacking|Setting up|upgraded' /tmp/apt.log | head -n 8 | notes "apt: "; }
installed_version() { dpkg-query -W -f='${db:Status-Abbrev}${Version}' tarn-pivot 2>/dev/null | sed -n 's/^ii *//p'; }
keyring_version() { dpkg-query -W -f='${Version}' tarn-pivot-archive-keyring 2>/dev/null; }
not_installed() { [ -z "$(installed_version)" ] && [ ! -e /usr/bin/tarn_pivot ]; }
# repo_status [ARG...]: the package's monitoring signal, whether the board
# still takes this repository's indexes: its lines in STATUS_SAID (shown),
# its exit status (0 OK, 1 WARNING, 2 CRITICAL) in STATUS_EXIT
repo_status() {
    STATUS_SAID=$(/usr/lib/tarn-pivot/repo-status "$@" 2>&1)
    STATUS_EXIT=$?
    notes "repo-status $*: " <<<"$STATUS_SAID"
    return 0
}
status_is() { [ "$STATUS_EXIT" = "$1" ] && grep -qE "$2" <<<"$STATUS_SAID"; } # status_is EXIT REGEX

# --- the board's days -------------------------------------------------------------------
# clock_days N: the guest's clock N days on from the time it kept (0: back
# to it), as a board's days pass: what apt and repo-status judge by the
# clock (Valid-Until, the age of the lists, apt's daily stamps) sees them.
# Waits go by /proc/uptime, which this does not move.
CLOCK_AT_START=$(date +%s)
UPTIME_AT_START=$(cut -d. -f1 /proc/uptime)
clock_days() {
    date -s "@$((CLOCK_AT_START + $(cut -d. -f1 /proc/uptime) - UPTIME_AT_START + $1 * 86400))" > /dev/null
}

loaded suite.sh
