# shellcheck shell=bash
# Sourced by every script that boots a guest (tests/hil/run.sh,
# tests/service/run.sh, tests/boards/run.sh, tests/service/arm-host.sh):
# the one way a guest is booted and read. Bash only; sources ./verdict.sh
# and defines functions.
#
# A boot runs QEMU in the background with its serial console in a file and
# ends when the console holds the guest's end marker (GUEST-RESULT at the
# start of a line), the kernel panics, QEMU ends, the deadline passes, or
# the console has been silent for the stall timeout: a guest that printed
# nothing for that long is taken as hung. A boot that gave no verdict is
# booted again, up to its number of tries; each such retry is printed on a
# line of its own ("RETRY: NAME: ...") and appended to the file
# TARN_RETRY_LOG names, which scripts/test counts against its budget (under
# CI=true more retries than the budget fail the run). A boot that gave no
# verdict at its last try is for read_verdict to fail.

source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"

BOOT_PIDS=()
# boot_guest [--deadline S] [--stall S] [--tries N] [--log FILE] [--powers-off]
#            NAME CONSOLE COMMAND...
#   runs COMMAND (QEMU, writing its console to CONSOLE; it is QEMU's PID
#   that $! gives, see in_qemu10) to a verdict as above; QEMU's own output
#   goes to FILE (default CONSOLE with .qemu for its ending). Defaults: a
#   900 s deadline, a 300 s stall timeout, 2 tries. A failed try's console
#   is kept as CONSOLE-bootN. --powers-off: the guest ends QEMU itself
#   after its verdict, and is given a few seconds for it. Sets BOOT_TRIES (tries made), BOOT_SECONDS
#   (QEMU's start to the end of the last try), BOOT_BEGUN (seconds to
#   GUEST-BEGIN, or ?) and BOOT_WHY (why the last try ended without a
#   verdict; empty when it gave one), and writes them to CONSOLE.boot as
#   "TRIES SECONDS BEGUN WHY" for a caller that booted it in a subshell.
#   Returns 0 when a try gave a verdict, 1 otherwise.
boot_guest() {
    local deadline=900 stall=300 tries=2 log='' powers_off='' name console try pid t0 size last now
    while :; do
        case $1 in
            --powers-off) powers_off=1; shift; continue ;;
            --deadline) deadline=$2 ;;
            --stall) stall=$2 ;;
            --tries) tries=$2 ;;
            --log) log=$2 ;;
            *) break ;;
        esac
        shift 2
    done
    name=$1 console=$2
    shift 2
    log=${log:-${console%.*}.qemu}
    BOOT_TRIES=0 BOOT_WHY='' BOOT_BEGUN='?'
    for ((try = 1; try <= tries; try++)); do
        rm -f "$console"
        "$@" </dev/null >"$log" 2>&1 &
        pid=$!
        BOOT_PIDS+=("$pid")
        t0=$SECONDS size=-1 last=$SECONDS BOOT_WHY='' BOOT_BEGUN='?'
        while :; do
            if has_verdict "$console"; then break; fi
            if grep -aq 'end Kernel panic' "$console" 2>/dev/null; then BOOT_WHY="the kernel panicked"; break; fi
            if ! kill -0 "$pid" 2>/dev/null; then
                has_verdict "$console" || BOOT_WHY="QEMU ended (its output in $log)"
                break
            fi
            [ $((SECONDS - t0)) -lt "$deadline" ] || { BOOT_WHY="no verdict after $deadline s"; break; }
            now=$(stat -c %s "$console" 2>/dev/null || echo 0)
            [ "$now" = "$size" ] || size=$now last=$SECONDS
            [ $((SECONDS - last)) -lt "$stall" ] || { BOOT_WHY="its console silent for $stall s"; break; }
            [ "$BOOT_BEGUN" != '?' ] || ! grep -aqF GUEST-BEGIN "$console" 2>/dev/null || BOOT_BEGUN=$((SECONDS - t0))
            sleep 0.5
        done
        # a guest that wrote its first line and its verdict between two
        # looks began within that look
        [ "$BOOT_BEGUN" != '?' ] || ! grep -aqF GUEST-BEGIN "$console" 2>/dev/null || BOOT_BEGUN=$((SECONDS - t0))
        boot_end "$pid" "$powers_off"
        BOOT_TRIES=$try BOOT_SECONDS=$((SECONDS - t0))
        [ -n "$BOOT_WHY" ] || break
        if [ "$try" -lt "$tries" ]; then
            echo "RETRY: $name: boot $try gave no verdict ($BOOT_WHY) after $BOOT_SECONDS s; booting it again"
            [ -z "${TARN_RETRY_LOG:-}" ] || echo "$name: boot $try gave no verdict ($BOOT_WHY)" >>"$TARN_RETRY_LOG"
            console_lines "$console" 2>/dev/null | tail -n 5 | sed 's/^/    /'
            mv -f "$console" "$console-boot$try" 2>/dev/null || true
        fi
    done
    echo "$BOOT_TRIES $BOOT_SECONDS $BOOT_BEGUN $BOOT_WHY" >"$console.boot"
    [ -z "$BOOT_WHY" ]
}

# boot_end PID [WAIT]: QEMU's end: with WAIT, a guest that powers itself
# off after its verdict is given a moment for it; then QEMU is ended (the
# raspi machines never power off), killed if it does not go
boot_end() {
    local pid=$1
    if [ -n "${2:-}" ]; then
        for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    fi
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# boot_stop: ends every guest this shell started that still runs (for the
# callers' exit traps: a harness ended early leaves no QEMU behind)
boot_stop() {
    local pid
    for pid in "${BOOT_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    BOOT_PIDS=()
}
